// llama-server for real: the built server serving the tiny generated model, started, reused,
// restarted and stopped through the control bridge; its failures; the lease records a crashed
// host may leave; and two hosts in two processes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <thread>

#include "app/bridge/control_bridge.hpp"
#include "bridge/bridge_client.hpp"
#include "llama/llama_fixture.hpp"
#include "os/process_table.hpp"
#include "os/random.hpp"
#include "support/listeners.hpp"
#include "support/port_hooks.hpp"
#include "support/processes.hpp"
#include "tiny_model_data.hpp"
#include "os/unique_fd.hpp"

#ifndef BRENVO_LLAMA_HOST_CHILD
#error "BRENVO_LLAMA_HOST_CHILD must name the second host"
#endif
#ifndef BRENVO_PROPS_STANDIN
#error "BRENVO_PROPS_STANDIN must name the props stand-in"
#endif

namespace brenvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> proc_strings(pid_t pid, const char* file) {
  return testing::proc_entries(std::to_string(pid), file);
}

bool is_running(pid_t pid) { return find_process(static_cast<std::uint64_t>(pid)).has_value(); }

class RealServerTest : public testing::LlamaTest {
 protected:
  void SetUp() override {
    LlamaTest::SetUp();
    install_runtime(testing::kBuiltLlamaServer, "b-test");
    use_catalog({model_a_, model_b_, absent_});
    install_model(model_a_);
    install_model(model_b_);
  }
  void TearDown() override {
    stop_->store(true);
    if (loop_.joinable()) loop_.join();
    LlamaTest::TearDown();
  }

  void start_bridge() {
    auto opened = open_control_bridge();
    ASSERT_TRUE(opened) << opened.error().text();
    url_ = opened->url;
    token_ = make_secret();
    loop_ = std::thread([handle = app(), server = std::move(opened->server), token = token_, stop = stop_]() mutable {
      serve_control_bridge(handle, std::move(server), token, stop);
    });
  }
  testing::HttpReply bridge(std::string method, std::string path, std::optional<std::string> body = std::nullopt) {
    return testing::http_call(url_, {std::move(method), std::move(path), {"Authorization: Bearer " + token_}, body});
  }
  testing::HttpReply ensure(const std::string& model_id) {
    return bridge("POST", "/v1/llama/ensure", R"({"modelId":")" + model_id + "\"}");
  }

  fs::path model_path(const testing::TestModel& model) const { return root() / "zelk" / "models" / model.id / "model.gguf"; }

  // A process of the test's own, which dies with the test however the test ends.
  Child start(std::vector<std::string> argv, const fs::path& log) {
    UniqueFd fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    auto child = spawn_process(
        {.argv = std::move(argv), .output = OutputMode::AppendFd, .output_fd = fd.get(), .die_with_host = true});
    EXPECT_TRUE(child) << child.error().text();
    return child ? std::move(*child) : Child();
  }

  // A llama-server started by the test itself from `program`, serving the tiny model.
  Child start_server_by_hand(const fs::path& program) {
    auto port = reserve_llama_port();
    EXPECT_TRUE(port);
    return start({program.string(), "-m", testing::kTinyModelPath, "--host", "127.0.0.1", "--port",
                  std::to_string(port.value_or(0))},
                 root() / "by-hand.log");
  }

  const testing::TestModel model_a_{"tiny-a", "Tiny A", "tiny-a-alias", testing::kTinyModelPath};
  const testing::TestModel model_b_{"tiny-b", "Tiny B", "tiny-b-alias", testing::kTinyModelPath};
  const testing::TestModel absent_{"tiny-c", "Tiny C", "tiny-c-alias", testing::kTinyModelPath};
  std::string url_;
  std::string token_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread loop_;
};

