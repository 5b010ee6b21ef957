// llama-server's readiness wait where the real server cannot be made to misbehave: a stand-in
// that never reports its context size, and a shutdown that comes while the host waits for it.
// Also the small pure parts of the lifecycle: "/props" reading and the command line.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "app/lifecycle.hpp"
#include "llama/llama_fixture.hpp"
#include "os/unique_fd.hpp"
#include "os/pidfd.hpp"
#include "support/hung_fuse.hpp"
#include "support/port_hooks.hpp"

#ifndef BRENVO_PROPS_STANDIN
#error "BRENVO_PROPS_STANDIN must name the props stand-in"
#endif

namespace brenvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StandinReadinessTest : public testing::LlamaTest {
 protected:
  void SetUp() override {
    LlamaTest::SetUp();
    write(root() / "standin.gguf", "not a model: the stand-in never reads it");
    model_ = testing::TestModel{"standin", "Stand-in", "standin-alias", root() / "standin.gguf"};
    use_catalog({model_});
    install_model(model_);
    install_runtime(BRENVO_PROPS_STANDIN);
  }
  // A short budget: these servers never become ready.
  LlamaTimings llama_timings() const override {
    LlamaTimings timings;
    timings.readiness_budget = 300ms;
    return timings;
  }

  testing::TestModel model_;
};

TEST_F(StandinReadinessTest, aServerThatNeverReportsItsContextSizeEndsFailedAndIsStopped) {
  const std::string cases[] = {
      "503 {\"error\":\"Loading model\"}",
      "401 {\"error\":\"Invalid API Key\"}",
      "200 {}",
      "200 {\"default_generation_settings\":{}}",
      "200 {\"default_generation_settings\":[4096]}",
      "200 {\"default_generation_settings\":{\"n_ctx\":-1}}",
      "200 {\"default_generation_settings\":{\"n_ctx\":4096.5}}",
      "200 {\"default_generation_settings\":{\"n_ctx\":\"4096\"}}",
      "200 {\"default_generation_settings\":{\"n_ctx\":null}}",
      "200 not json",
      "200 []",
  };
  const std::string failed =
      R"({"state":"failed","modelId":"standin","modelAlias":"standin-alias","modelLabel":"Stand-in",)"
      R"("message":"llama-server 未能在 60 秒内启动；日志：)" +
      log_file().string() + "\"}";
  std::size_t seen = 0;
  for (const auto& props : cases) {
    SCOPED_TRACE(props);
    set_env("LLAMA_STANDIN_PROPS", props);
    auto status = ensure_llama(app(), "standin");
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(json::dump_compact(to_event_json(*status)), failed);
    EXPECT_EQ(llama_status(app()), *status);
    auto events = llama_events();
    ASSERT_EQ(events.size(), seen + 2);
    EXPECT_EQ(events[seen], R"({"state":"starting","modelId":"standin","modelAlias":"standin-alias","modelLabel":"Stand-in"})");
    EXPECT_EQ(events[seen + 1], failed);
    seen = events.size();
    // The log holds the latest server's output only (its one line, unless it was stopped before
    // it could write it), never that of the servers before.
    std::string log = read(log_file());
    EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 1) << log;
    // Stopped and its lease removed; the ownership stays for the next start.
    EXPECT_TRUE(servers_running().empty());
    EXPECT_FALSE(fs::exists(lease_file()));
    EXPECT_TRUE(models().lease_lock.lock()->has_value());
  }
}

// Nobody but the host may reach its service files: whoever can open "owner.lock" can take the
// lock and keep every start of the user's server waiting.
TEST_F(StandinReadinessTest, theServiceDirectoryAndItsFilesAreTheHostsAlone) {
  set_env("LLAMA_STANDIN_PROPS", R"(200 {"default_generation_settings":{"n_ctx":4096}})");
  const mode_t umask_before = ::umask(022);
  const fs::path services = data_dir() / "services";
  const fs::path llama = services / "llama";
  auto mode_of = [](const fs::path& path) -> mode_t {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 07777;
  };
  struct Case {
    std::string name;
    std::function<void()> before;
    mode_t services_mode;
  };
  const Case cases[] = {
      {"first use", [] {}, 0700},
      {"left open to all by an earlier host",
       [&] {
         fs::remove_all(services);
         fs::create_directories(llama);
         write(llama / "owner.lock", "");
         write(lease_file(), "{}");
         const std::pair<fs::path, mode_t> modes[] = {
             {services, 0755}, {llama, 0755}, {llama / "owner.lock", 0644}, {lease_file(), 0644}};
         for (const auto& [path, mode] : modes) ASSERT_EQ(::chmod(path.c_str(), mode), 0);
       },
       0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    auto status = ensure_llama(app(), "standin");
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->state, "ready");
    EXPECT_EQ(mode_of(services), c.services_mode);
    EXPECT_EQ(mode_of(llama), 0700u);
    EXPECT_EQ(mode_of(llama / "owner.lock"), 0600u);
    EXPECT_EQ(mode_of(lease_file()), 0600u);
    stop_llama(app());
  }
  ::umask(umask_before);
}

