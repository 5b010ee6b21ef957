// The local-model flow as a person drives it from the window: the runtime's page lists the
// catalog's model; a click downloads it (Hugging Face fails, so it comes from ModelScope, through
// the host's bridge and verified); a click starts llama-server with it; llama-server answers a
// completion only with the key the host handed the runtime; a click stops it; closing the window
// leaves nothing running. Another user, and a process without the page token, can do none of it.
// The program is the real one with the full-edition runtime, a test
// catalog naming the tiny model and the fake model hosts' certificate authority.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/fake_model_host.hpp"
#include "support/json.hpp"
#include "support/processes.hpp"
#include "support/tiny_model.hpp"
#include "window/window_session.hpp"

#if !defined(BRENVO_MODEL_FLOW_HOST) || !defined(BRENVO_TEST_ARTIFACTS)
#error "the test needs the path of the flow host and the artifact directory"
#endif

namespace brenvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The colours of the page's four actions.
constexpr std::uint32_t kDownload = 0x1d4ed8;
constexpr std::uint32_t kStart = 0x15803d;
constexpr std::uint32_t kStop = 0xa16207;

struct Reply {
  int status = 0;
  std::string body;
};

// One HTTP/1.0 exchange with a loopback port; nothing when the port does not answer.
std::optional<Reply> http_exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string raw;
  char buffer[65536];
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  auto head_end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.") || raw.size() < 12 || head_end == std::string::npos) return std::nullopt;
  return Reply{std::stoi(raw.substr(9, 3)), raw.substr(head_end + 4)};
}

std::optional<Reply> http_get(int port, const std::string& path, const std::string& extra_headers = "") {
  return http_exchange(port, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                                 extra_headers + "\r\n");
}

std::optional<Reply> http_post_json(int port, const std::string& path, const std::string& body,
                                    const std::string& authorization) {
  std::string head = "POST " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (!authorization.empty()) head += "Authorization: " + authorization + "\r\n";
  return http_exchange(port, head + "\r\n" + body);
}

class ModelFlowWindowTest : public testing::WindowSession {
 protected:
  fs::path artifact(const std::string& name) const {
    fs::create_directories(BRENVO_TEST_ARTIFACTS);
    return fs::path(BRENVO_TEST_ARTIFACTS) / name;
  }
  // The host's section of the runtime's page as the test reads it beside the window, with the
  // page token the window's page sends.
  std::string page() {
    auto reply = http_get(runtime_port_, "/brenvo/state", "X-Brenvo-Page-Token: " + page_token_ + "\r\n");
    if (!reply || reply->status != 200) return std::string();
    auto parsed = json::Json::parse(reply->body, nullptr, false);
    return parsed.is_object() && parsed.contains("html") && parsed["html"].is_string() ? parsed["html"].get<std::string>()
                                                                                    : std::string();
  }
  // Clicks the middle of the one button of `colour` once the window shows it.
  void click_button(std::uint32_t colour, const std::string& shot_name) {
    auto shot = wait_for_screen(artifact(shot_name), [&](const testing::Screenshot& s) { return s.count(colour) > 300; });
    ASSERT_TRUE(shot && shot->count(colour) > 300) << "no button of colour " << std::hex << colour << "\n" << host_output();
    auto centre = shot->centre_of(colour);
    ASSERT_TRUE(centre);
    ASSERT_TRUE(user_input({"click", std::to_string(centre->first), std::to_string(centre->second)}));
  }
  bool wait_for_page(const std::function<bool(const std::string&)>& wanted) {
    return wait_until([&] { return wanted(page()); });
  }
  std::vector<std::string> llama_servers() const {
    return testing::processes_where([&](const fs::path& proc) {
      auto args = testing::proc_entries(proc.filename().string(), "cmdline");
      return !args.empty() && args.front().starts_with(app_data_dir().string()) && args.front().ends_with("/llama-server");
    });
  }

  int runtime_port_ = 0;
  std::string page_token_;
};