TEST_F(RealServerTest, ensureServesTheModelReusesItRestartsForAnotherAndStops) {
  start_bridge();
  auto first = ensure(model_a_.id);
  ASSERT_EQ(first.status, 200) << first.body << first.error;
  auto ready = json::parse_strict(first.body);
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["state"], "ready");
  EXPECT_EQ((*ready)["modelId"], "tiny-a");
  EXPECT_EQ((*ready)["modelAlias"], "tiny-a-alias");
  EXPECT_EQ((*ready)["modelLabel"], "Tiny A");
  ASSERT_TRUE((*ready)["contextWindow"].is_number_unsigned());
  const std::string endpoint = (*ready)["endpoint"].get<std::string>();
  EXPECT_THAT(endpoint, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+"));
  EXPECT_EQ(first.body, json::dump_compact(to_tree_json(llama_status(app()))));

  // The server answers only with the key; its context size is the one reported.
  EXPECT_EQ(testing::http_call(endpoint, {"GET", "/props"}).status, 401);
  EXPECT_EQ(testing::http_call(endpoint, {"GET", "/props", {"Authorization: Bearer " + make_secret()}}).status, 401);
  auto props = testing::http_call(endpoint, {"GET", "/props", {"Authorization: Bearer " + models().api_key()}});
  ASSERT_EQ(props.status, 200);
  auto parsed_props = read_props(props.body);
  ASSERT_TRUE(parsed_props);
  EXPECT_EQ(props_context_window(*parsed_props), (*ready)["contextWindow"].get<std::uint64_t>());

  // The lease names this host and the server it started, with its confirmed start time.
  auto lease = lease_on_disk();
  ASSERT_TRUE(lease);
  auto server = find_process(lease->llama_pid);
  ASSERT_TRUE(server);
  EXPECT_EQ(lease->owner_id, models().owner_id());
  EXPECT_EQ(lease->owner_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(lease->process_started_at_unix, server->started_at_unix);
  EXPECT_EQ(lease->executable, fs::canonical(server_path()));
  EXPECT_EQ(lease->model_id, "tiny-a");
  EXPECT_GT(lease->created_at_unix, 0u);
  const pid_t pid_a = static_cast<pid_t>(lease->llama_pid);

  // Its command line is the designed one; the key is in its environment only.
  std::string port = endpoint.substr(endpoint.rfind(':') + 1);
  EXPECT_EQ(proc_strings(pid_a, "cmdline"),
            (std::vector<std::string>{server_path().string(), "-m", model_path(model_a_).string(), "--alias",
                                      "tiny-a-alias", "--host", "127.0.0.1", "--port", port, "--parallel", "1",
                                      "--fit", "on"}));
  EXPECT_THAT(proc_strings(pid_a, "environ"), ::testing::Contains("LLAMA_API_KEY=" + models().api_key()));

  // The state reply shows the server and the runtime's llama.cpp version.
  auto state = bridge("GET", "/v1/state");
  ASSERT_EQ(state.status, 200);
  auto tree = json::parse_strict(state.body);
  ASSERT_TRUE(tree);
  EXPECT_EQ((*tree)["llama"], *ready);
  EXPECT_EQ((*tree)["versions"]["llamaCpp"], "b-test");

  // The same model again: the same answer, the same process, no event.
  auto again = ensure(model_a_.id);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(lease_on_disk(), lease);
  EXPECT_EQ(llama_events().size(), 2u);

  // Another model: the first server goes before the second starts.
  auto second = ensure(model_b_.id);
  ASSERT_EQ(second.status, 200) << second.body;
  auto ready_b = json::parse_strict(second.body);
  ASSERT_TRUE(ready_b);
  EXPECT_EQ((*ready_b)["state"], "ready");
  EXPECT_EQ((*ready_b)["modelId"], "tiny-b");
  EXPECT_FALSE(is_running(pid_a));
  auto lease_b = lease_on_disk();
  ASSERT_TRUE(lease_b);
  EXPECT_EQ(lease_b->model_id, "tiny-b");
  EXPECT_NE(lease_b->llama_pid, static_cast<std::uint32_t>(pid_a));
  // The log holds the second server's output only.
  std::string log = read(log_file());
  EXPECT_THAT(log, HasSubstr(model_path(model_b_).string()));
  EXPECT_THAT(log, Not(HasSubstr(model_path(model_a_).string())));

  auto stopped = bridge("POST", "/v1/llama/stop");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, R"({"state":"stopped"})");
  EXPECT_FALSE(is_running(static_cast<pid_t>(lease_b->llama_pid)));
  EXPECT_TRUE(servers_running().empty());
  EXPECT_FALSE(fs::exists(lease_file()));
  EXPECT_TRUE(fs::exists(lease_file().parent_path() / "owner.lock"));
  EXPECT_FALSE(models().lease_lock.lock()->has_value());

  auto events = llama_events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], R"({"state":"starting","modelId":"tiny-a","modelAlias":"tiny-a-alias","modelLabel":"Tiny A"})");
  EXPECT_EQ(events[1], json::dump_compact(to_event_json(LlamaStatus{"ready", "tiny-a", "tiny-a-alias", "Tiny A", endpoint,
                                                                    (*ready)["contextWindow"].get<std::uint64_t>(), {}})));
  EXPECT_EQ(events[2], R"({"state":"starting","modelId":"tiny-b","modelAlias":"tiny-b-alias","modelLabel":"Tiny B"})");
  EXPECT_THAT(events[3], ::testing::StartsWith(R"({"state":"ready","modelId":"tiny-b",)"));
  EXPECT_EQ(events[4], R"({"state":"stopped"})");
}

