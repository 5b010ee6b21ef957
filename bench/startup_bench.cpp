// The host's start-up against references doing the same work, in one run, on an X server of its
// own (Xvfb):
// - second start (the runtime installed): host exec -> runtime child exec, and host exec -> the
//   runtime's page painted, against a minimal WebKitGTK program of our own from exec to the paint
//   of the same page served on loopback;
// - first start (nothing installed): host exec -> runtime child exec, against `tar -xzf` of the
//   same archive followed by `sync`;
// - the host's resident set when idle after a first and after a second start, against the
//   minimal program's.
//
//   brenvo_startup_bench --host BRENVO --minimal MINIMAL_WEBVIEW [--rounds N] [--dir SCRATCH]
//
// With BRENVO_BENCH_TRACE set, every change of the screen is listed as it is seen.
//
// "Painted" is read off the screen: it is grabbed every 10 ms and hashed; a page counts as
// painted at the first grab that already shows the frame the screen then keeps (no change for
// 2 s). Both programs are timed the same way, from just before their exec. The runtime child's
// exec is seen by polling the host's descendants (the runtime is its keeper's child) every
// millisecond. A first start is timed against tar without the screen being grabbed until its
// runtime runs.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "measure.hpp"
#include "os/process.hpp"
#include "platform/runtime/embedded_runtime.hpp"
#include "support/json.hpp"
#include "support/loopback_page.hpp"
#include "support/processes.hpp"

// Last: Xlib's macros (None, Status, Bool) would clash with the host's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What a failed run must not leave behind: the children still running and the scratch
// directory.
std::vector<brenvo::Child*> running;
fs::path scratch_dir;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "startup bench: %s\n", message.c_str());
  for (brenvo::Child* child : running) {
    child->signal(SIGTERM);
    if (!child->wait_for(10s)) child->kill();
  }
  running.clear();
  if (!scratch_dir.empty()) fs::remove_all(scratch_dir);
  std::exit(1);
}

// Registers a child for `die` while it lives.
struct Running {
  explicit Running(brenvo::Child& child) : child_(&child) { running.push_back(child_); }
  ~Running() { std::erase(running, child_); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  brenvo::Child* child_;
};

double ms_since(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// A series of times or sizes, printed with its median and spread.
struct Figures {
  brenvo::bench::Series series;
  std::string unit;
  void add(double value) { series.values.push_back(value); }
  double median() const { return series.median(); }
  void print() const {
    if (series.values.empty()) return;
    std::printf("  %-46s median %8.1f %s   (%.1f .. %.1f, %zu runs)\n", series.name.c_str(), series.median(),
                unit.c_str(), series.min(), series.max(), series.values.size());
  }
};

// ----- the X server and its screen -----

constexpr int kScrollbarStrip = 32;

struct XScreen {
  std::optional<brenvo::Child> server;
  std::string name;
  Display* display = nullptr;

  void start(const fs::path& log) {
    auto child = brenvo::testing::spawn_with_output_in(
        {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, std::nullopt, log);
    if (!child) die("cannot start Xvfb: " + child.error().text());
    server = std::move(*child);
    running.push_back(&*server);
    for (auto deadline = Clock::now() + 60s; Clock::now() < deadline && name.empty();) {
      std::ifstream in(log);
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) name = ":" + line;
      }
      if (name.empty()) std::this_thread::sleep_for(20ms);
    }
    if (name.empty()) die("Xvfb gave no display");
    display = XOpenDisplay(name.c_str());
    if (display == nullptr) die("cannot open " + name);
  }
  void stop() {
    if (image != nullptr) {
      XShmDetach(display, &segment);
      XDestroyImage(image);
      ::shmdt(segment.shmaddr);
      image = nullptr;
    }
    if (display != nullptr) XCloseDisplay(display);
    display = nullptr;
    if (!server) return;
    std::erase(running, &*server);
    if (server->signal(SIGTERM)) (void)server->wait_for(10s);
    server.reset();
  }

  // A hash of what the whole screen shows. The grab goes through shared memory, so that taking
  // one every 10 ms costs the server one copy and no transfer over its socket.
  std::uint64_t hash() {
    if (image == nullptr) attach_image();
    if (!XShmGetImage(display, DefaultRootWindow(display), image, 0, 0, AllPlanes)) die("cannot grab the screen");
    // The right-hand strip is left out: the web view's overlay scrollbar fades out there for
    // seconds after a page has painted, in both programs alike.
    std::uint64_t h = 1469598103934665603ull;
    const std::size_t row_words = static_cast<std::size_t>(image->width - kScrollbarStrip) * 4 / 8;
    for (int y = 0; y < image->height; ++y) {
      const auto* words = reinterpret_cast<const std::uint64_t*>(image->data + static_cast<std::size_t>(y) * image->bytes_per_line);
      for (std::size_t i = 0; i < row_words; ++i) h = (h ^ words[i]) * 1099511628211ull;
    }
    return h;
  }

  XImage* image = nullptr;
  XShmSegmentInfo segment{};

  void attach_image() {
    int screen = DefaultScreen(display);
    image = XShmCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                            ZPixmap, nullptr, &segment, static_cast<unsigned>(DisplayWidth(display, screen)),
                            static_cast<unsigned>(DisplayHeight(display, screen)));
    if (image == nullptr) die("no shared-memory images on the X server");
    segment.shmid = ::shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
    if (segment.shmid < 0) die("cannot make a shared-memory segment");
    segment.shmaddr = image->data = static_cast<char*>(::shmat(segment.shmid, nullptr, 0));
    segment.readOnly = False;
    if (!XShmAttach(display, &segment)) die("cannot attach the shared-memory segment");
    XSync(display, False);
    // Gone once both sides have let go of it.
    ::shmctl(segment.shmid, IPC_RMID, nullptr);
  }
};