TEST_F(ModelFlowWindowTest, APersonDownloadsTheModelServesItWithLlamaServerAndStopsItWhileNobodyElseCan) {
  testing::FakeModelHost models;
  ASSERT_EQ(models.start(root() / "model-hosts"), "");
  std::ifstream tiny(testing::kTinyModelPath, std::ios::binary);
  models.put_file("tiny-llama.gguf", std::string(std::istreambuf_iterator<char>(tiny), {}));
  write(root() / "catalog.json",
        testing::tiny_model_catalog(models.hf_url("500", "tiny-llama.gguf"), models.ms_url("-", "tiny-llama.gguf")));
  write(root() / "ca.pem", models.ca_pem());

  start_display();
  // llama-server starts a thread per core unless told otherwise; this machine may be small.
  auto env = host_env();
  set_environment_variable(env, "LLAMA_ARG_THREADS", "2");
  auto host = testing::spawn_with_output_in(
      {BRENVO_MODEL_FLOW_HOST, (root() / "catalog.json").string(), (root() / "ca.pem").string()}, env,
      root() / "host.log");
  ASSERT_TRUE(host) << host.error().text();
  host_ = std::move(*host);

  const fs::path workspace = app_data_dir() / "launch-workspace";
  std::string runtime_pid;
  ASSERT_TRUE(wait_until([&] {
    auto children = testing::processes_in(workspace);
    if (children.size() != 1) return false;
    runtime_pid = children.front();
    if (auto port = testing::argument_after(runtime_pid, "--port")) runtime_port_ = std::stoi(*port);
    if (auto token = testing::environment_value(runtime_pid, "BRENVO_PAGE_TOKEN")) page_token_ = *token;
    return runtime_port_ != 0 && page().find(R"(id="download-tiny-llama")") != std::string::npos;
  })) << host_output() << log_text();
  ASSERT_EQ(page_token_.size(), 64u);

  // Anyone else on this machine reaches the runtime's port too: another user, and a process of
  // this one without the page token, is refused by every route of the host's plugin and starts
  // nothing. Another user cannot read the token from the runtime's environment either.
  struct Route {
    std::string method;
    std::string path;
    std::string body;
  };
  const Route routes[] = {{"GET", "/brenvo/state", ""},
                          {"POST", "/brenvo/models/download", R"({"modelId":"tiny-llama"})"},
                          {"POST", "/brenvo/models/cancel", R"({"modelId":"tiny-llama"})"},
                          {"POST", "/brenvo/llama/ensure", R"({"modelId":"tiny-llama"})"},
                          {"POST", "/brenvo/llama/stop", "{}"},
                          {"POST", "/brenvo/marketplace", R"({"marketplace":"zelk-fish"})"}};
  const bool other_user = ::geteuid() == 0;
  for (const auto& route : routes) {
    std::string head = route.method + " " + route.path + " HTTP/1.0\r\nHost: 127.0.0.1:" +
                       std::to_string(runtime_port_) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(route.body.size()) + "\r\n\r\n" + route.body;
    auto own = http_exchange(runtime_port_, head);
    ASSERT_TRUE(own) << route.path;
    EXPECT_EQ(own->status, 403) << route.path << " " << own->body;
    if (!other_user) continue;
    std::vector<std::string> curl{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  "/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", route.method,
                                  "-H", "Content-Type: application/json"};
    if (route.method == "POST") curl.insert(curl.end(), {"--data", route.body});
    curl.push_back("http://127.0.0.1:" + std::to_string(runtime_port_) + route.path);
    auto other = run_captured(SpawnOptions{std::move(curl)}, 60s);
    ASSERT_TRUE(other && other->status.success()) << (other ? other->err : other.error().text());
    EXPECT_EQ(other->out, "403") << route.path;
  }
  if (other_user) {
    auto read_env = run_captured(SpawnOptions{{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                               "/bin/cat", "/proc/" + runtime_pid + "/environ"}},
                                 60s);
    ASSERT_TRUE(read_env);
    EXPECT_FALSE(read_env->status.success());
    EXPECT_EQ(read_env->out.find(page_token_), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(root() / "zelk" / "models" / ".downloads")) << "a refused request started a download";
  EXPECT_NE(page().find(R"(<td id="state-tiny-llama">not installed</td>)"), std::string::npos) << page();
  EXPECT_TRUE(llama_servers().empty());

  // The window's own buttons, which send the token, work.
  click_button(kDownload, "model-flow-listed.png");
  ASSERT_TRUE(wait_for_page([](const std::string& text) {
    return text.find(R"(<td id="state-tiny-llama">installed</td>)") != std::string::npos;
  })) << page();
  // Hugging Face failed, so the file came from ModelScope: three requests, each logged once its
  // connection has let go of it, which may come after the page shows the model installed.
  auto log = models.wait_for_requests(3);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().brief(), "hf 500 -");
  EXPECT_EQ(log.back().service, "ms-storage");
  EXPECT_TRUE(fs::is_regular_file(root() / "zelk" / "models" / "tiny-llama" / "installation.json"));

  click_button(kStart, "model-flow-installed.png");
  int llama_port = 0;
  ASSERT_TRUE(wait_for_page([&](const std::string& text) {
    static const std::regex ready(R"re(<p id="brenvo-llama" data-state="ready">[^<]* at <code>http://127\.0\.0\.1:([0-9]+)</code>)re");
    std::smatch found;
    if (!std::regex_search(text, found, ready)) return false;
    llama_port = std::stoi(found[1].str());
    return true;
  })) << page();
  ASSERT_EQ(llama_servers().size(), 1u);

  // llama-server answers with the key the host handed the runtime, and refuses without it.
  auto key = testing::environment_value(runtime_pid, "BRENVO_LLAMA_API_KEY");
  ASSERT_TRUE(key && key->size() == 64);
  const std::string prompt = R"({"prompt":"Hello","n_predict":4})";
  auto refused = http_post_json(llama_port, "/completion", prompt, "");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  auto answered = http_post_json(llama_port, "/completion", prompt, "Bearer " + *key);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200) << answered->body;
  EXPECT_NE(answered->body.find("\"content\""), std::string::npos) << answered->body;

  click_button(kStop, "model-flow-serving.png");
  ASSERT_TRUE(wait_for_page([](const std::string& text) {
    return text.find(R"(id="start-tiny-llama")") != std::string::npos &&
           text.find("llama-server: <strong>stopped</strong>") != std::string::npos;
  })) << page();
  EXPECT_TRUE(wait_until([&] { return llama_servers().empty(); }));
  (void)screenshot(artifact("model-flow-stopped.png"));

  close_and_expect_clean_exit();
  EXPECT_EQ(testing::processes_in(workspace), std::vector<std::string>{});
  EXPECT_EQ(llama_servers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace brenvo