TEST_F(RealServerTest, aServerThatEndsAtStartIsFailedAtOnceWithItsLogNamed) {
  // A truncated file that the catalog names with its own size and digest: installed, unloadable.
  std::string bytes = read(testing::kTinyModelPath);
  write(root() / "truncated.gguf", bytes.substr(0, bytes.size() / 2));
  testing::TestModel truncated{"tiny-cut", "Tiny Cut", "tiny-cut-alias", root() / "truncated.gguf"};
  use_catalog({model_a_, truncated});
  install_model(truncated);

  // A port taken by another program between its reservation and the server's start: a listener
  // of the test's own, or another process that answers "/props" as a ready server would and
  // keeps what it receives (another user could read the port from the server's command line).
  UniqueFd taker;
  auto take_port = [&](std::uint16_t port) {
    taker.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taker.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taker.get(), 1), 0);
  };
  const fs::path received = root() / "taker-received";
  const fs::path taker_log = root() / "taker.log";
  Child answering_taker;
  auto take_port_and_answer = [&](std::uint16_t port) {
    answering_taker = start({BRENVO_PROPS_STANDIN, "--host", "127.0.0.1", "--port", std::to_string(port)}, taker_log);
    for (int i = 0; i < 12000 && read(taker_log).find("listening") == std::string::npos; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_THAT(read(taker_log), HasSubstr("listening"));
  };
  set_env("LLAMA_STANDIN_PROPS", R"(200 {"default_generation_settings":{"n_ctx":4096}})");
  set_env("LLAMA_STANDIN_RECORD", received.string());

  struct Case {
    std::string name;
    std::string model_id;
    std::function<void(std::uint16_t)> take_port;
    std::string log_says;
    // A server that cannot bind ends at once: under load it may end before the host has recorded
    // it (the start then fails with that error instead of a "failed" status), and before its
    // logger, which writes from a thread of its own, has written why.
    bool ends_at_once;
  };
  const Case cases[] = {{"truncated model", "tiny-cut", nullptr, "failed to load model", false},
                        {"port taken", "tiny-a", take_port, "couldn't bind HTTP server socket", true},
                        {"port taken by a listener that answers as the server would", "tiny-a", take_port_and_answer,
                         "couldn't bind HTTP server socket", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testing::ScopedLlamaPortHook> hook;
    if (c.take_port) hook.emplace(c.take_port);
    auto status = ensure_llama(app(), c.model_id);
    if (c.ends_at_once && !status) {
      EXPECT_EQ(status.error().text(), "llama-server 在登记进程租约前退出");
    } else {
      ASSERT_TRUE(status) << status.error().text();
      EXPECT_EQ(status->state, "failed");
      EXPECT_EQ(status->model_id, c.model_id);
      EXPECT_EQ(status->message, "llama-server 未能在 60 秒内启动；日志：" + log_file().string());
      EXPECT_FALSE(status->endpoint);
    }
    EXPECT_TRUE(servers_running().empty());
    EXPECT_FALSE(fs::exists(lease_file()));
    // The server said why in its log.
    if (!c.ends_at_once) EXPECT_THAT(read(log_file()), HasSubstr(c.log_says));
    // The key went to nobody but the server.
    EXPECT_THAT(read(received), Not(HasSubstr("Bearer")));
    EXPECT_THAT(read(received), Not(HasSubstr(models().api_key())));
    taker.reset();
    if (answering_taker.valid()) {
      answering_taker.kill();
      answering_taker.wait();
    }
  }
}

// Another program that listens IPv6-only on [::] at the server's port stands beside the server
// (the kernel allows it, also to another user) but never receives a connection to 127.0.0.1: it
// neither keeps the server from being ready nor hears from the host.
TEST_F(RealServerTest, anIpv6OnlyListenerOnThePortNeitherBlocksTheServerNorHearsFromTheHost) {
  UniqueFd beside;
  auto listen_beside = [&](std::uint16_t port) {
    beside = testing::listen_on(testing::Bind::V6Only, port);
    ASSERT_GE(beside.get(), 0);
  };
  std::optional<LlamaStatus> status;
  {
    testing::ScopedLlamaPortHook hook(listen_beside);
    auto ensured = ensure_llama(app(), model_a_.id);
    ASSERT_TRUE(ensured) << ensured.error().text();
    status = *ensured;
  }
  ASSERT_GE(beside.get(), 0) << "the hook did not run";
  EXPECT_EQ(status->state, "ready") << status->message.value_or("");
  ASSERT_TRUE(status->endpoint);
  auto props = testing::http_call(*status->endpoint, {"GET", "/props", {"Authorization: Bearer " + models().api_key()}});
  EXPECT_EQ(props.status, 200);
  EXPECT_TRUE(testing::never_connected(beside));
  stop_llama(app());
}

TEST_F(RealServerTest, aServerThatEndsByItselfIsFailedReapedAndReplacedByTheNextStart) {
  auto ready = ensure_llama(app(), model_a_.id);
  ASSERT_TRUE(ready) << ready.error().text();
  ASSERT_EQ(ready->state, "ready");
  auto lease = lease_on_disk();
  ASSERT_TRUE(lease);
  const pid_t pid = static_cast<pid_t>(lease->llama_pid);

  // A crash, the OOM killer or a user's kill.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const std::string failed =
      R"({"state":"failed","modelId":"tiny-a","modelAlias":"tiny-a-alias","modelLabel":"Tiny A",)"
      R"("message":"llama-server 已意外退出（信号 9）；日志：)" +
      log_file().string() + "\"}";
  // Without a watch it would stay "ready" for good. The event is sent after the status is set,
  // so the event is what is waited for (a hang guard only: the watch sees the end at once).
  for (int i = 0; i < 12000 && llama_events().size() < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(json::dump_compact(to_event_json(llama_status(app()))), failed);
  auto events = llama_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], failed);
  // Reaped (it is this process's child: a zombie would still be waitable), and its lease gone.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(fs::exists(lease_file()));
  EXPECT_TRUE(servers_running().empty());

  // The next start starts a new server.
  auto again = ensure_llama(app(), model_a_.id);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->state, "ready");
  auto new_lease = lease_on_disk();
  ASSERT_TRUE(new_lease);
  EXPECT_NE(new_lease->llama_pid, lease->llama_pid);
  EXPECT_TRUE(is_running(static_cast<pid_t>(new_lease->llama_pid)));

  // A stop is no unexpected end.
  stop_llama(app());
  std::this_thread::sleep_for(200ms);
  events = llama_events();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[5], R"({"state":"stopped"})");
  EXPECT_EQ(llama_status(app()), LlamaStatus{});
}