// ----- the programs -----

std::vector<std::string> program_env(const fs::path& home, const std::string& display) {
  auto env = brenvo::current_environment();
  for (const char* name : {"WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "ZELK_STANDIN_MODE"}) {
    brenvo::remove_environment_variable(env, name);
  }
  for (const char* dir : {"home", "data", "cache", "config", "runtime", "zelk"}) fs::create_directories(home / dir);
  fs::permissions(home / "runtime", fs::perms::owner_all);
  brenvo::set_environment_variable(env, "DISPLAY", display);
  brenvo::set_environment_variable(env, "HOME", (home / "home").string());
  brenvo::set_environment_variable(env, "XDG_DATA_HOME", (home / "data").string());
  brenvo::set_environment_variable(env, "XDG_CACHE_HOME", (home / "cache").string());
  brenvo::set_environment_variable(env, "XDG_CONFIG_HOME", (home / "config").string());
  brenvo::set_environment_variable(env, "XDG_RUNTIME_DIR", (home / "runtime").string());
  brenvo::set_environment_variable(env, "ZELK_HOME", (home / "zelk").string());
  brenvo::set_environment_variable(env, "NO_AT_BRIDGE", "1");
  brenvo::set_environment_variable(env, "GDK_BACKEND", "x11");
  // What the host sets for itself; the reference renders the same way.
  brenvo::set_environment_variable(env, "WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  return env;
}

// The pids of the children of `pid`, from every thread's list.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;) out.push_back(child);
  }
  return out;
}

// The children of `pid` and theirs, and so on: the runtime is the child of the host's keeper.
std::vector<pid_t> descendants_of(pid_t pid) {
  std::vector<pid_t> out = children_of(pid);
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (pid_t grandchild : children_of(out[i])) out.push_back(grandchild);
  }
  return out;
}

std::string exe_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec).string();
}

// Resident set in kB, from /proc/<pid>/status.
long rss_kb(pid_t pid) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

struct Run {
  std::optional<double> runtime_exec_ms;  // host exec -> runtime child exec
  std::optional<double> painted_ms;       // exec -> the frame the screen keeps
  long idle_rss_kb = 0;                   // the program alone
  long idle_tree_rss_kb = 0;              // with its webview processes (not the runtime)
};

