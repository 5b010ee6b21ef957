// The real program, killed without a chance to shut down (SIGKILL, as a crash or the OOM killer
// would end it), must not leave its runtime child serving on its port with the bridge token in
// its environment.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace brenvo