TEST_F(StandinReadinessTest, startsThatFailBeforeTheServerRunsSayWhyAndStartNothing) {
  // A lite runtime: refused at the gate, the status untouched.
  RuntimeInfo lite = testing::full_runtime(runtime_root());
  lite.manifest.runtime_edition = RuntimeEdition::Lite;
  lite.manifest.local_inference.reset();
  *app().state<RuntimeState>().info.lock() = lite;
  auto gated = ensure_llama(app(), "standin");
  ASSERT_FALSE(gated);
  EXPECT_TRUE(gated.error().is<DesktopError::LocalInferenceUnavailable>());
  EXPECT_TRUE(llama_events().empty());
  EXPECT_EQ(llama_status(app()), LlamaStatus{});

  // An entry that leaves the runtime, and a server file that is gone: "failed" with the error.
  struct Case {
    std::string name;
    std::string entry;
    std::string message;
  };
  const Case cases[] = {
      {"unsafe entry", "../outside/llama-server", "unsafe runtime path: ../outside/llama-server"},
      {"missing program", "tools/llama/gone",
       "start llama-server (" + (runtime_root() / "tools/llama/gone").string() + "): No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeInfo full = testing::full_runtime(runtime_root());
    full.manifest.local_inference->entry = c.entry;
    *app().state<RuntimeState>().info.lock() = full;
    auto status = ensure_llama(app(), "standin");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), c.message);
    EXPECT_EQ(json::dump_compact(to_event_json(llama_status(app()))),
              R"({"state":"failed","modelId":"standin","modelAlias":"standin-alias","modelLabel":"Stand-in","message":)" +
                  json::dump_compact(json::Json(c.message)) + "}");
    EXPECT_TRUE(servers_running().empty());
    EXPECT_FALSE(fs::exists(lease_file()));
  }
}

// The host was paused (a suspended laptop, a debugger) past the readiness budget while the server
// loaded its model: from the moment the server listens, the clock reads past the budget's end.
// The server gets one more look and is ready.
class PausedHostReadinessTest : public StandinReadinessTest {
 protected:
  LlamaTimings llama_timings() const override {
    LlamaTimings timings;
    timings.clock = [port = port_, first = std::make_shared<bool>(true)] {
      const auto now = std::chrono::steady_clock::now();
      if (std::exchange(*first, false)) return now;
      const int taken = port->load();
      if (taken <= 0) return now;
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(taken));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool listening = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      return listening ? now + 1h : now;
    };
    return timings;
  }
  std::shared_ptr<std::atomic<int>> port_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(PausedHostReadinessTest, aServerThatCameUpWhileTheHostWasPausedIsReady) {
  set_env("LLAMA_STANDIN_PROPS", R"(200 {"default_generation_settings":{"n_ctx":4096}})");
  set_env("LLAMA_STANDIN_DELAY_MS", "300");
  testing::ScopedLlamaPortHook hook([&](std::uint16_t port) { port_->store(port); });
  auto status = ensure_llama(app(), "standin");
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->state, "ready") << json::dump_compact(to_event_json(*status));
  EXPECT_EQ(status->context_window, 4096u);
}