// Once a server has gone, anyone may take its port: from the moment it is seen gone, whether
// another model's start or a stop ended it, the status (what the control bridge hands the runtime,
// which holds the key) no longer names its endpoint.
TEST_F(RealServerTest, noStatusNamesTheEndpointOfAServerThatHasGone) {
  auto ready = ensure_llama(app(), model_a_.id);
  ASSERT_TRUE(ready) << ready.error().text();
  ASSERT_EQ(ready->state, "ready");
  const std::vector<std::pair<std::string, std::function<void()>>> stops = {
      {"another model's start", [&] { (void)ensure_llama(app(), model_b_.id); }},
      {"a stop", [&] { stop_llama(app()); }},
  };
  for (const auto& [name, stop] : stops) {
    SCOPED_TRACE(name);
    const LlamaStatus before = llama_status(app());
    ASSERT_EQ(before.state, "ready");
    ASSERT_TRUE(before.endpoint);
    auto lease = lease_on_disk();
    ASSERT_TRUE(lease);
    auto server = ProcessHandle::open(static_cast<pid_t>(lease->llama_pid));
    ASSERT_TRUE(server) << server.error().text();
    std::thread stopper(stop);
    // Looked at as soon as it has ended, while the stop may still be under way.
    const bool ended = server->wait_for_end(120s);
    const LlamaStatus seen = llama_status(app());
    stopper.join();
    ASSERT_TRUE(ended);
    EXPECT_NE(seen.endpoint, before.endpoint) << json::dump_compact(to_event_json(seen));
  }
  EXPECT_EQ(llama_status(app()), LlamaStatus{});
}

