// The real program, killed without a chance to shut down (SIGKILL, as a crash or the OOM killer
// would end it), must not leave its runtime child serving on its port with the bridge token in
// its environment, nor anything the runtime started.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "support/processes.hpp"
#include "window/window_session.hpp"

#if !defined(BRENVO_EXE) || !defined(BRENVO_TEST_ARTIFACTS)
#error "the test needs the path of brenvo and the artifact directory"
#endif

namespace brenvo {
namespace {

using namespace std::chrono_literals;

// The value after "--port" on a process's command line.
std::optional<int> port_of(const std::string& pid) {
  auto port = testing::argument_after(pid, "--port");
  return port ? std::optional<int>(std::stoi(*port)) : std::nullopt;
}

bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

class HostDeathWindowTest : public testing::WindowSession {};

TEST_F(HostDeathWindowTest, AKilledHostTakesItsRuntimeChildWithIt) {
  start_display();
  start_host({BRENVO_EXE});
  const auto workspace = app_data_dir() / "launch-workspace";
  std::vector<std::string> children;
  std::optional<int> port;
  ASSERT_TRUE(wait_until([&] {
    children = testing::processes_in(workspace);
    port = children.size() == 1 ? port_of(children.front()) : std::nullopt;
    return port && accepts_connections(*port);
  })) << host_output();

  // The start-up thread that launched the runtime ends once the window shows the runtime's page;
  // the runtime must outlive that thread and serve on.
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(testing::processes_in(workspace), children) << "the runtime child ended with the start-up thread";
  }
  ASSERT_TRUE(accepts_connections(*port));

  ASSERT_TRUE(host_->kill());
  ASSERT_TRUE(wait_for_exit());
  // A bound only: the kernel ends the child as the host goes, and closes its port a moment
  // after the process has let go of its working directory.
  auto gone = [&] { return testing::processes_in(workspace).empty() && !accepts_connections(*port); };
  auto deadline = std::chrono::steady_clock::now() + testing::kWindowBound;
  while (!gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(testing::processes_in(workspace), std::vector<std::string>{}) << "the runtime child outlived its host";
  EXPECT_FALSE(accepts_connections(*port)) << "the runtime still serves";
}

// What the runtime started: a helper in the runtime's process group and one in a session of its
// own (as a daemon-like helper runs), each found by the pid the stand-in wrote. Both end with the
// killed host, whether it was killed once the runtime was shown or while it still waited for it.
TEST_F(HostDeathWindowTest, AKilledHostTakesWhatItsRuntimeStartedWithIt) {
  struct Case {
    const char* name;
    const char* mode;  // added to the stand-in's switches
  };
  const Case cases[] = {
      {"after the runtime was shown", ""},
      {"while the host waited for the runtime", ",never-ready"},
  };
  start_display();
  for (const auto& c : cases) {
    const auto in_group = root() / "helper-in-group.pid";
    const auto own_session = root() / "helper-own-session.pid";
    std::filesystem::remove(in_group);
    std::filesystem::remove(own_session);
    auto env = host_env();
    set_environment_variable(env, "ZELK_STANDIN_MODE", "grandchild=" + in_group.string() +
                                                           ",detached-grandchild=" + own_session.string() + c.mode);
    auto child = testing::spawn_with_output_in({BRENVO_EXE}, env, root() / "host.log");
    ASSERT_TRUE(child) << child.error().text();
    host_ = std::move(*child);
    auto pid_in = [&](const std::filesystem::path& file) -> pid_t {
      std::ifstream in(file);
      pid_t pid = 0;
      return in >> pid ? pid : 0;
    };
    // A helper runs while its pid names a live process whose command line holds its file.
    auto runs = [&](const std::filesystem::path& file) {
      pid_t pid = pid_in(file);
      if (pid <= 0) return false;
      auto args = testing::proc_entries(std::to_string(pid), "cmdline");
      return std::find(args.begin(), args.end(), file.string()) != args.end();
    };
    const auto workspace = app_data_dir() / "launch-workspace";
    ASSERT_TRUE(wait_until([&] {
      if (!runs(in_group) || !runs(own_session)) return false;
      if (*c.mode != '\0') return true;
      auto children = testing::processes_in(workspace);
      for (const auto& pid : children) {
        if (auto port = port_of(pid); port && accepts_connections(*port)) return true;
      }
      return false;
    })) << c.name << "\n" << host_output();

    ASSERT_TRUE(host_->kill()) << c.name;
    ASSERT_TRUE(wait_for_exit()) << c.name;
    // A bound only: the keeper ends them as soon as the host is gone. A killed process loses its
    // command line before it lets go of its working directory, so each asserted state is waited for.
    auto gone = [&] { return !runs(in_group) && !runs(own_session) && testing::processes_in(workspace).empty(); };
    auto deadline = std::chrono::steady_clock::now() + testing::kWindowBound;
    while (!gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(runs(in_group)) << c.name << ": the helper in the runtime's group outlived the host";
    EXPECT_FALSE(runs(own_session)) << c.name << ": the helper in a session of its own outlived the host";
    EXPECT_EQ(testing::processes_in(workspace), std::vector<std::string>{}) << c.name;
    for (const auto& file : {in_group, own_session}) {
      if (runs(file)) ::kill(pid_in(file), SIGKILL);
    }
  }
}

// The runtime's page painted in the window: the stand-in's white page fills most of the window's
// 1280 x 820 pixels, nothing of the status page's dark background is left, and the page's text and
// buttons are drawn (a view that has painted nothing yet is white and black alone).
bool runtime_page_shown(const testing::Screenshot& shot) {
  constexpr std::uint32_t kWhite = 0xffffff;
  constexpr std::uint32_t kStatusPageBackground = 0x0d1118;
  return shot.count(kWhite) > 700000 && shot.count(kStatusPageBackground) < 1000 && shot.distinct_colours > 32;
}

// The program copied on its own into a directory of the user's (the build has no install step),
// and once more into a directory it cannot write to: it carries its keeper, so it starts its
// runtime and shows the runtime's page, and killed outright once that page shows, it leaves
// nothing of the runtime's running, a helper in the runtime's group and one in a session of its
// own included.
TEST_F(HostDeathWindowTest, AProgramCopiedAloneStartsItsRuntimeAndTakesItWithItWhenKilled) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    bool read_only;
  };
  const Case cases[] = {
      {"alone in a directory", false},
      {"alone in a read-only directory", true},
  };
  start_display();
  const fs::path zelk_log = app_data_dir() / "logs" / "zelk.log";
  const auto workspace = app_data_dir() / "launch-workspace";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root() / (c.read_only ? "read-only" : "alone");
    const fs::path program = dir / "brenvo";
    fs::create_directories(dir);
    fs::copy_file(BRENVO_EXE, program);
    std::vector<std::string> argv{program.string()};
    if (c.read_only) {
      fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
      // Permissions do not bind root: a read-only bind mount in a mount namespace of the host's own does.
      if (::geteuid() == 0) {
        argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                "/usr/bin/mount --bind -o ro \"$0\" \"$0\" && exec \"$1\"", dir.string(), program.string()};
      }
    }
    const auto in_group = root() / (std::string(c.name) + " helper-in-group.pid");
    const auto own_session = root() / (std::string(c.name) + " helper-own-session.pid");
    auto env = host_env();
    set_environment_variable(env, "ZELK_STANDIN_MODE", "log-requests,grandchild=" + in_group.string() +
                                                           ",detached-grandchild=" + own_session.string());
    std::error_code ec;
    const auto log_start = fs::exists(zelk_log) ? fs::file_size(zelk_log, ec) : 0;
    auto child = testing::spawn_with_output_in(argv, env, root() / "host.log");
    ASSERT_TRUE(child) << child.error().text();
    host_ = std::move(*child);

