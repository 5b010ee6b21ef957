// The process table over /proc, against real processes: what it reports of them, which pids it
// refuses to describe, and kills through a pidfd.

#include "os/process_table.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include <thread>

#include "os/process.hpp"
#include "os/unique_fd.hpp"
#include "support/desktop_log.hpp"
#include "support/listeners.hpp"
#include "support/sandbox.hpp"

namespace brenvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProcessTableTest : public testing::Sandbox {
 protected:
  static Child spawn(std::vector<std::string> argv) {
    auto child = spawn_process({.argv = std::move(argv)});
    EXPECT_TRUE(child) << child.error().text();
    return child ? std::move(*child) : Child();
  }

  static std::string status_line(pid_t pid, std::string_view key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(key)) return line;
    }
    return {};
  }
};

TEST_F(ProcessTableTest, reportsAProcessWithItsRealExecutableAndAStableStartTime) {
  auto before = unix_seconds_now();
  Child child = spawn({"/bin/sleep", "30"});
  auto after = unix_seconds_now();
  auto found = find_process(static_cast<std::uint64_t>(child.pid()));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->executable, fs::canonical("/bin/sleep"));
  // Whole seconds from the boot time and the clock ticks: within a second of the spawn.
  EXPECT_GE(found->started_at_unix + 1, before);
  EXPECT_LE(found->started_at_unix, after + 1);
  // The lease compares it for equality, so two looks must agree.
  auto again = find_process(static_cast<std::uint64_t>(child.pid()));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->started_at_unix, found->started_at_unix);

  auto self = find_process(static_cast<std::uint64_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->executable, fs::canonical("/proc/self/exe"));
}

TEST_F(ProcessTableTest, pidsOutsideTwoToIntMaxAreNeverLookedAt) {
  const std::uint64_t own = static_cast<std::uint64_t>(::getpid());
  const std::uint64_t cases[] = {
      0,
      1,                                      // init
      static_cast<std::uint64_t>(INT_MAX) + 1,  // negative as a pid_t: kill() would hit a group
      (1ull << 32) + own,                     // this process once cut to 32 bits
      UINT64_MAX,                             // -1 as a pid_t: every process of the user
  };
  for (auto pid : cases) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(find_process(pid));
  }
  EXPECT_FALSE(ProcessHandle::open(0));
  EXPECT_FALSE(ProcessHandle::open(1));
  EXPECT_FALSE(ProcessHandle::open(-1));
}

TEST_F(ProcessTableTest, aProcessOfAnotherUserIsNotReported) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  Child child = spawn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sleep", "30"});
  // setpriv changes its user and then becomes sleep.
  for (int i = 0; i < 2000 && !status_line(child.pid(), "Uid:").starts_with("Uid:\t65534"); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(status_line(child.pid(), "Uid:").starts_with("Uid:\t65534"));
  EXPECT_FALSE(find_process(static_cast<std::uint64_t>(child.pid())));
}

TEST_F(ProcessTableTest, aReplacedExecutableIsReportedByItsPathWithoutTheDeletedMark) {
  fs::path program = root() / "bin" / "llama-server";
  fs::create_directories(program.parent_path());
  fs::copy_file("/bin/sleep", program);
  Child child = spawn({program.string(), "30"});
  // Reinstalled while it runs: the file it was started from is gone, another stands in its place.
  fs::remove(program);
  fs::copy_file("/bin/sleep", program);

  auto link = fs::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe");
  EXPECT_EQ(link.string(), program.string() + " (deleted)");
  auto found = find_process(static_cast<std::uint64_t>(child.pid()));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->executable, program);
}

TEST_F(ProcessTableTest, theDeletedMarkIsTakenOnlyFromTheEnd) {
  EXPECT_EQ(strip_deleted_suffix("/rt/llama-server (deleted)"), fs::path("/rt/llama-server"));
  EXPECT_EQ(strip_deleted_suffix("/rt/llama-server"), fs::path("/rt/llama-server"));
  EXPECT_EQ(strip_deleted_suffix("/rt (deleted)/llama-server"), fs::path("/rt (deleted)/llama-server"));
  EXPECT_EQ(strip_deleted_suffix("/rt/x (deleted) (deleted)"), fs::path("/rt/x (deleted)"));
}

