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
#include <string>
#include <vector>

#include <signal.h>

#include "support/processes.hpp"
#include "window/window_session.hpp"

#if !defined(BRENVO_EXE)
#error "the test needs the path of brenvo"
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

}  // namespace
}  // namespace brenvo
