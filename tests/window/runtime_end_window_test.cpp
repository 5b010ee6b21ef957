// The real program when the runtime it shows ends by itself: the window goes back to the status page
// with the failure, its log and Retry, and Retry brings the runtime's page back. Another program
// that takes the dead runtime's port and answers there hears nothing from the host or the window,
// also when the user chooses Back and Reload in the window's context menu. A helper of the runtime
// that cannot end holds back neither the end, nor Retry, nor the host's end; and one that made
// itself non-dumpable, which a user's host cannot read, ends with the runtime's cgroup when the
// keeper is killed outright.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/cgroup.hpp"
#include "os/unique_fd.hpp"
#include "support/hung_fuse.hpp"
#include "support/processes.hpp"
#include "window/window_session.hpp"

#if !defined(BRENVO_EXE) || !defined(BRENVO_TEST_ARTIFACTS)
#error "the test needs the paths of brenvo and of the artifact directory"
#endif

namespace brenvo {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Colours of the status page's styles, as the screen shows them.
constexpr std::uint32_t kPageBackground = 0x0d1118;
constexpr std::uint32_t kDialogBackground = 0x151c28;  // the start-up log dialog
constexpr std::uint32_t kLogBackground = 0x0e141e;     // the log inside it
constexpr std::uint32_t kRetryButton = 0x314b95;       // only while no dialog darkens the page
// The stand-in runtime's page is white; the status page has no white area.
constexpr std::uint32_t kRuntimePageBackground = 0xffffff;
// The context menu (GTK's default theme): white, its chosen item marked in blue.
constexpr std::uint32_t kMenuBackground = 0xffffff;
constexpr std::uint32_t kMenuSelection = 0x3584e4;

bool log_dialog_open(const testing::Screenshot& shot) {
  return shot.count(kDialogBackground) > 20000 && shot.count(kLogBackground) > 5000;
}
bool retry_offered(const testing::Screenshot& shot) {
  return shot.count(kDialogBackground) < 2000 && shot.count(kRetryButton) > 1000;
}
bool runtime_page_shown(const testing::Screenshot& shot) { return shot.count(kRuntimePageBackground) > 400000; }
// Over the status page only, which has no white.
bool menu_open(const testing::Screenshot& shot) { return shot.count(kMenuBackground) > 3000; }

std::filesystem::path artifact(const std::string& name) {
  std::filesystem::path dir(BRENVO_TEST_ARTIFACTS);
  std::filesystem::create_directories(dir);
  return dir / name;
}

// Another program on the dead runtime's port: it answers every request with a page of its own
// and counts the connections it took.
class Taker {
 public:
  Taker() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      wake_read_.reset(ends[0]);
      wake_write_.reset(ends[1]);
    }
  }
  ~Taker() {
    if (thread_.joinable()) {
      (void)::write(wake_write_.get(), "x", 1);
      thread_.join();
    }
  }
  Taker(const Taker&) = delete;
  Taker& operator=(const Taker&) = delete;

  // Binds 127.0.0.1:`port` and serves there; false while the port is still taken.
  bool take(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // As any server does: the dead runtime's closed connections may still linger on the port.
    int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 16) != 0) {
      return false;
    }
    listener_ = std::move(fd);
    thread_ = std::thread([this] { serve(); });
    return true;
  }
  int connections() const { return connections_.load(); }

 private:
  void serve() {
    for (;;) {
      pollfd entries[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      if (::poll(entries, 2, -1) < 0) continue;
      if (entries[1].revents != 0) return;
      UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (peer.get() < 0) continue;
      ++connections_;
      // Whatever was asked: the page of another user.
      char head[4096];
      (void)::recv(peer.get(), head, sizeof head, MSG_DONTWAIT);
      static constexpr std::string_view kAnswer =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 44\r\nConnection: close\r\n\r\n"
          "<!DOCTYPE html><html><body>NOT ZELK</body>\n";
      (void)::send(peer.get(), kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
    }
  }

  UniqueFd listener_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::thread thread_;
  std::atomic<int> connections_{0};
};

class RuntimeEndWindowTest : public testing::WindowSession {
 protected:
  // The program (through `launcher` when one is given) with the stand-in's switches.
  void start_program(const std::string& modes, std::vector<std::string> launcher = {}) {
    auto env = host_env();
    set_environment_variable(env, "ZELK_STANDIN_MODE", modes);
    launcher.push_back(BRENVO_EXE);
    auto child = testing::spawn_with_output_in(std::move(launcher), env, root() / "host.log");
    ASSERT_TRUE(child) << child.error().text();
    host_ = std::move(*child);
  }

  // The pid a helper of the stand-in wrote; 0 until it did (or when the system refused it).
  static pid_t helper_pid(const std::filesystem::path& file) {
    std::ifstream in(file);
    pid_t pid = 0;
    return in >> pid ? pid : 0;
  }
  // The state and parent of a process ('?' and -1 once it is gone).
  static std::pair<char, pid_t> state_of(pid_t pid) {
    std::string stat = testing::read_proc_text("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may hold any character; the fields follow the last ')'.
    std::size_t close = stat.rfind(')');
    char state = '?';
    int parent = -1;
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) {
      return {'?', -1};
    }
    return {state, parent};
  }
  static bool alive(pid_t pid) { return !testing::process_has_ended(pid); }
  // Waits until `done` holds, within the bound, whether or not the host still runs.
  static bool within_bound(const std::function<bool()>& done) {
    for (auto deadline = std::chrono::steady_clock::now() + testing::kWindowBound;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      if (done()) return true;
    }
    return done();
  }
  static pid_t parent_of(pid_t pid) { return state_of(pid).second; }

  std::filesystem::path workspace() const { return app_data_dir() / "launch-workspace"; }
  std::filesystem::path zelk_log() const { return app_data_dir() / "logs" / "zelk.log"; }

  // The runtime that serves on its port, other than on `not_port`: its pid and port.
  std::optional<std::pair<pid_t, std::uint16_t>> serving_runtime(std::optional<std::uint16_t> not_port = {}) {
    std::optional<std::pair<pid_t, std::uint16_t>> found;
    bool served = wait_until([&] {
      for (const auto& pid : testing::processes_in(workspace())) {
        auto port = testing::argument_after(pid, "--port");
        if (!port) continue;
        auto number = static_cast<std::uint16_t>(std::stoi(*port));
        if (number == not_port || !accepts_connections(number)) continue;
        found.emplace(std::stoi(pid), number);
        return true;
      }
      return false;
    });
    return served ? found : std::nullopt;
  }

  // The desktop log's lines in order, as they stand.
  std::vector<std::string> lines() const { return log(); }

  static bool accepts_connections(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }

  // A key press that goes to the open menu, which holds the keyboard.
  bool menu_key(const std::string& key) {
    auto done = run_captured(SpawnOptions{{BRENVO_X11_INPUT, "-", "key", key}, display_env()}, 60s);
    EXPECT_TRUE(done && done->status.success()) << (done ? done->err : done.error().text());
    return done && done->status.success();
  }

  // The lowest point on the right of the screen in `colour`, far from a page's content.
  static std::pair<int, int> far_corner(const testing::Screenshot& shot, std::uint32_t colour) {
    int x = 0;
    int y = 0;
    for (std::size_t i = 0; i + 2 < shot.rgb.size(); i += 3) {
      auto at = (static_cast<std::uint32_t>(static_cast<unsigned char>(shot.rgb[i])) << 16) |
                (static_cast<std::uint32_t>(static_cast<unsigned char>(shot.rgb[i + 1])) << 8) |
                static_cast<std::uint32_t>(static_cast<unsigned char>(shot.rgb[i + 2]));
      if (at != colour) continue;
      int px = static_cast<int>((i / 3) % static_cast<std::size_t>(shot.width));
      int py = static_cast<int>((i / 3) / static_cast<std::size_t>(shot.width));
      if (px + py > x + y) {
        x = px;
        y = py;
      }
    }
    return {x, y};
  }

  // How many pop-up menus the display shows.
  int popups() {
    auto counted = run_captured(SpawnOptions{{BRENVO_X11_INPUT, "-", "popups"}, display_env()}, 60s);
    return counted && counted->status.success() ? std::stoi(counted->out) : -1;
  }

  // Opens the page's context menu on the status page's background, as a user's right click does,
  // and chooses its `nth` item that can be chosen with the keyboard, waiting for the screen to show
  // each step.
  void choose_from_context_menu(const testing::Screenshot& shot, int nth) {
    auto [x, y] = far_corner(shot, kPageBackground);
    ASSERT_GT(x + y, 0) << "no page background on the screen";
    const std::string name = "runtime-end-menu-" + std::to_string(nth);
    ASSERT_TRUE(user_input({"click", std::to_string(x - 40), std::to_string(y - 40), "3"}));
    auto open = wait_for_screen(artifact(name + ".png"), menu_open);
    ASSERT_TRUE(open && menu_open(*open)) << "see " << artifact(name + ".png");
    std::optional<std::pair<int, int>> selected;
    for (int i = 1; i <= nth; ++i) {
      ASSERT_TRUE(menu_key("Down"));
      const std::string file = name + "-down-" + std::to_string(i) + ".png";
      auto moved = [&](const testing::Screenshot& now) {
        auto at = now.centre_of(kMenuSelection);
        return menu_open(now) && now.count(kMenuSelection) > 300 && at && at != selected;
      };
      auto down = wait_for_screen(artifact(file), moved);
      ASSERT_TRUE(down && moved(*down)) << "see " << artifact(file);
      selected = down->centre_of(kMenuSelection);
    }
    ASSERT_TRUE(menu_key("Return"));
    // The menu gone, and the status page still there (a page that took its place would be white).
    auto closed = wait_for_screen(artifact(name + "-closed.png"), [](const auto& now) { return !menu_open(now); });
    ASSERT_TRUE(closed && !menu_open(*closed))
        << "the menu stayed open or the window left the status page; see " << artifact(name + "-closed.png");
  }

  // Chooses Back, the first item of the context menu of the runtime's page, as a user's right click
  // on the page and the keyboard do. The menu is white like the page: the display tells when it is
  // open, and its chosen item shows.
  void choose_back_on_runtime_page(const testing::Screenshot& shot, const std::string& name) {
    auto [x, y] = far_corner(shot, kRuntimePageBackground);
    ASSERT_GT(x + y, 0) << "no page background on the screen";
    ASSERT_EQ(popups(), 0);
    ASSERT_TRUE(user_input({"click", std::to_string(x - 40), std::to_string(y - 40), "3"}));
    int shown = 0;
    ASSERT_TRUE(wait_until([&] { return (shown = popups()) >= 1; }))
        << "no menu opened (" << shown << " pop-ups); see " << artifact(name + "-clicked.png")
        << (screenshot(artifact(name + "-clicked.png")) ? "" : " (no screenshot)");
    ASSERT_TRUE(menu_key("Down"));
    auto chosen = [](const testing::Screenshot& now) { return now.count(kMenuSelection) > 300; };
    auto down = wait_for_screen(artifact(name + "-down.png"), chosen);
    ASSERT_TRUE(down && chosen(*down)) << "see " << artifact(name + "-down.png");
    ASSERT_TRUE(menu_key("Return"));
  }

  // The requests for the runtime's page that its server logged, in zelk.log.
  std::size_t page_requests() const {
    std::size_t count = 0;
    std::string text = read(zelk_log());
    for (std::size_t at = text.find("request: GET / (user agent:"); at != std::string::npos;
         at = text.find("request: GET / (user agent:", at + 1)) {
      ++count;
    }
    return count;
  }
};

TEST_F(RuntimeEndWindowTest, TheWindowGoesBackToTheStatusPageAndNeverReachesTheDeadRuntimesPortAgain) {
  ASSERT_NO_FATAL_FAILURE(start_display());
  ASSERT_NO_FATAL_FAILURE(start_program("log-requests"));
  auto runtime = serving_runtime();
  ASSERT_TRUE(runtime) << host_output() << log_text();
  auto shown = wait_for_screen(artifact("runtime-end-shown.png"), runtime_page_shown);
  ASSERT_TRUE(shown && runtime_page_shown(*shown)) << "see " << artifact("runtime-end-shown.png");

  // A crash, the OOM killer or a user's kill. Its port is anyone's once it is gone: another
  // program takes it and answers there.
  ASSERT_EQ(::kill(runtime->first, SIGKILL), 0);
  Taker taker;
  ASSERT_TRUE(wait_until([&] { return taker.take(runtime->second); }));

  const std::string line = "Zelk startup: Zelk exited; see " + zelk_log().string();
  ASSERT_TRUE(wait_for_log_line(line)) << host_output() << log_text();
  auto failed = wait_for_screen(artifact("runtime-end-failed.png"), log_dialog_open);
  ASSERT_TRUE(failed && log_dialog_open(*failed)) << "see " << artifact("runtime-end-failed.png");
  ASSERT_TRUE(user_input({"key", "Escape"}));
  auto dismissed = wait_for_screen(artifact("runtime-end-dismissed.png"), retry_offered);
  ASSERT_TRUE(dismissed && retry_offered(*dismissed)) << "see " << artifact("runtime-end-dismissed.png");

  // Back (the menu's first item) would lead to the dead runtime's page: nothing happens. Reload
  // (the next that can be chosen, Forward being empty) reloads the status page, which forgets the
  // dismissal and opens the log again.
  ASSERT_NO_FATAL_FAILURE(choose_from_context_menu(*dismissed, 1));
  ASSERT_NO_FATAL_FAILURE(choose_from_context_menu(*dismissed, 2));
  auto reloaded = wait_for_screen(artifact("runtime-end-reloaded.png"), log_dialog_open);
  ASSERT_TRUE(reloaded && log_dialog_open(*reloaded)) << "see " << artifact("runtime-end-reloaded.png");
  EXPECT_EQ(taker.connections(), 0);

  // Retry: a new runtime, on another port, and its page in the window.
  ASSERT_TRUE(user_input({"key", "Escape"}));
  auto offered = wait_for_screen(artifact("runtime-end-offered.png"), retry_offered);
  ASSERT_TRUE(offered && retry_offered(*offered));
  auto button = offered->centre_of(kRetryButton);
  ASSERT_TRUE(button);
  ASSERT_TRUE(user_input({"click", std::to_string(button->first), std::to_string(button->second)}));
  auto next = serving_runtime(runtime->second);
  ASSERT_TRUE(next) << host_output() << log_text();
  auto back = wait_for_screen(artifact("runtime-end-retried.png"), runtime_page_shown);
  ASSERT_TRUE(back && runtime_page_shown(*back)) << "see " << artifact("runtime-end-retried.png");

  // Back from the new runtime's page leads to the status page, which finds the runtime ready and
  // takes the window back to it: the page is asked for once more and shown.
  ASSERT_TRUE(wait_until([&] { return page_requests() > 0; })) << read(zelk_log());
  const std::size_t asked = page_requests();
  ASSERT_NO_FATAL_FAILURE(choose_back_on_runtime_page(*back, "runtime-end-back"));
  ASSERT_TRUE(wait_until([&] { return page_requests() > asked; })) << read(zelk_log());
  auto again = wait_for_screen(artifact("runtime-end-back-again.png"), runtime_page_shown);
  ASSERT_TRUE(again && runtime_page_shown(*again)) << "see " << artifact("runtime-end-back-again.png");

  ASSERT_NO_FATAL_FAILURE(close_and_expect_clean_exit());
  EXPECT_EQ(taker.connections(), 0);
  EXPECT_EQ(log(), (Strings{"desktop: Brenvo started", line})) << host_output();
}

// A runtime page with a draft that it asks the user not to lose: when the runtime ends, the window
// leaves it without asking, shows the status page with the failure and Retry, and the page sends
// nothing more to its port, which another program now holds.
TEST_F(RuntimeEndWindowTest, APageThatAsksToStayIsLeftWithoutAskingWhenItsRuntimeEnds) {
  ASSERT_NO_FATAL_FAILURE(start_display());
  ASSERT_NO_FATAL_FAILURE(start_program("unsaved-draft,log-requests"));
  auto runtime = serving_runtime();
  ASSERT_TRUE(runtime) << host_output() << log_text();
  auto shown = wait_for_screen(artifact("runtime-draft-shown.png"), runtime_page_shown);
  ASSERT_TRUE(shown && runtime_page_shown(*shown)) << "see " << artifact("runtime-draft-shown.png");
  // A user types into the draft (the page has it focused); the page tells its server.
  for (const char* key : {"h", "e", "l", "l", "o"}) ASSERT_TRUE(user_input({"key", key}));
  ASSERT_TRUE(wait_until([&] { return read(zelk_log()).find("request: GET /draft?length=5 ") != std::string::npos; }))
      << read(zelk_log());

  ASSERT_EQ(::kill(runtime->first, SIGKILL), 0);
  const std::string line = "Zelk startup: Zelk exited; see " + zelk_log().string();
  ASSERT_TRUE(wait_for_log_line(line)) << host_output() << log_text();
  // The origin was revoked before the line was written: from here on the port is another's.
  Taker taker;
  ASSERT_TRUE(wait_until([&] { return taker.take(runtime->second); }));
  auto failed = wait_for_screen(artifact("runtime-draft-failed.png"), log_dialog_open);
  ASSERT_TRUE(failed && log_dialog_open(*failed)) << "see " << artifact("runtime-draft-failed.png");
  ASSERT_TRUE(user_input({"key", "Escape"}));
  auto offered = wait_for_screen(artifact("runtime-draft-offered.png"), retry_offered);
  ASSERT_TRUE(offered && retry_offered(*offered)) << "see " << artifact("runtime-draft-offered.png");
  EXPECT_EQ(taker.connections(), 0);

  ASSERT_NO_FATAL_FAILURE(close_and_expect_clean_exit());
  EXPECT_EQ(taker.connections(), 0);
}

// A helper of the runtime holds a file of a file system that never answers (as a hung network file
// system), and the runtime's page calls the page API again and again. Killed, the runtime's end is
// logged and its origin revoked at once, though the keeper cannot end the helper: the window shows
// the failure and Retry, no call of the dead page is admitted after the end, Retry shows a new
// runtime, and SIGTERM ends the host in order, while the helpers of both runtimes still hang.
TEST_F(RuntimeEndWindowTest, AHelperThatCannotEndHoldsBackNeitherTheEndNorRetryNorTheHostsEnd) {
  auto fuse = testing::HungFileSystem::mount(root() / "hung");
  if (!fuse) GTEST_SKIP() << fuse.error();
  const auto helper = root() / "helper.pid";
  ASSERT_NO_FATAL_FAILURE(start_display());
  ASSERT_NO_FATAL_FAILURE(
      start_program("grandchild=" + helper.string() + ",helper-opens=" + (*fuse)->file().string() + ",page-calls"));
  auto runtime = serving_runtime();
  ASSERT_TRUE(runtime) << host_output() << log_text();
  const pid_t first_helper = helper_pid(helper);
  ASSERT_TRUE(first_helper > 0 && alive(first_helper)) << read(helper);
  auto shown = wait_for_screen(artifact("runtime-end-hung-shown.png"), runtime_page_shown);
  ASSERT_TRUE(shown && runtime_page_shown(*shown)) << "see " << artifact("runtime-end-hung-shown.png");
  // The page's calls are admitted while it is the runtime's.
  const std::string calls_of_the_dead = " on " + std::to_string(runtime->second);
  ASSERT_TRUE(wait_for_log([&](const std::string& line) {
    return line.starts_with("webview: runtime page call ") && line.ends_with(calls_of_the_dead);
  })) << host_output() << log_text();

  const std::string exited = "Zelk startup: Zelk exited; see " + zelk_log().string();
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(runtime->first, SIGKILL), 0);
  // A hang guard only; the time it took is reported. The line is written once the origin is revoked.
  bool logged = false;
  for (int i = 0; i < 120000 && !logged && !host_->try_wait(); ++i) {
    auto now = lines();
    logged = std::find(now.begin(), now.end(), exited) != now.end();
    if (!logged) std::this_thread::sleep_for(1ms);
  }
  const auto took = std::chrono::steady_clock::now() - killed;
  ASSERT_TRUE(logged) << "the runtime's end was not logged while its helper hung\n" << host_output() << log_text();
  ASSERT_TRUE(wait_until([&] { return (*fuse)->flushes_waiting() > 0; }));
  EXPECT_TRUE(alive(first_helper));

  auto failed = wait_for_screen(artifact("runtime-end-hung-failed.png"), log_dialog_open);
  ASSERT_TRUE(failed && log_dialog_open(*failed)) << "see " << artifact("runtime-end-hung-failed.png");
  ASSERT_TRUE(user_input({"key", "Escape"}));
  auto offered = wait_for_screen(artifact("runtime-end-hung-offered.png"), retry_offered);
  ASSERT_TRUE(offered && retry_offered(*offered)) << "see " << artifact("runtime-end-hung-offered.png");
  auto button = offered->centre_of(kRetryButton);
  ASSERT_TRUE(button);
  ASSERT_TRUE(user_input({"click", std::to_string(button->first), std::to_string(button->second)}));
  auto next = serving_runtime(runtime->second);
  ASSERT_TRUE(next) << host_output() << log_text();
  auto back = wait_for_screen(artifact("runtime-end-hung-retried.png"), runtime_page_shown);
  ASSERT_TRUE(back && runtime_page_shown(*back)) << "see " << artifact("runtime-end-hung-retried.png");
  const pid_t second_helper = helper_pid(helper);
  ASSERT_TRUE(second_helper > 0 && second_helper != first_helper) << read(helper);
  EXPECT_TRUE(alive(first_helper));

  const auto ending = std::chrono::steady_clock::now();
  ASSERT_TRUE(host_->signal(SIGTERM));
  auto status = wait_for_exit();
  const auto end_took = std::chrono::steady_clock::now() - ending;
  ASSERT_TRUE(status) << host_output();
  EXPECT_EQ(status->code, 143) << status->describe() << "\n" << host_output();
  // The host has ended: what it started may still be on its way to the file system.
  EXPECT_TRUE(within_bound([&] { return (*fuse)->flushes_waiting() > 1; }));
  for (pid_t hung : {first_helper, second_helper}) {
    EXPECT_TRUE(alive(hung)) << "the file system let a helper end: nothing was shown";
  }
  // No call of the dead page was admitted after its end.
  const auto all = lines();
  auto end_line = std::find(all.begin(), all.end(), exited);
  ASSERT_NE(end_line, all.end());
  for (auto line = end_line; line != all.end(); ++line) {
    EXPECT_FALSE(line->starts_with("webview: runtime page call ") && line->ends_with(calls_of_the_dead)) << *line;
  }
  std::printf("with helpers that cannot end: the end logged (its origin revoked before) %lld ms after the kill; "
              "SIGTERM ended the host in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(end_took).count()));

  // The file system goes, and the helpers' ends with it.
  fuse->reset();
  for (pid_t hung : {first_helper, second_helper}) {
    EXPECT_TRUE(within_bound([&] { return !alive(hung); })) << hung;
  }
}

// The program runs as a user's does: as another user than root (nobody), in a cgroup delegated
// to it (the directory and its cgroup.procs, cgroup.threads and cgroup.subtree_control are the
// user's), as a desktop session's service manager gives one. A helper of the runtime that runs a
// program its user may not read is non-dumpable: the host may not read its environment, and in a
// session of its own it is no member of the runtime's group either. The runtime's cgroup marks it
// all the same, and it ends with it when the keeper is killed outright.
TEST_F(RuntimeEndWindowTest, ANonDumpableHelperEndsWithTheRuntimesCgroupWhenItsKeeperIsKilled) {
  constexpr uid_t kUser = 65534;
  auto delegated = ProcessCgroup::create();
  if (!delegated) GTEST_SKIP() << "the system delegates no cgroup to this process: " << delegated.error().text();
  for (const char* file : {"", "cgroup.procs", "cgroup.threads", "cgroup.subtree_control"}) {
    const auto path = *file == '\0' ? delegated->path() : delegated->path() / file;
    if (::chown(path.c_str(), kUser, kUser) != 0) {
      GTEST_SKIP() << "cannot hand a cgroup to another user here: " << system_error_text(errno);
    }
  }
  ASSERT_NO_FATAL_FAILURE(start_display());
  const auto helper = root() / "helper.pid";
  auto env = host_env();
  set_environment_variable(env, "ZELK_STANDIN_MODE", "detached-grandchild=" + helper.string() + ",helper-non-dumpable");
  // Everything of the test's the user's, but the X server's log.
  std::error_code ec;
  for (auto entry = std::filesystem::recursive_directory_iterator(root(), ec);
       !ec && entry != std::filesystem::recursive_directory_iterator(); entry.increment(ec)) {
    (void)::lchown(entry->path().c_str(), kUser, kUser);
  }
  (void)::chown(root().c_str(), kUser, kUser);
  // Joins the cgroup, then becomes the user and runs the program.
  auto child = testing::spawn_with_output_in(
      {"/bin/sh", "-c",
       "echo $$ > \"$0/cgroup.procs\" && exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- \"$1\"",
       delegated->path().string(), BRENVO_EXE},
      env, root() / "host.log");
  ASSERT_TRUE(child) << child.error().text();
  host_ = std::move(*child);

  auto runtime = serving_runtime();
  ASSERT_TRUE(runtime) << host_output() << log_text();
  auto shown = wait_for_screen(artifact("runtime-end-non-dumpable-shown.png"), runtime_page_shown);
  ASSERT_TRUE(shown && runtime_page_shown(*shown)) << "see " << artifact("runtime-end-non-dumpable-shown.png");
  ASSERT_TRUE(wait_until([&] { return helper_pid(helper) > 0 || read(helper).starts_with("refused: "); }));
  if (helper_pid(helper) == 0) GTEST_SKIP() << "the system refuses a non-dumpable helper: " << read(helper);
  const pid_t stray = helper_pid(helper);
  ASSERT_TRUE(alive(stray));
  // The runtime's parent: its keeper.
  const pid_t keeper = parent_of(runtime->first);
  ASSERT_GT(keeper, 1);
  ASSERT_NE(keeper, host_->pid());

  ASSERT_EQ(::kill(keeper, SIGKILL), 0);
  ASSERT_TRUE(wait_for_log_line("Zelk startup: Zelk exited; see " + zelk_log().string())) << host_output() << log_text();
  EXPECT_TRUE(wait_until([&] { return !alive(stray); })) << "the non-dumpable helper outlived its keeper";
  if (alive(stray)) ::kill(stray, SIGKILL);
  ASSERT_NO_FATAL_FAILURE(close_and_expect_clean_exit());
  // What the program started ends after it (its web processes): then the cgroup can go.
  for (int i = 0; i < 24000 && delegated->populated(); ++i) std::this_thread::sleep_for(5ms);
}

}  // namespace
}  // namespace brenvo