// A server that cannot end at once, as one whose model lies on a network share that stopped
// answering (it holds a file of a file system that never answers, so its end waits in the kernel
// past every signal): neither a stop nor the host's end waits on it beyond its bound, the next
// start serves again, and it is reaped whenever it ends.
TEST_F(StandinReadinessTest, aServerThatCannotEndHoldsBackNeitherItsStopNorTheNextStartNorTheHostsEnd) {
  auto fuse = testing::HungFileSystem::mount(root() / "hung");
  if (!fuse) GTEST_SKIP() << fuse.error();
  set_env("LLAMA_STANDIN_PROPS", R"(200 {"default_generation_settings":{"n_ctx":4096}})");
  set_env("LLAMA_STANDIN_HOLD", (*fuse)->file().string());
  // Runs `work` on a thread of its own; whether it ended within a hang guard far beyond its bound.
  auto ends = [](std::function<void()> work) {
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    std::thread([work = std::move(work), done] {
      work();
      done->set_value();
    }).detach();
    return ended.wait_for(60s) == std::future_status::ready;
  };

  auto first = ensure_llama(app(), "standin");
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->state, "ready");
  auto running = servers_running();
  ASSERT_EQ(running.size(), 1u);
  const pid_t first_server = std::stoi(running.front());
  // Held from here on: whatever becomes of the pid, these name the servers.
  UniqueFd first_held(pidfd_open(first_server));
  ASSERT_GE(first_held.get(), 0);
  ASSERT_TRUE(ends([&] { stop_llama(app()); })) << "the stop waited on a server that cannot end";
  EXPECT_EQ(llama_status(app()).state, "stopped");
  EXPECT_FALSE(fs::exists(lease_file()));
  EXPECT_GE((*fuse)->flushes_waiting(), 1);
  auto ended = [](const UniqueFd& held, int timeout_ms) {
    pollfd entry{held.get(), POLLIN, 0};
    return ::poll(&entry, 1, timeout_ms) == 1;
  };
  EXPECT_FALSE(ended(first_held, 0)) << "the killed server ended: nothing was shown";

  std::optional<Result<LlamaStatus>> second;
  ASSERT_TRUE(ends([&] { second = ensure_llama(app(), "standin"); }));
  ASSERT_TRUE(*second) << second->error().text();
  EXPECT_EQ((*second)->state, "ready");
  running = servers_running();
  ASSERT_EQ(running.size(), 1u);
  const pid_t second_server = std::stoi(running.front());
  UniqueFd second_held(pidfd_open(second_server));
  ASSERT_GE(second_held.get(), 0);
  ASSERT_TRUE(ends([&] { shutdown(app()); })) << "the host's end waited on a server that cannot end";
  EXPECT_FALSE(fs::exists(lease_file()));
  EXPECT_FALSE(ended(second_held, 0));

  // The file system goes: the servers end (their waiters reap them).
  fuse->reset();
  EXPECT_TRUE(ended(first_held, 60000));
  EXPECT_TRUE(ended(second_held, 60000));
}

// The designed readiness budget of a minute: only the shutdown can end this wait early, and if it
// did not, the start would come back as a success with the status "failed".
class ShutdownDuringStartTest : public StandinReadinessTest {
 protected:
  LlamaTimings llama_timings() const override { return {}; }
};

TEST_F(ShutdownDuringStartTest, aShutdownEndsTheReadinessWaitAndStopsTheServer) {
  set_env("LLAMA_STANDIN_PROPS", "503 {}");
  auto ensure = std::async(std::launch::async, [&] { return ensure_llama(app(), "standin"); });
  for (int i = 0; i < 12000 && llama_events().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(llama_events().size(), 1u);
  ASSERT_EQ(servers_running().size(), 1u);

  shutdown(app());
  auto result = ensure.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Brenvo is shutting down");
  EXPECT_EQ(llama_events(),
            (std::vector<std::string>{
                R"({"state":"starting","modelId":"standin","modelAlias":"standin-alias","modelLabel":"Stand-in"})",
                R"({"state":"failed","modelId":"standin","modelAlias":"standin-alias","modelLabel":"Stand-in",)"
                R"("message":"Brenvo is shutting down"})",
                R"({"state":"stopped"})"}));
  EXPECT_TRUE(servers_running().empty());
  EXPECT_FALSE(fs::exists(lease_file()));
  EXPECT_FALSE(models().lease_lock.lock()->has_value());

  // Nothing starts once the host is closing: no status change, no process.
  auto late = ensure_llama(app(), "standin");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "Brenvo is shutting down");
  EXPECT_EQ(llama_events().size(), 3u);
  EXPECT_TRUE(servers_running().empty());
}

// A long ownership wait: only the shutdown can end it early.
class ShutdownDuringOwnershipWaitTest : public StandinReadinessTest {
 protected:
  LlamaTimings llama_timings() const override {
    LlamaTimings timings;
    timings.ownership_wait = 30s;
    return timings;
  }
};