TEST_F(ProcessTableTest, aProcessThatEndedButIsNotReapedIsNotReported) {
  Child child = spawn({"/bin/true"});
  siginfo_t info{};
  // Waits for the end without reaping: the pid stays a zombie's.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(child.pid())));
  EXPECT_FALSE(find_process(static_cast<std::uint64_t>(child.pid())));
  auto handle = ProcessHandle::open(child.pid());
  ASSERT_TRUE(handle);
  EXPECT_FALSE(handle->running());
}

TEST_F(ProcessTableTest, aHandleKillsItsProcessAndSeesItEnd) {
  Child child = spawn({"/bin/sleep", "30"});
  auto handle = ProcessHandle::open(child.pid());
  ASSERT_TRUE(handle);
  EXPECT_TRUE(handle->running());
  EXPECT_FALSE(handle->wait_for_end(0ms));
  ASSERT_TRUE(handle->kill());
  EXPECT_TRUE(handle->wait_for_end(60s));  // a hang guard, not a timing check
  EXPECT_FALSE(handle->running());
  EXPECT_EQ(child.wait().describe(), "signal 9");
  // Reaped now, and its pid free for reuse: the handle still refers to the ended process only.
  EXPECT_TRUE(handle->kill());
}

std::uint16_t free_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

// A network namespace of this test's own, with its loopback up, for as long as it lives: a port
// chosen beforehand stays free until the test binds it, since no other test's socket (a listener,
// a client's local port) lives there. Where none can be made (no privilege), the machine's is used.
class OwnNetwork {
 public:
  OwnNetwork() : old_(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
    if (old_.get() < 0 || ::unshare(CLONE_NEWNET) != 0) return;
    entered_ = true;
    UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (control.get() >= 0 && ::ioctl(control.get(), SIOCGIFFLAGS, &request) == 0) {
      request.ifr_flags |= IFF_UP;
      up_ = ::ioctl(control.get(), SIOCSIFFLAGS, &request) == 0;
    }
  }
  OwnNetwork(const OwnNetwork&) = delete;
  OwnNetwork& operator=(const OwnNetwork&) = delete;
  ~OwnNetwork() {
    if (entered_) ::setns(old_.get(), CLONE_NEWNET);
  }
  bool ready() const { return !entered_ || up_; }

 private:
  UniqueFd old_;
  bool entered_ = false;
  bool up_ = false;
};

// Another process holding `fd` (a forked copy that only waits), as another program that bound the
// port would; the test's own copy is closed. The copy is killed and reaped when this goes, and dies
// with the test however the test ends.
class AnotherProcess {
 public:
  explicit AnotherProcess(UniqueFd fd) : pid_(::fork()) {
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) ::pause();
    }
  }
  AnotherProcess(const AnotherProcess&) = delete;
  AnotherProcess& operator=(const AnotherProcess&) = delete;
  ~AnotherProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_;
};

// Where a tree of processes holds its listeners: in its root, in a child of the root (in the root's
// group), in an orphan that the root took in (a process in a session of its own whose parent has
// ended, as a server that daemonises leaves behind), or in a child of the root that runs as another
// user.
enum class Holder { Root, Child, Orphan, OtherUser };

std::string describe(Holder where) {
  switch (where) {
    case Holder::Root: return "in the root";
    case Holder::Child: return "in a child";
    case Holder::Orphan: return "in an orphan taken in";
    case Holder::OtherUser: return "in a child of another user";
  }
  return "?";
}