// Starts `argv`, follows the screen until it keeps one frame for 2 s (and, when `runtime_suffix`
// is given, until a child whose executable ends with it has been seen), takes the resident sets,
// then ends it.
Run time_program(XScreen& screen, std::vector<std::string> argv, std::vector<std::string> env, const fs::path& log,
                 const std::string& runtime_suffix, bool screen_before_runtime = true) {
  const std::uint64_t empty = screen.hash();
  Run run;
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const Clock::time_point start = Clock::now();
  auto child = brenvo::spawn_process(
      brenvo::SpawnOptions{std::move(argv), std::move(env), std::nullopt, brenvo::OutputMode::AppendFd, fd});
  ::close(fd);
  if (!child) die("cannot start a program: " + child.error().text());
  Running registered(*child);
  const pid_t pid = child->pid();

  std::uint64_t last_hash = empty;
  Clock::time_point last_change = start;
  Clock::time_point next_grab = start;
  const Clock::time_point bound = start + 120s;
  while (Clock::now() < bound) {
    if (child->try_wait()) die("a program ended by itself; see " + log.string());
    if (!runtime_suffix.empty() && !run.runtime_exec_ms) {
      for (pid_t c : descendants_of(pid)) {
        if (exe_of(c).ends_with(runtime_suffix)) {
          run.runtime_exec_ms = ms_since(start, Clock::now());
          break;
        }
      }
    }
    Clock::time_point now = Clock::now();
    const bool grabbing = screen_before_runtime || run.runtime_exec_ms;
    if (grabbing && now >= next_grab) {
      std::uint64_t h = screen.hash();
      Clock::time_point grabbed = Clock::now();
      if (h != last_hash) {
        last_hash = h;
        last_change = grabbed;
        if (std::getenv("BRENVO_BENCH_TRACE") != nullptr) {
          std::fprintf(stderr, "  %s: screen changed at %.0f ms\n", log.filename().c_str(), ms_since(start, grabbed));
        }
      }
      next_grab = std::max(next_grab + 10ms, grabbed);
      bool settled = last_hash != empty && grabbed - last_change >= 2s;
      if (settled && (runtime_suffix.empty() || run.runtime_exec_ms)) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  if (Clock::now() >= bound) die("the screen did not settle; see " + log.string());
  run.painted_ms = ms_since(start, last_change);

  if (std::getenv("BRENVO_BENCH_TRACE") != nullptr) {
    for (pid_t c : descendants_of(pid)) std::fprintf(stderr, "  %s: descendant %s\n", log.filename().c_str(), exe_of(c).c_str());
  }
  run.idle_rss_kb = rss_kb(pid);
  run.idle_tree_rss_kb = run.idle_rss_kb;
  for (pid_t c : children_of(pid)) {
    if (!runtime_suffix.empty() && exe_of(c).ends_with(runtime_suffix)) continue;
    run.idle_tree_rss_kb += rss_kb(c);
  }
  // The host ends in order on SIGTERM; so does the reference.
  child->signal(SIGTERM);
  if (!child->wait_for(30s)) {
    child->kill();
    child->wait();
  }
  return run;
}

// A GET of "/" on a loopback port; the body.
std::string fetch(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("cannot reach the runtime");
  std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[8192];
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  auto body = reply.find("\r\n\r\n");
  if (body == std::string::npos) die("the runtime's page has no body");
  return reply.substr(body + 4);
}

// Serves `page` to every request on a loopback port of its own; the port.
int serve(const std::string& page) {
  auto listener = brenvo::testing::listen_on_loopback("page server");
  std::thread([listener, page] {
    for (;;) {
      int peer = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      (void)brenvo::testing::read_request_head(peer);
      brenvo::testing::send_reply(peer, brenvo::testing::http_reply("200 OK", "text/html; charset=utf-8", page));
      ::close(peer);
    }
  }).detach();
  return listener.port;
}

void run_reference(const std::vector<std::string>& argv) {
  brenvo::SpawnOptions options;
  options.argv = argv;
  options.output = brenvo::OutputMode::Inherit;
  auto child = brenvo::spawn_process(options);
  if (!child || !child->wait().success()) die("a reference command failed");
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::string host;
  std::string minimal;
  fs::path scratch = fs::temp_directory_path() / ("brenvo-startup-bench-" + std::to_string(::getpid()));
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (key == "--host") host = argv[i + 1];
    else if (key == "--minimal") minimal = argv[i + 1];
    else if (key == "--dir") scratch = fs::path(argv[i + 1]) / ("brenvo-startup-bench-" + std::to_string(::getpid()));
    else die("unknown option " + key);
  }
  if (host.empty() || minimal.empty()) die("--host and --minimal are required");
  ::signal(SIGPIPE, SIG_IGN);
  fs::create_directories(scratch);
  scratch_dir = scratch;
  const fs::path archive_file = scratch / "runtime.tar.gz";
  {
    auto archive = brenvo::embedded_runtime().archive;
    std::ofstream out(archive_file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
  }
  XScreen screen;
  screen.start(scratch / "xvfb.log");
  std::printf("display %s, %d rounds, scratch %s\n", screen.name.c_str(), rounds, scratch.c_str());

  // The second start's home, installed once; and the runtime's page, served to the reference.
  const fs::path warm = scratch / "warm";
  const std::string runtime_exe = "/bin/node";
  (void)time_program(screen, {host}, program_env(warm, screen.name), scratch / "host-warm.log", runtime_exe);
  std::string page;
  {
    // One more start to read the page the runtime serves, as the window shows it.
    auto env = program_env(warm, screen.name);
    brenvo::set_environment_variable(env, "ZELK_STANDIN_MODE", "record=" + (scratch / "record.json").string());
    auto child = brenvo::testing::spawn_with_output_in({host}, env, scratch / "host-page.log");
    if (!child) die("cannot start the host");
    Running registered(*child);
    int port = 0;
    for (auto deadline = Clock::now() + 60s; Clock::now() < deadline && port == 0; std::this_thread::sleep_for(50ms)) {
      std::ifstream in(scratch / "record.json");
      std::string text((std::istreambuf_iterator<char>(in)), {});
      if (!brenvo::json::Json::accept(text)) continue;
      auto args = brenvo::json::Json::parse(text)["argv"];
      for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--port") port = std::atoi(args[i + 1].get<std::string>().c_str());
      }
    }
    if (port == 0) die("the runtime did not record its port");
    for (auto deadline = Clock::now() + 60s; Clock::now() < deadline && page.empty(); std::this_thread::sleep_for(50ms)) {
      int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      bool up = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(probe);
      if (up) page = fetch(port);
    }
    child->signal(SIGTERM);
    child->wait();
  }
  const int page_port = serve(page);
  const std::string page_url = "http://127.0.0.1:" + std::to_string(page_port) + "/";

  Figures second_exec{{"second start: host exec -> runtime exec", {}}, "ms"};
  Figures second_paint{{"second start: host exec -> page painted", {}}, "ms"};
  Figures minimal_paint{{"minimal WebKitGTK: exec -> page painted", {}}, "ms"};
  Figures first_exec{{"first start: host exec -> runtime exec", {}}, "ms"};
  Figures tar_sync{{"tar -xzf + sync of the archive", {}}, "ms"};
  Figures rss_second{{"idle RSS, host after a second start", {}}, "MB"};
  Figures rss_first{{"idle RSS, host after a first start", {}}, "MB"};
  Figures rss_minimal{{"idle RSS, minimal WebKitGTK", {}}, "MB"};
  Figures tree_second{{"idle RSS with webview processes, second start", {}}, "MB"};
  Figures tree_first{{"idle RSS with webview processes, first start", {}}, "MB"};
  Figures tree_minimal{{"idle RSS with webview processes, minimal", {}}, "MB"};

  for (int round = 0; round < rounds; ++round) {
    std::vector<std::function<void()>> runs{
        [&] {
          ::sync();
          Run r = time_program(screen, {host}, program_env(warm, screen.name), scratch / "host-second.log", runtime_exe);
          second_exec.add(r.runtime_exec_ms.value_or(0));
          second_paint.add(*r.painted_ms);
          rss_second.add(r.idle_rss_kb / 1024.0);
          tree_second.add(r.idle_tree_rss_kb / 1024.0);
        },
        [&] {
          ::sync();
          Run r = time_program(screen, {minimal, page_url}, program_env(scratch / "minimal", screen.name),
                               scratch / "minimal.log", "");
          minimal_paint.add(*r.painted_ms);
          rss_minimal.add(r.idle_rss_kb / 1024.0);
          tree_minimal.add(r.idle_tree_rss_kb / 1024.0);
        },
        [&] {
          const fs::path fresh = scratch / ("first-" + std::to_string(round));
          ::sync();
          // The screen is left alone until the runtime runs: this start is timed against tar.
          Run r = time_program(screen, {host}, program_env(fresh, screen.name), scratch / "host-first.log", runtime_exe,
                               false);
          first_exec.add(r.runtime_exec_ms.value_or(0));
          rss_first.add(r.idle_rss_kb / 1024.0);
          tree_first.add(r.idle_tree_rss_kb / 1024.0);
          fs::remove_all(fresh);
        },
        [&] {
          const fs::path untar = scratch / ("tar-" + std::to_string(round));
          fs::create_directories(untar);
          tar_sync.add(1e3 * brenvo::bench::seconds_of([&] {
            run_reference({"/usr/bin/tar", "-xzf", archive_file.string(), "-C", untar.string()});
            ::sync();
          }));
          fs::remove_all(untar);
        },
    };
    // Each round in another order, so that none always runs after the same other.
    std::rotate(runs.begin(), runs.begin() + round % static_cast<int>(runs.size()), runs.end());
    for (auto& run : runs) run();
    std::printf("round %d done\n", round + 1);
    std::fflush(stdout);
  }
  screen.stop();
  fs::remove_all(scratch);

  std::printf("\nstart-up (medians, min .. max):\n");
  for (const Figures* s : {&second_exec, &second_paint, &minimal_paint, &first_exec, &tar_sync}) s->print();
  std::printf("\nidle resident set:\n");
  for (const Figures* s : {&rss_second, &rss_first, &rss_minimal, &tree_second, &tree_first, &tree_minimal}) s->print();
  std::printf("\ngoals:\n");
  std::printf("  second start, page painted / minimal program:   %.2f  (goal <= 1.10)\n",
              second_paint.median() / minimal_paint.median());
  std::printf("  first start, runtime exec / (tar -xzf + sync):  %.2f  (goal <= 1.00)\n",
              first_exec.median() / tar_sync.median());
  std::printf("  idle RSS after a second start / minimal:        %.2f  (goal <= 1.10)\n",
              rss_second.median() / rss_minimal.median());
  std::printf("  idle RSS after a first start / minimal:         %.2f  (goal <= 1.10)\n",
              rss_first.median() / rss_minimal.median());
  return 0;
}
