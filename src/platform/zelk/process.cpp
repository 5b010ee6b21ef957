#include "platform/zelk/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "os/unique_fd.hpp"
#include "os/kept_child.hpp"
#include "os/random.hpp"
#include "os/process.hpp"
#include "os/process_sweep.hpp"
#include "platform/runtime/install.hpp"
#include "platform/zelk/diagnostics_redaction.hpp"
#include "platform/zelk/state.hpp"
#include "support/atomic_file.hpp"
#include "support/desktop_log.hpp"
#include "support/known_secrets.hpp"
#include "support/loopback_http.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"

namespace brenvo {
namespace {

constexpr std::size_t kStartupOutputLimit = 65536;
constexpr std::string_view kOmittedNotice = "\u2026 earlier startup output omitted\n";
// Read before the tail beyond the longest secret: the line the tail starts in, when it is not longer.
constexpr std::size_t kTailLineMargin = 4096;
constexpr std::size_t kDiagnosticsFileLimit = 32768;
constexpr std::string_view kProfileName = "brenvo";
constexpr std::string_view kLoopbackHost = "127.0.0.1";

std::string describe_read_error(const IoError& error) { return fmt::format("<cannot read file: {}>", error.text()); }

// One profile file for the diagnostics: its text with secrets redacted, cut to 32 KiB.
std::string profile_file_section(const std::filesystem::path& file) {
  auto content = read_regular_file(file, kProfileReadLimit);
  if (!content) {
    if (content.error().code == std::errc::no_such_file_or_directory) return "<not found>";
    return describe_read_error(content.error());
  }
  // By value first, anywhere (the host's own secrets and those of every profile file), then by shape.
  std::string text = redact_known_secrets(utf8::lossy(*content));
  text = file.extension() == ".json" ? diagnostics::redact_json_secrets(text) : diagnostics::redact_yaml_secrets(text);
  if (text.size() <= kDiagnosticsFileLimit) return text;
  std::size_t cut = utf8::floor_boundary(text, kDiagnosticsFileLimit);
  text.resize(cut);
  text += "\n\u2026 file output omitted";
  return text;
}

}  // namespace

Result<std::string> runtime_path_env(const std::filesystem::path& bin_dir) {
  std::vector<std::string> entries{bin_dir.string()};
  if (const char* host_path = std::getenv("PATH")) {
    std::string_view rest(host_path);
    for (;;) {
      std::size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      // An empty entry means the working directory: never hand that on.
      if (!entry.empty()) entries.emplace_back(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::string joined;
  for (const auto& entry : entries) {
    if (entry.find(':') != std::string::npos) {
      return fail_message("construct runtime PATH: path segment contains `:`");
    }
    if (!joined.empty()) joined += ':';
    joined += entry;
  }
  return joined;
}

Result<std::string> read_new_log_output(const std::filesystem::path& log_path, std::uint64_t start_offset) {
  UniqueFd fd(::open(log_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return fail(file_error("read Zelk log", log_path, IoError::last()));
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return fail(file_error("read Zelk log", log_path, IoError::last()));
  if (!S_ISREG(info.st_mode)) {
    return fail(file_error("read Zelk log", log_path, IoError::custom(std::errc::invalid_argument, "not a regular file")));
  }
  auto length = static_cast<std::uint64_t>(info.st_size);
  if (start_offset >= length) return std::string();
  // Only what this launch added is read, never the log's earlier history, and of that only the
  // end: the tail shown, the longest secret that may straddle its start, and a line's worth more.
  const std::uint64_t window = kStartupOutputLimit + longest_known_secret() + kTailLineMargin;
  const bool whole = length - start_offset <= window;
  // Past a whole read, the byte before the window tells whether the window starts a line.
  const std::uint64_t from = whole ? start_offset : length - window - 1;
  std::string bytes(static_cast<std::size_t>(length - from), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(from + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(file_error("read Zelk log", log_path, IoError::last()));
    }
    if (n == 0) break;  // made shorter meanwhile
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  bool starts_a_line = true;
  if (!whole && !bytes.empty()) {
    starts_a_line = bytes.front() == '\n';
    bytes.erase(0, 1);
  }
  // Redacted before the cut, so that no piece of a secret survives at the cut's edge. Line feeds
  // are never added or taken away by the redaction.
  std::string text = diagnostics::redact_child_output(utf8::lossy(bytes));
  if (whole) return tail_startup_output(std::move(text));
  // The window starts inside this launch's output. When it starts inside a line, that line may be
  // the rest of a secret or of a header's credentials whose start was not read: it goes, unless
  // the cut drops it anyway.
  std::size_t cut = text.size() > kStartupOutputLimit ? text.size() - kStartupOutputLimit : 0;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  if (!starts_a_line) {
    std::size_t first_line_end = text.find('\n');
    cut = std::max(cut, first_line_end == std::string::npos ? text.size() : first_line_end + 1);
  }
  return std::string(kOmittedNotice) + text.substr(cut);
}

std::string tail_startup_output(std::string text) {
  if (text.size() <= kStartupOutputLimit) return text;
  std::size_t start = text.size() - kStartupOutputLimit;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return std::string(kOmittedNotice) + text.substr(start);
}

std::string append_profile_diagnostics(std::string text) {
  auto home = resolve_zelk_home();
  if (!home) {
    text += fmt::format("\n\n--- Brenvo profile files ---\n<cannot resolve ZELK_HOME: {}>", home.error().text());
    return text;
  }
  std::error_code ec;
  std::filesystem::path absolute_home = std::filesystem::absolute(*home, ec);
  if (ec) absolute_home = *home;
  std::filesystem::path profile_dir = absolute_home / "profiles" / kProfileName;
  // A start-up that failed before the launch has not read them yet.
  diagnostics::remember_profile_secrets(profile_dir);
  for (std::string_view name : {"dirizi.yml", "dirizi.patch.yml", "package.json"}) {
    std::filesystem::path file = profile_dir / name;
    text += fmt::format("\n\n--- {} ---\n", path_display(file));
    text += profile_file_section(file);
  }
  return text;
}

VoidResult open_zelk_in_main_window(const shell::AppHandle& app, std::string_view url) {
  if (!app.has_window("main")) return fail_message("main window does not exist");
  auto parsed = url::parse(url);
  if (!parsed) return fail_message(fmt::format("parse Zelk URL: {}", parsed.error()));
  auto navigated = app.navigate("main", parsed->href());
  if (!navigated) return fail_message(fmt::format("open Zelk: {}", navigated.error()));
  return {};
}

namespace {

// Ends what a run whose keeper was killed left: the runtime died with its keeper, but its
// helpers did not. What was in the run's cgroup, where it had one, was killed as soon as the host
// learned of it; beyond that (a process that left the cgroup, or a run without one) the members of
// its group that started no later than now, and every process that carries the run's marker
// where the host may read it (see os/process_sweep.hpp); the marker is kept, so that the next
// start and the host's end look for them once more. Under the child lock, so that no run that
// carries the same marker starts meanwhile.
void end_what_a_lost_keeper_left(ZelkState& state) {
  StrayMarks marks;
  if (state.run.started_ticks) {
    // A tick more: a process that started in this tick counts too.
    marks.group = StrayMarks::Group{state.run.group, *state.run.started_ticks, boot_ticks_now() + 1};
  }
  marks.environment_entry = state.run.marker;
  (void)end_stray_processes(marks);
  state.run.strays_ended = true;
  state.stray_marker = state.run.marker;
}

// Under the child lock, with no run in the slot: what runs whose keeper was killed may still
// have left.
void end_strays(ZelkState& state) {
  if (state.stray_marker) (void)end_stray_processes(StrayMarks{std::nullopt, *state.stray_marker});
}

// Takes the child out of the slot and stops it.
void stop_child(ZelkState& state, bool host_ends) {
  auto slot = state.child.lock();
  std::optional<KeptChild> child = std::exchange(*slot, std::nullopt);
  if (child) {
    // Its keeper ends the runtime's group, its cgroup and every process descended from it, and
    // reaps them: nothing the runtime started outlives it. A keeper that was killed, or that the
    // stop had to kill past its bound, may not have done all of that.
    (void)child->stop();
    if (child->keeper_lost() && !state.run.strays_ended) end_what_a_lost_keeper_left(state);
    child.reset();
  }
  state.run = ZelkRun{};
  if (host_ends) end_strays(state);
}

}  // namespace

void mark_shutting_down_and_stop_zelk(const shell::AppHandle& app) {
  ZelkState& state = app.state<ZelkState>();
  {
    auto slot = state.child.lock();
    state.shutting_down.store(true);
  }
  // The windows close with the host: nothing is revoked, and the main thread, which runs this,
  // never waits for the shown runtime's lock.
  stop_child(state, true);
}

void stop_zelk(const shell::AppHandle& app) {
  ZelkState& state = app.state<ZelkState>();
  std::optional<ShownRuntime> shown = std::exchange(*state.shown.lock(), std::nullopt);
  // Before the stop frees its port: from then on anyone may serve there, and the window must
  // neither call nor load that origin. It goes back to the status page until a runtime is ready.
  if (shown) (void)app.revoke_origin(shown->url);
  stop_child(state, false);
}

namespace {

// The root of the runtime's process tree (its keeper, which the runtime's processes are handed to
// when their parent ends) while the runtime runs; nothing once the slot is empty or the runtime
// has ended. Its end is learned without reaping it, and the keeper is reaped only at the stop, so
// the pid stays the keeper's until then.
std::optional<pid_t> running_runtime_tree(ZelkState& state) {
  auto slot = state.child.lock();
  if (!*slot || (*slot)->try_wait()) return std::nullopt;
  return (*slot)->keeper_pid();
}

// The keeper that the runtime needs could not run: the system's part, told in plain words.
DesktopError keeper_failure(const char* step, const IoError& error) {
  const bool refused = error.code == std::errc::permission_denied || error.code == std::errc::operation_not_permitted;
  return DesktopError::system(fmt::format("Zelk cannot start: {} ({}: {})",
                                          refused ? "this system does not let Brenvo run its process keeper from memory"
                                                  : "Brenvo could not run its process keeper",
                                          step, error.text()));
}

// Tests take the reserved port here before the runtime can bind it.
PortReservedHook port_hook;

// Tests learn here that the watch of a run has ended, its end reported or the run stopped by the host.
class WatchEndedHook {
 public:
  void set(std::function<void(std::uint64_t)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  void run(std::uint64_t run) const {
    std::function<void(std::uint64_t)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (hook) hook(run);
  }

 private:
  mutable std::mutex mutex_;
  std::function<void(std::uint64_t)> hook_;
};
WatchEndedHook watch_ended_hook;

// A runtime the window showed has ended without the host's stop: the window goes back to the status
// page and never reaches its origin again (anyone may take its port now), and the end is shown as
// a failed start is, with the runtime's output since its launch.
void report_end_after_ready(const shell::AppHandle& app, std::uint64_t run) {
  ZelkState& state = app.state<ZelkState>();
  auto shown = state.shown.lock();
  // Not shown yet (its launch sees the end itself), or stopped by the host.
  if (!*shown || (*shown)->run != run) return;
  ShownRuntime ended = std::move(**shown);
  shown->reset();
  (void)app.revoke_origin(ended.url);
  std::string message = fmt::format("Zelk exited; see {}", path_display(ended.log_path));
  append_desktop_log(app, "Zelk startup", message);
  auto output = read_new_log_output(ended.log_path, ended.log_start);
  ZelkStatus failed = ZelkStatus::of("failed");
  failed.message = message;
  failed.startup_log = append_profile_diagnostics(output ? std::move(*output) : output.error().text());
  set_status(state, app, std::move(failed));
}

// Watches one run from a thread of its own, which sleeps until the keeper reports the runtime's
// end or is gone itself: nothing wakes it before. It holds the application weakly: it lasts as
// long as the runtime and is no work of the host's that anything waits for.
void watch_runtime(const shell::AppHandle& app, std::uint64_t run, UniqueFd notifier) {
  auto watched = std::make_shared<UniqueFd>(std::move(notifier));
  spawn_detached([weak = app.weak_core(), run, watched] {
    for (;;) {
      pollfd entry{watched->get(), POLLIN, 0};
      while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
      }
      auto core = weak.lock();
      if (!core) return;
      shell::AppHandle app(core);
      ZelkState& state = app.state<ZelkState>();
      {
        auto slot = state.child.lock();
        // Stopped by the host, which deals with its end.
        if (!*slot || state.run.id != run) break;
        // A report that another reader took first leaves nothing to read: wait for the next.
        if (!(*slot)->try_wait()) continue;
        if ((*slot)->keeper_lost() && !state.run.strays_ended) end_what_a_lost_keeper_left(state);
      }
      report_end_after_ready(app, run);
      break;
    }
    watch_ended_hook.run(run);
  });
}

}  // namespace

// Declared only in tests/support/port_hooks.hpp.
namespace testing_hooks {
void on_zelk_port_reserved(std::function<void(std::uint16_t)> hook) { port_hook.set(std::move(hook)); }
// Declared only in tests/support/zelk_watch_hook.hpp.
void on_zelk_watch_ended(std::function<void(std::uint64_t)> hook) { watch_ended_hook.set(std::move(hook)); }
}  // namespace testing_hooks

Result<ReadyOutcome> wait_for_zelk_ready(const shell::AppHandle& app, std::string_view url,
                                         const std::filesystem::path& log_path, const ReadinessOptions& readiness) {
  (void)log_path;  // the child's state query cannot fail here: an unknown child counts as ended
  auto probe = LoopbackProbe::build(readiness.request_timeout);
  if (!probe) return fail(probe.error());
  auto parsed = url::parse(url);
  if (!parsed) return fail_message(fmt::format("parse Zelk URL: {}", parsed.error()));
  const std::uint16_t port = parsed->port.value_or(80);
  ZelkState& state = app.state<ZelkState>();
  std::string target(url);
  auto now = [&] { return readiness.clock ? readiness.clock() : std::chrono::steady_clock::now(); };
  // One deadline for the whole wait: a runtime that accepts and never answers costs a request
  // timeout per attempt, which must not stretch the wait beyond its limit.
  const auto deadline = now() + readiness.limit;
  for (;;) {
    auto tree = running_runtime_tree(state);
    if (!tree) return ReadyOutcome::Exited;
    // Past the end, one more look, no longer than a request or the whole wait may take.
    const bool last = now() >= deadline;
    auto timeout = std::min(readiness.request_timeout, readiness.limit);
    if (!last) timeout = std::min(timeout, std::chrono::ceil<std::chrono::milliseconds>(deadline - now()));
    if (readiness.holds_listener(*tree, port)) {
      // Only the status line counts: neither the rest of the head nor the body is waited for.
      auto status = probe->status(target, timeout);
      if (status && *status >= 200 && *status <= 299) {
        // A runtime that ended meanwhile did not give that answer.
        if (!running_runtime_tree(state)) return ReadyOutcome::Exited;
        return ReadyOutcome::Ready;
      }
    }
    if (last) return ReadyOutcome::TimedOut;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now());
    if (left.count() > 0) std::this_thread::sleep_for(std::min(left, readiness.interval));
  }
}

LaunchResult launch_zelk(const shell::AppHandle& app, const RuntimeInfo& runtime, std::string_view llama_api_key,
                         std::string_view control_url, std::string_view control_token,
                         const ReadinessOptions& readiness) {
  auto failed = [](DesktopError error) { return LaunchResult(std::unexpect, std::move(error)); };

  auto data_dir = app.app_local_data_dir();
  if (!data_dir) return failed(DesktopError::message(fmt::format("resolve app local data directory: {}", data_dir.error())));

  ZelkState& state = app.state<ZelkState>();
  set_status(state, app, ZelkStatus::of("starting"));

  auto port = reserve_loopback_port("reserve Zelk port", "read reserved Zelk port");
  if (!port) return failed(port.error());
  port_hook.run(*port);

  auto node = runtime_relative_path(runtime.root, runtime.manifest.entries.node);
  if (!node) return failed(node.error());
  auto script = runtime_relative_path(runtime.root, runtime.manifest.entries.zelk);
  if (!script) return failed(script.error());

  std::filesystem::path workspace = *data_dir / "launch-workspace";
  std::filesystem::path logs = *data_dir / "logs";
  std::error_code ec;
  std::filesystem::create_directories(workspace, ec);
  if (ec) return failed(file_error("create launch workspace", workspace, ec));
  std::filesystem::create_directories(logs, ec);
  if (ec) return failed(file_error("create log directory", logs, ec));

  std::filesystem::path log_path = logs / "zelk.log";
  std::uint64_t start_offset = 0;
  struct stat log_info{};
  if (::stat(log_path.c_str(), &log_info) == 0) {
    start_offset = static_cast<std::uint64_t>(log_info.st_size);
  } else if (errno != ENOENT) {
    return failed(file_error("inspect Zelk log", log_path, IoError::last()));
  }

  // One append-only descriptor serves as both standard output and standard error of the child;
  // the host's copy is closed on every way out.
  auto opened_log = open_log_for_append(log_path, 0600);
  if (!opened_log) return failed(file_error("open Zelk log", log_path, opened_log.error()));
  UniqueFd log_fd = std::move(*opened_log);

  auto path_value = runtime_path_env(runtime.root / "bin");
  if (!path_value) return failed(path_value.error());
  // The child must see the very profile the host prepared: a relative ZELK_HOME would resolve
  // against the child's own working directory.
  auto zelk_home = resolve_zelk_home();
  if (!zelk_home) return failed(zelk_home.error());
  std::filesystem::path absolute_home = std::filesystem::absolute(*zelk_home, ec);
  if (ec) return failed(file_error("resolve Zelk home", *zelk_home, ec));

  std::string port_text = std::to_string(*port);
  SpawnOptions options;
  const std::string host(kLoopbackHost);
  options.argv = {node->string(), script->string(), "--profile", std::string(kProfileName), "--host", host,
                  "--port",       port_text,        "--trusted-host", host, "--no-open"};
  std::vector<std::string> env = current_environment();
  set_environment_variable(env, "PATH", *path_value);
  set_environment_variable(env, "BRENVO_CONTROL_URL", control_url);
  set_environment_variable(env, "BRENVO_CONTROL_TOKEN", control_token);
  set_environment_variable(env, "BRENVO_LLAMA_API_KEY", llama_api_key);
  // A credential of this run for the runtime's own page in the window, which sends it with what
  // it asks of the integration plugin: another local process or page cannot read it, unlike a
  // cookie, which every port of 127.0.0.1 receives.
  const std::string page_token = make_secret();
  set_environment_variable(env, "BRENVO_PAGE_TOKEN", page_token);
  set_environment_variable(env, "ZELK_HOME", absolute_home.string());
  options.env = std::move(env);
  options.cwd = workspace;
  options.output = OutputMode::AppendFd;
  options.output_fd = log_fd.get();

  // From here on the child may print them; nothing the host shows or writes will carry them.
  remember_secret(std::string(control_token));
  remember_secret(std::string(llama_api_key));
  remember_secret(page_token);
  // Nor the secrets of the profile it reads, wherever it prints them.
  diagnostics::remember_profile_secrets(absolute_home / "profiles" / kProfileName);
  // Through its keeper: the runtime starts tools and helpers of its own, and they end with it
  // whenever it ends, also when the host is killed outright (SIGKILL, a crash, the OOM killer)
  // and cannot stop it. Started under the child lock, after what runs whose keeper was killed
  // left has gone: this run carries the same marker.
  std::uint64_t run = 0;
  std::expected<UniqueFd, IoError> notifier = std::unexpected(IoError::from_errno(EBADF));
  {
    auto slot = state.child.lock();
    // The host is closing: its shutdown has already emptied the slot and will not look again.
    if (state.shutting_down.load()) return failed(DesktopError::message("Brenvo is shutting down"));
    end_strays(state);
    auto spawned = KeptChild::start(options);
    if (!spawned) {
      const KeptChild::StartError& error = spawned.error();
      if (error.keeper_step != nullptr) return failed(keeper_failure(error.keeper_step, error.error));
      return failed(file_error("start Zelk", error.program, error.error));
    }
    // On the start-up road the slot is empty (the start-up stopped the earlier child). A record
    // still there is let go without stopping its process; its keeper ends with the host.
    if (*slot) (*slot)->detach();
    *slot = std::move(*spawned);
    run = ++state.last_run;
    const pid_t pid = (*slot)->pid();
    state.run = ZelkRun{run, pid, process_start_ticks(pid), fmt::format("BRENVO_CONTROL_TOKEN={}", control_token), false};
    notifier = (*slot)->end_notifier();
  }
  if (!notifier) {
    stop_zelk(app);
    return failed(DesktopError::message(fmt::format("watch Zelk: {}", notifier.error().text())));
  }
  watch_runtime(app, run, std::move(*notifier));

  std::string runtime_url = fmt::format("http://{}:{}", kLoopbackHost, *port);
  auto outcome = wait_for_zelk_ready(app, runtime_url, log_path, readiness);
  if (!outcome) {
    stop_zelk(app);
    return failed(outcome.error());
  }
  if (*outcome == ReadyOutcome::Ready) {
    auto shown = state.shown.lock();
    // From here on its end is the watch's to report; one that came before is this launch's.
    bool runs = false;
    {
      auto slot = state.child.lock();
      runs = *slot && state.run.id == run && !(*slot)->try_wait();
    }
    if (runs) {
      ZelkStatus ready = ZelkStatus::of("ready");
      ready.url = runtime_url;
      set_status(state, app, std::move(ready));
      // Before the navigation, which may yet happen after it was given up on: a stop then
      // revokes the origin all the same.
      *shown = ShownRuntime{run, runtime_url, log_path, start_offset, page_token};
      auto opened = open_zelk_in_main_window(app, runtime_url);
      if (!opened) {
        shown.native().unlock();
        stop_zelk(app);
        return failed(opened.error());
      }
      return {};
    }
    outcome = ReadyOutcome::Exited;
  }

  auto output = read_new_log_output(log_path, start_offset);
  if (!output) {
    stop_zelk(app);
    return failed(output.error());
  }
  bool exited = *outcome == ReadyOutcome::Exited;
  std::string message = exited
                            ? fmt::format("Zelk exited before becoming ready; see {}", path_display(log_path))
                            : fmt::format("Zelk did not become ready within 60 seconds; see {}", path_display(log_path));
  LaunchFailure failure{std::move(message), std::move(*output), exited};
  stop_zelk(app);
  return LaunchResult(std::unexpect, std::move(failure));
}

}  // namespace brenvo