TEST_F(RealServerTest, aModelNotInstalledFailsWithoutTouchingTheServerThatRuns) {
  auto ready = ensure_llama(app(), model_a_.id);
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->state, "ready");
  auto lease = lease_on_disk();
  ASSERT_TRUE(lease);

  auto absent = ensure_llama(app(), absent_.id);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(), "模型 Tiny C 尚未完整安装");
  EXPECT_EQ(json::dump_compact(to_event_json(llama_status(app()))),
            R"({"state":"failed","modelId":"tiny-c","modelAlias":"tiny-c-alias","modelLabel":"Tiny C",)"
            R"("message":"模型 Tiny C 尚未完整安装"})");
  auto unknown = ensure_llama(app(), "no-such-model");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(json::dump_compact(to_event_json(llama_status(app()))),
            R"({"state":"failed","message":"unknown model: no-such-model"})");

  // A's server keeps serving, under its lease, until the next start or stop.
  EXPECT_TRUE(is_running(static_cast<pid_t>(lease->llama_pid)));
  EXPECT_EQ(lease_on_disk(), lease);
  EXPECT_EQ(servers_running().size(), 1u);
  // With the status "failed", asking for A again starts it anew.
  auto again = ensure_llama(app(), model_a_.id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state, "ready");
  EXPECT_FALSE(is_running(static_cast<pid_t>(lease->llama_pid)));
  stop_llama(app());
}

// Records that a host which crashed, or something else, may have left in "process.json".
TEST_F(RealServerTest, leaseRecordsStopOnlyTheServerTheyStillDescribe) {
  fs::path foreign = root() / "bin" / "sleep";
  fs::create_directories(foreign.parent_path());
  fs::copy_file("/bin/sleep", foreign);

  struct Victim {
    Child process;
    std::optional<ProcessInfo> info;
  };
  auto start_victim = [&](const fs::path& program) {
    Victim victim;
    victim.process =
        program == foreign ? start({program.string(), "60"}, root() / "sleep.log") : start_server_by_hand(program);
    victim.info = find_process(static_cast<std::uint64_t>(victim.process.pid()));
    return victim;
  };
  auto record = [&](const Victim& victim, std::uint64_t started) {
    LlamaLease lease{1, "1-1", 1, static_cast<std::uint32_t>(victim.process.pid()), started,
                     canonical_executable(server_path()), "tiny-a", 1};
    write(lease_file(), render_llama_lease(lease).value());
  };

  struct Case {
    std::string name;
    std::function<std::optional<Victim>()> prepare;
    bool victim_survives;
  };
  const Case cases[] = {
      {"missing", [&] { return std::nullopt; }, true},
      {"broken",
       [&]() -> std::optional<Victim> {
         write(lease_file(), R"({"schemaVersion":1,"ownerId":)");
         return std::nullopt;
       },
       true},
      {"a FIFO",
       [&]() -> std::optional<Victim> {
         fs::create_directories(lease_file().parent_path());
         EXPECT_EQ(::mkfifo(lease_file().c_str(), 0600), 0);
         return std::nullopt;
       },
       true},
      {"a foreign executable under the pid",
       [&]() -> std::optional<Victim> {
         Victim victim = start_victim(foreign);
         record(victim, 0);
         return victim;
       },
       true},
      {"the pid reused by another start of the same executable",
       [&]() -> std::optional<Victim> {
         Victim victim = start_victim(server_path());
         record(victim, victim.info.value().started_at_unix - 100);
         return victim;
       },
       true},
      {"a schema this host does not know",
       [&]() -> std::optional<Victim> {
         Victim victim = start_victim(server_path());
         write(lease_file(), R"({"schemaVersion":2,"ownerId":"1-1","ownerPid":1,"llamaPid":)" +
                                 std::to_string(victim.process.pid()) + R"(,"processStartedAtUnix":0,"executable":")" +
                                 canonical_executable(server_path()).string() +
                                 R"(","modelId":"tiny-a","createdAtUnix":1})");
         return victim;
       },
       true},
      {"the recorded server, start time not yet confirmed",
       [&]() -> std::optional<Victim> {
         Victim victim = start_victim(server_path());
         record(victim, 0);
         return victim;
       },
       false},
      {"the recorded server, its executable reinstalled since",
       [&]() -> std::optional<Victim> {
         Victim victim = start_victim(server_path());
         record(victim, victim.info.value().started_at_unix);
         fs::remove(server_path());
         fs::copy_file(testing::kBuiltLlamaServer, server_path());
         return victim;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto victim = c.prepare();
    auto status = ensure_llama(app(), model_a_.id);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->state, "ready");
    // The record was replaced by this host's own.
    auto lease = lease_on_disk();
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->owner_id, models().owner_id());
    if (victim) {
      // The reclaim waited for a stopped server to end, so it has ended by now.
      auto ended = victim->process.try_wait();
      EXPECT_EQ(!ended.has_value(), c.victim_survives);
      if (ended) EXPECT_EQ(ended->describe(), "signal 9");
    }
    // Each case begins without ownership, so its record is read.
    stop_llama(app());
  }
}