    // The window's own request for the runtime's page, or the start's failure.
    auto page_requested = [&] {
      std::string log = read(zelk_log);
      log.erase(0, std::min<std::size_t>(log_start, log.size()));
      std::istringstream lines(log);
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("request: GET / ") && line.find("AppleWebKit") != std::string::npos) return true;
      }
      return false;
    };
    auto start_failed = [&] {
      auto lines = log();
      return std::any_of(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("Zelk startup"); });
    };
    ASSERT_TRUE(wait_until([&] { return page_requested() || start_failed(); })) << host_output();
    ASSERT_TRUE(page_requested()) << log_text() << "\n" << host_output();
    const fs::path shot_file = fs::path(BRENVO_TEST_ARTIFACTS) / (std::string("copied-alone-") +
                                                                  (c.read_only ? "read-only" : "writable") + ".png");
    fs::create_directories(shot_file.parent_path());
    auto shot = wait_for_screen(shot_file, runtime_page_shown);
    ASSERT_TRUE(shot && runtime_page_shown(*shot)) << "see " << shot_file;
    if (c.read_only) {
      // As the host sees it, its directory takes no file.
      const fs::path seen = fs::path("/proc") / std::to_string(host_->pid()) / "root" / dir.relative_path();
      EXPECT_NE(::access(seen.c_str(), W_OK), 0) << seen;
    }

    // The runtime is the one process in its working directory with a port on its command line.
    std::optional<int> port;
    for (const auto& pid : testing::processes_in(workspace)) {
      if (auto found = port_of(pid)) {
        ASSERT_FALSE(port) << "two runtimes";
        port = found;
      }
    }
    ASSERT_TRUE(port && accepts_connections(*port));
    auto pid_in = [](const fs::path& file) -> pid_t {
      std::ifstream in(file);
      pid_t pid = 0;
      return in >> pid ? pid : 0;
    };
    auto runs = [&](const fs::path& file) {
      pid_t pid = pid_in(file);
      if (pid <= 0) return false;
      auto args = testing::proc_entries(std::to_string(pid), "cmdline");
      return std::find(args.begin(), args.end(), file.string()) != args.end();
    };
    ASSERT_TRUE(wait_until([&] { return runs(in_group) && runs(own_session); }));

    ASSERT_TRUE(host_->kill());
    ASSERT_TRUE(wait_for_exit());
    // A bound only: the keeper ends them as soon as the host is gone.
    auto gone = [&] {
      return !runs(in_group) && !runs(own_session) && testing::processes_in(workspace).empty() &&
             !accepts_connections(*port);
    };
    auto deadline = std::chrono::steady_clock::now() + testing::kWindowBound;
    while (!gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(runs(in_group)) << "the helper in the runtime's group outlived the host";
    EXPECT_FALSE(runs(own_session)) << "the helper in a session of its own outlived the host";
    EXPECT_EQ(testing::processes_in(workspace), std::vector<std::string>{}) << "the runtime outlived the host";
    EXPECT_FALSE(accepts_connections(*port)) << "the runtime still serves";
    for (const auto& file : {in_group, own_session}) {
      if (runs(file)) ::kill(pid_in(file), SIGKILL);
    }
  }
}

}  // namespace
}  // namespace brenvo