TEST_F(ShutdownDuringOwnershipWaitTest, aShutdownEndsTheWaitForTheOwnershipAndStartsNothing) {
  // Another process holds "owner.lock".
  const fs::path owner_lock = data_dir() / "services" / "llama" / "owner.lock";
  fs::create_directories(owner_lock.parent_path());
  auto holder = spawn_process({.argv = {"/usr/bin/flock", "--exclusive", owner_lock.string(), "/bin/sleep", "60"}});
  ASSERT_TRUE(holder) << holder.error().text();
  auto held = [&] {
    UniqueFd fd(::open(owner_lock.c_str(), O_RDONLY | O_CLOEXEC));
    return fd.get() >= 0 && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
  };
  for (int i = 0; i < 12000 && !held(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(held());

  auto ensure = std::async(std::launch::async, [&] { return ensure_llama(app(), "standin"); });
  std::this_thread::sleep_for(200ms);  // into the wait for the lock
  const auto closing = std::chrono::steady_clock::now();
  shutdown(app());  // waits until the start has left
  auto result = ensure.get();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 10s) << "the shutdown waited out the ownership wait";
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Brenvo is shutting down");
  // The ownership step leaves the status alone; the shutdown's stop sets it.
  EXPECT_EQ(llama_events(), std::vector<std::string>{R"({"state":"stopped"})"});
  EXPECT_TRUE(servers_running().empty());
  EXPECT_FALSE(models().lease_lock.lock()->has_value());
  EXPECT_TRUE(held());
  holder->kill();
  holder->wait();
}

TEST(LlamaProps, onlyAnUnsignedIntegerAtTheContextPointerCounts) {
  struct Case {
    std::string body;
    std::optional<std::uint64_t> context;
  };
  const Case cases[] = {
      {R"({"default_generation_settings":{"n_ctx":4096}})", 4096},
      {R"({"default_generation_settings":{"n_ctx":0,"other":1},"total_slots":1})", 0},
      {R"({"default_generation_settings":{"n_ctx":18446744073709551615}})", 18446744073709551615ull},
      {R"({"default_generation_settings":{"n_ctx":18446744073709551616}})", std::nullopt},
      {R"({"default_generation_settings":{"n_ctx":-4096}})", std::nullopt},
      {R"({"default_generation_settings":{"n_ctx":4096.0}})", std::nullopt},
      {R"({"default_generation_settings":{"n_ctx":4e3}})", std::nullopt},
      {R"({"default_generation_settings":{"n_ctx":true}})", std::nullopt},
      {R"({"default_generation_settings":{}})", std::nullopt},
      {R"({"default_generation_settings":null})", std::nullopt},
      {R"({"n_ctx":4096})", std::nullopt},
      {R"([{"default_generation_settings":{"n_ctx":4096}}])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto props = read_props(c.body);
    ASSERT_TRUE(props);
    EXPECT_EQ(props_context_window(*props), c.context);
  }
  EXPECT_FALSE(read_props(""));
  EXPECT_FALSE(read_props("{\"default_generation_settings\":"));
}

TEST(LlamaCommandLine, theContextSizeStandsBetweenParallelAndFitOnlyWithAProfile) {
  EXPECT_EQ(llama_server_arguments("/z/models/m/model.gguf", "m-alias", 4242, std::nullopt),
            (std::vector<std::string>{"-m", "/z/models/m/model.gguf", "--alias", "m-alias", "--host", "127.0.0.1",
                                      "--port", "4242", "--parallel", "1", "--fit", "on"}));
  EXPECT_EQ(llama_server_arguments("/z/models/m/model.gguf", "m-alias", 4242, 8192),
            (std::vector<std::string>{"-m", "/z/models/m/model.gguf", "--alias", "m-alias", "--host", "127.0.0.1",
                                      "--port", "4242", "--parallel", "1", "--ctx-size", "8192", "--fit", "on"}));
}

TEST(LlamaModelFiles, theMainFileIsTheFirstWithTheRoleModel) {
  ModelFile projector{"projector", "mmproj.gguf", "p.gguf", {}, 1, ""};
  ModelFile first{"model", "a.gguf", "a.gguf", {}, 2, ""};
  ModelFile second{"model", "b.gguf", "b.gguf", {}, 3, ""};
  ModelFile capital{"Model", "c.gguf", "c.gguf", {}, 4, ""};
  EXPECT_EQ(main_model_file({projector, first, second}), first);
  EXPECT_EQ(main_model_file({capital, projector}), std::nullopt);
  EXPECT_EQ(main_model_file({}), std::nullopt);
}

}  // namespace
}  // namespace brenvo