class TwoHostsTest : public RealServerTest {
 protected:
  LlamaTimings llama_timings() const override {
    LlamaTimings timings;
    timings.ownership_wait = 300ms;
    return timings;
  }
  void SetUp() override {
    RealServerTest::SetUp();
    write(root() / "catalog.json", testing::catalog_text({model_a_, model_b_, absent_}));
  }

  // Another host process that asks for `model_id`; its output goes to `log`.
  Child start_other_host(const std::string& model_id, const fs::path& log, const std::string& go = "") {
    std::vector<std::string> argv{BRENVO_LLAMA_HOST_CHILD, runtime_root().string(), (root() / "catalog.json").string(),
                                  model_id, "300"};
    if (!go.empty()) argv.push_back(go);
    return start(std::move(argv), log);
  }
  // Waits for the other host's first line.
  std::string first_line(const fs::path& log, Child& child) {
    for (int i = 0; i < 60000; ++i) {
      std::string text = read(log);
      if (auto end = text.find('\n'); end != std::string::npos) return text.substr(0, end);
      if (child.try_wait()) break;
      std::this_thread::sleep_for(5ms);
    }
    return read(log);
  }
};

TEST_F(TwoHostsTest, aSecondHostIsRefusedWhileTheFirstServesAndTheFirstServerLivesOn) {
  fs::path log = root() / "other.log";
  Child other = start_other_host(model_a_.id, log, (root() / "go").string());
  ASSERT_THAT(first_line(log, other), ::testing::StartsWith(R"(status {"state":"ready","modelId":"tiny-a")"));
  auto theirs = lease_on_disk();
  ASSERT_TRUE(theirs);

  start_bridge();
  auto refused = ensure(model_b_.id);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"code":"llama_owner_conflict","error":"另一个 llama-server 正在运行，请关闭后再试。"})");
  EXPECT_TRUE(llama_events().empty());
  EXPECT_EQ(lease_on_disk(), theirs);
  EXPECT_TRUE(is_running(static_cast<pid_t>(theirs->llama_pid)));

  // Once the first host stops, the second gets the ownership.
  write(root() / "go", "");
  EXPECT_TRUE(other.wait().success());
  EXPECT_THAT(read(log), HasSubstr("\nstopped\n"));
  EXPECT_FALSE(is_running(static_cast<pid_t>(theirs->llama_pid)));
  auto served = ensure(model_b_.id);
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_THAT(served.body, HasSubstr(R"("state":"ready")"));
}

TEST_F(TwoHostsTest, aCrashedOwnersServerIsGoneAndItsLeaseReclaimed) {
  fs::path log = root() / "crashed.log";
  Child crashed = start_other_host(model_a_.id, log);
  ASSERT_THAT(first_line(log, crashed), ::testing::StartsWith(R"(status {"state":"ready")"));
  auto theirs = lease_on_disk();
  ASSERT_TRUE(theirs);
  ASSERT_TRUE(crashed.kill());
  EXPECT_EQ(crashed.wait().describe(), "signal 9");

  auto status = ensure_llama(app(), model_b_.id);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->state, "ready");
  // Its server does not outlive the reclaim, and never serves beside ours.
  EXPECT_FALSE(is_running(static_cast<pid_t>(theirs->llama_pid)));
  EXPECT_EQ(servers_running().size(), 1u);
  auto ours = lease_on_disk();
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->owner_id, models().owner_id());
  stop_llama(app());
}

}  // namespace
}  // namespace brenvo