// A tree of processes forked from the test, as the runtime's tree lies under its keeper: the root
// is a child subreaper, and `fds` are held where `where` says (the root closes its copies when
// another process holds them). Every process of the tree is killed and reaped when this goes, and
// dies with the test however the test ends.
class ProcessTree {
 public:
  ProcessTree(Holder where, const std::vector<UniqueFd>& fds) {
    int ready[2], stop[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(stop, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    std::vector<int> held;
    for (const auto& fd : fds) held.push_back(fd.get());
    // The tree holds nothing of the test's but these.
    std::vector<int> kept = held;
    kept.push_back(ready[1]);
    kept.push_back(stop[0]);
    std::sort(kept.begin(), kept.end());
    root_ = ::fork();
    if (root_ == 0) {
      unsigned from = 3;
      for (int fd : kept) {
        if (static_cast<unsigned>(fd) > from) ::syscall(SYS_close_range, from, static_cast<unsigned>(fd) - 1, 0);
        from = static_cast<unsigned>(fd) + 1;
      }
      ::syscall(SYS_close_range, from, ~0U, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::prctl(PR_SET_CHILD_SUBREAPER, 1);
      const pid_t holder = where == Holder::Root ? 0 : start_holder(where);
      if (holder < 0) ::_exit(1);
      if (holder > 0) {
        for (int fd : held) ::close(fd);
      }
      (void)::write(ready[1], "r", 1);
      char byte;
      while (::read(stop[0], &byte, 1) < 0 && errno == EINTR) {
      }
      if (holder > 0) ::kill(holder, SIGKILL);
      while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    stop_ = stop[1];
    char byte;
    ssize_t got;
    do {
      got = ::read(ready[0], &byte, 1);
    } while (got < 0 && errno == EINTR);
    started_ = got == 1;
    ::close(ready[0]);
  }
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;
  ~ProcessTree() {
    if (stop_ >= 0) ::close(stop_);
    if (root_ > 0) ::waitpid(root_, nullptr, 0);
  }
  pid_t root() const { return root_; }
  bool started() const { return started_; }

 private:
  // In the root: starts the process that holds the descriptors and gives its pid once it holds
  // them where it should, as the root's child; -1 when that fails.
  static pid_t start_holder(Holder where) {
    const pid_t root = ::getpid();
    // An orphan is told once the root has taken it in: when the root has reaped its starter.
    int report[2], adopted[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(adopted, O_CLOEXEC) != 0) return -1;
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
      ::close(report[0]);
      if (where == Holder::OtherUser) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
      }
      if (where != Holder::Orphan) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != root) ::_exit(1);
        const pid_t self = ::getpid();
        (void)::write(report[1], &self, sizeof self);
        for (;;) ::pause();
      }
      // A starter in a session of its own: the holder it starts outlives it, and the root takes it in.
      ::close(adopted[1]);
      if (::setsid() < 0) ::_exit(1);
      const pid_t orphan = ::fork();
      if (orphan == 0) {
        char byte;
        while (::read(adopted[0], &byte, 1) < 0 && errno == EINTR) {
        }
        // Its parent is the root now (or the root is gone): it dies with it from here on.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != root) ::_exit(1);
        for (;;) ::pause();
      }
      if (orphan < 0) ::_exit(1);
      (void)::write(report[1], &orphan, sizeof orphan);
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(adopted[0]);
    pid_t holder = -1;
    ssize_t got;
    do {
      got = ::read(report[0], &holder, sizeof holder);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got != static_cast<ssize_t>(sizeof holder)) return -1;
    // The starter of an orphan has ended once it is reaped, and the orphan is the root's by then.
    if (where == Holder::Orphan) {
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    (void)::write(adopted[1], "a", 1);
    ::close(adopted[1]);
    return holder;
  }

  pid_t root_ = -1;
  int stop_ = -1;
  bool started_ = false;
};

// The proof that a process tree holds the listener a connection to 127.0.0.1:N reaches: "ours" are
// held by the tree wherever in it they lie, "theirs" by a process outside it (a sibling of its
// root, or the root's own parent). Only listeners that can take such a connection count, and
// every one of them must be the tree's; an IPv6-only one on [::]:N, which the kernel lets another
// user open beside ours, neither proves nor blocks anything.
TEST_F(ProcessTableTest, aListenerIsProvenOnlyByTheIpv4SocketsThatTakeLoopbackConnectionsHeldInTheTree) {
  using testing::Bind;
  enum class Theirs { Sibling, Parent };
  struct Case {
    std::string name;
    std::vector<Bind> ours;
    std::vector<Bind> theirs;
    bool proven;
    Theirs theirs_in = Theirs::Sibling;
  };
  const Case cases[] = {
      {"ours on 127.0.0.1", {Bind::Loopback}, {}, true},
      {"ours on 0.0.0.0", {Bind::Any4}, {}, true},
      {"ours on 127.0.0.1 beside their IPv6-only [::]", {Bind::Loopback}, {Bind::V6Only}, true},
      {"ours IPv6-only [::] alone", {Bind::V6Only}, {}, false},
      {"theirs on 127.0.0.1", {}, {Bind::Loopback}, false},
      {"theirs on 0.0.0.0", {}, {Bind::Any4}, false},
      {"none at all", {}, {}, false},
      {"ours on 127.0.0.1 shared with theirs (SO_REUSEPORT)", {Bind::LoopbackShared}, {Bind::LoopbackShared}, false},
      {"ours on 127.0.0.1 shared within the tree (SO_REUSEPORT)", {Bind::LoopbackShared, Bind::LoopbackShared}, {}, true},
      {"the root's parent's on 127.0.0.1", {}, {Bind::Loopback}, false, Theirs::Parent},
  };
  OwnNetwork network;
  ASSERT_TRUE(network.ready());
  for (const auto& c : cases) {
    for (Holder where : {Holder::Root, Holder::Child, Holder::Orphan}) {
      SCOPED_TRACE(c.name + ", " + describe(where));
      const std::uint16_t port = free_port();
      ASSERT_NE(port, 0);
      std::vector<UniqueFd> parents;
      std::vector<std::unique_ptr<AnotherProcess>> others;
      for (Bind kind : c.theirs) {
        UniqueFd fd = testing::listen_on(kind, port);
        ASSERT_GE(fd.get(), 0) << "the kernel refused their listener";
        if (c.theirs_in == Theirs::Parent) {
          parents.push_back(std::move(fd));
        } else {
          others.push_back(std::make_unique<AnotherProcess>(std::move(fd)));
          ASSERT_TRUE(others.back()->started());
        }
      }
      std::vector<UniqueFd> ours;
      for (Bind kind : c.ours) {
        ours.push_back(testing::listen_on(kind, port));
        ASSERT_GE(ours.back().get(), 0) << "the kernel refused our listener";
      }
      ProcessTree tree(where, ours);
      ASSERT_TRUE(tree.started());
      ours.clear();
      EXPECT_EQ(holds_loopback_listener(tree.root(), port), c.proven);
    }
  }
}

// A process of the tree that runs as another user is none of ours: its listener proves nothing.
TEST_F(ProcessTableTest, aListenerOfAnotherUsersProcessInTheTreeIsNotProven) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  OwnNetwork network;
  ASSERT_TRUE(network.ready());
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  std::vector<UniqueFd> held;
  held.push_back(testing::listen_on(testing::Bind::Loopback, port));
  ASSERT_GE(held.back().get(), 0);
  ProcessTree tree(Holder::OtherUser, held);
  ASSERT_TRUE(tree.started());
  held.clear();
  EXPECT_FALSE(holds_loopback_listener(tree.root(), port));
}

TEST_F(ProcessTableTest, noHandleOpensForAPidNoProcessHas) {
  std::ifstream in("/proc/sys/kernel/pid_max");
  long pid_max = 0;
  in >> pid_max;
  ASSERT_GT(pid_max, 2);
  // Pids are always below pid_max.
  auto handle = ProcessHandle::open(static_cast<pid_t>(pid_max));
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().code, std::errc::no_such_process);
  EXPECT_FALSE(find_process(static_cast<std::uint64_t>(pid_max)));
}

}  // namespace
}  // namespace brenvo
