#include "features/local_models/llama.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "features/local_models/installation.hpp"
#include "features/local_models/llama_lease.hpp"
#include "features/local_models/snapshot.hpp"
#include "features/local_models/state.hpp"
#include "os/pidfd.hpp"
#include "os/process.hpp"
#include "os/process_table.hpp"
#include "os/unique_fd.hpp"
#include "platform/runtime/install.hpp"
#include "platform/runtime/state.hpp"
#include "support/atomic_file.hpp"
#include "support/desktop_log.hpp"
#include "support/fatal.hpp"
#include "support/loopback_http.hpp"

namespace brenvo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLoopbackHost = "127.0.0.1";
// "/props" carries the model's chat template besides its settings; far less than this.
constexpr std::size_t kPropsBodyLimit = 4 * 1024 * 1024;
constexpr mode_t kLogMode = 0600;
// The watch of a running server wakes at its end, and looks anyway after this long.
constexpr auto kWatchRound = std::chrono::minutes(1);
constexpr auto kWatchPoll = std::chrono::milliseconds(100);
// How long a stop waits for the server it killed to end, as the runtime's keeper waits for what
// it killed.
constexpr auto kServerEndBound = std::chrono::milliseconds(2000);

std::atomic<std::uint64_t> last_start_id{0};

// Tests take the reserved port here before the server can bind it.
PortReservedHook port_hook;

// Stores the status, lets go of its lock, then tells the pages (a failed send is ignored).
void publish_status(const shell::AppHandle& app, LocalModelsState& state, const LlamaStatus& status) {
  *state.current_status.lock() = status;
  (void)app.emit("llama-status", json::dump_compact(to_event_json(status)));
}

LlamaStatus status_of(std::string state, const ModelDefinition& model) {
  LlamaStatus status;
  status.state = std::move(state);
  status.model_id = model.id;
  status.model_alias = model.alias;
  status.model_label = model.label;
  return status;
}

// Every failure after the ownership step: the status "failed" with the error's text, naming the
// model when the catalog knows it. The server and the lease are left as they are.
DesktopError fail_start(const shell::AppHandle& app, LocalModelsState& state, std::string_view model_id,
                        DesktopError error) {
  LlamaStatus failed;
  if (auto model = find_model(model_id)) failed = status_of("failed", *model);
  failed.state = "failed";
  failed.message = error.text();
  publish_status(app, state, failed);
  return error;
}

// Kills a server and waits for its end, within a bound: one that cannot end at once (its model
// on a file system that does not answer, say) is left to a waiter of its own, which reaps it
// whenever it ends, so that no stop, start or end of the host waits on it.
void end_server(Child& child) {
  (void)child.kill();
  if (!child.wait_for(kServerEndBound)) child.detach_reaper();
}

// A child whose lease could not be completed: it goes, and so does its lease when asked.
void abandon(const shell::AppHandle& app, Child& child, bool remove_lease) {
  end_server(child);
  if (remove_lease) remove_llama_lease(app);
}

// The server in the slot while it runs; nothing once the slot is empty or its server has ended.
// Its end is learned without reaping it: until it is stopped, its pid names it (or its zombie) and
// never a process that got the pid afterwards, so the listener check below cannot hit another.
std::optional<pid_t> running_llama_pid(LocalModelsState& state) {
  auto slot = state.llama_child.lock();
  if (!slot->has_value() || (*slot)->process.try_wait()) return std::nullopt;
  return (*slot)->process.pid();
}

// The context size in the answer to one "/props" probe, when it is a success that reports one.
std::optional<std::uint64_t> probe_context_window(LoopbackProbe& probe, const std::string& url,
                                                  const std::vector<std::string>& headers) {
  auto answer = probe.get(url, headers, kPropsBodyLimit);
  if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
  auto props = read_props(answer->body);
  return props ? props_context_window(*props) : std::nullopt;
}

// Probes "/props" until the server reports its context size (ready: that size), the child ends
// or the budget is spent (not ready: nothing), or the host shuts down (an error). The port was
// free when it was reserved, but anyone may bind it before the server does: the key goes only
// to a listener that the child's own process tree holds, and a server that ended after it
// answered is not ready. Once the budget is spent the server gets one more look, so that a host
// paused past it (a suspended laptop, a debugger) does not fail a server that came up meanwhile.
Result<std::optional<std::uint64_t>> wait_for_llama_ready(LocalModelsState& state, LoopbackProbe& probe,
                                                          const std::string& endpoint, std::uint16_t port) {
  const LlamaTimings& timings = state.llama_timings();
  const std::vector<std::string> headers{"Authorization: Bearer " + state.api_key()};
  const std::string url = endpoint + "/props";
  auto now = [&] { return timings.clock ? timings.clock() : Clock::now(); };
  const auto deadline = now() + timings.readiness_budget;
  for (;;) {
    auto pid = running_llama_pid(state);
    if (!pid) return std::nullopt;
    if (state.shutting_down.load()) return fail(llama_shutdown_error());
    const bool last = now() >= deadline;
    if (holds_loopback_listener(*pid, port)) {
      if (auto context = probe_context_window(probe, url, headers)) {
        if (!running_llama_pid(state)) return std::nullopt;
        return context;
      }
    }
    if (last) return std::nullopt;
    std::this_thread::sleep_for(timings.readiness_interval);
  }
}

// Removes the lease when this host owns llama-server (only the owner may touch it).
void remove_lease_if_owner(const shell::AppHandle& app, LocalModelsState& state) {
  bool owner = state.lease_lock.lock()->has_value();
  if (owner) remove_llama_lease(app);
}

// "退出码 {}" or "信号 {}".
std::string exit_text(const ExitStatus& status) {
  if (status.code) return fmt::format("退出码 {}", *status.code);
  if (status.signal) return fmt::format("信号 {}", *status.signal);
  return "状态未知";
}

// A server that ended without being stopped: out of the slot, its lease removed, the status
// "failed" with how it ended. A start or stop under way is waited out first: it deals with an end
// it meets itself, and a server it replaced or stopped is not in the slot any more.
void report_unexpected_end(const shell::AppHandle& app, LocalModelsState& state, std::uint64_t start_id) {
  auto lifecycle = state.llama_lifecycle.lock();
  std::optional<LlamaChild> ended;
  {
    auto slot = state.llama_child.lock();
    if (!slot->has_value() || (*slot)->start_id != start_id) return;
    ended = std::move(*slot);
    slot->reset();
  }
  ExitStatus exit = ended->process.wait();  // ended already: reaped now
  remove_lease_if_owner(app, state);
  LlamaStatus failed;
  failed.state = "failed";
  failed.model_id = ended->model_id;
  failed.model_alias = ended->model_alias;
  failed.model_label = ended->model_label;
  failed.message = fmt::format("llama-server 已意外退出（{}）；日志：{}", exit_text(exit), path_display(ended->log_path));
  publish_status(app, state, failed);
}

// Watches the server of one start, from a thread of its own, for as long as it stays in the slot:
// a crash, the OOM killer or a user's kill must not leave it shown "ready" and unreaped. The
// thread ends when the server has ended, reported or not.
void watch_llama_child(const shell::AppHandle& app, std::uint64_t start_id, UniqueFd pidfd) {
  auto watched = std::make_shared<UniqueFd>(std::move(pidfd));
  spawn_detached([app, start_id, watched] {
    auto& state = app.state<LocalModelsState>();
    for (;;) {
      // Without a pidfd (none left, or a sandbox refuses them) the slot is looked at now and then.
      bool ended = watched->get() >= 0 && pidfd_wait_until(watched->get(), Clock::now() + kWatchRound);
      if (!ended) std::this_thread::sleep_for(kWatchPoll);
      {
        auto slot = state.llama_child.lock();
        // Taken out: whoever did so stopped it and deals with its end.
        if (!slot->has_value() || (*slot)->start_id != start_id) return;
        if (!(*slot)->process.try_wait()) continue;
      }
      report_unexpected_end(app, state, start_id);
      return;
    }
  });
}

// The steps after the ownership: everything that, failing, marks the status "failed".
Result<LlamaStatus> start_llama(const shell::AppHandle& app, LocalModelsState& state, std::string_view model_id,
                                const LocalInferenceRuntime& inference) {
  auto catalog = load_catalog();
  if (!catalog) return fail(catalog.error());
  HardwareAssessment assessment = detect_hardware(*catalog);
  std::optional<std::uint64_t> context_window;
  if (auto profile = assessment.tier_models.find(std::string(model_id)); profile != assessment.tier_models.end()) {
    context_window = profile->second.context_window;
  }
  auto model = find_model_in(*catalog, model_id);
  if (!model) return fail(model.error());
  auto zelk_home = resolve_zelk_home();
  if (!zelk_home) return fail(zelk_home.error());
  if (!is_model_installed(*zelk_home, *model)) return fail_message(fmt::format("模型 {} 尚未完整安装", model->label));

  LlamaStatus current = llama_status(app);
  bool running = false;
  {
    auto slot = state.llama_child.lock();
    running = slot->has_value() && !(*slot)->process.try_wait();
  }
  if (running && current.model_id == model->id && (current.state == "ready" || current.state == "starting")) {
    return current;
  }

  std::optional<RuntimeInfo> runtime = current_runtime(app.state<RuntimeState>());
  if (!runtime) return fail_message("内置 runtime 尚未就绪");
  auto executable = runtime_relative_path(runtime->root, inference.entry);
  if (!executable) return fail(executable.error());
  auto main_file = main_model_file(model->files);
  if (!main_file) return fail_message("model catalog has no main model file");
  std::filesystem::path model_path = model_dir(*zelk_home, model->id) / main_file->file_name;
  auto port = reserve_llama_port();
  if (!port) return fail(port.error());
  port_hook.run(*port);
  auto data_dir = app.app_local_data_dir();
  if (!data_dir) return fail_message(fmt::format("resolve app local data directory: {}", data_dir.error()));
  std::filesystem::path log_dir = *data_dir / "logs";
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  if (ec) return fail(file_error("create log directory", log_dir, ec));
  auto probe = LoopbackProbe::build(state.llama_timings().probe_timeout);
  if (!probe) return fail(probe.error());

  // The server this start replaces names its endpoint in the status, which the control bridge
  // hands the runtime: told first, since its port is anyone's once it is stopped.
  const bool replacing = current.endpoint.has_value();
  if (replacing) publish_status(app, state, status_of("starting", *model));
  stop_llama_child(app);

  // One file holds the current server's output only; both its streams share the descriptor.
  std::filesystem::path log_path = log_dir / "llama-server.log";
  auto opened_log = open_log_for_rewrite(log_path, kLogMode);
  if (!opened_log) return fail(file_error("open llama-server log", log_path, opened_log.error()));
  UniqueFd log_fd = std::move(*opened_log);

  SpawnOptions options;
  options.argv = llama_server_arguments(model_path.string(), model->alias, *port, context_window);
  options.argv.insert(options.argv.begin(), executable->string());
  // The key reaches the server through its environment only, never its command line.
  std::vector<std::string> env = current_environment();
  set_environment_variable(env, "LLAMA_API_KEY", state.api_key());
  options.env = std::move(env);
  options.output = OutputMode::AppendFd;
  options.output_fd = log_fd.get();
  // A host that dies without its shutdown must not leave the server holding the model and the key.
  options.die_with_host = true;
  // Nothing would stop a server started after shutdown's stop.
  if (state.shutting_down.load()) return fail(llama_shutdown_error());
  auto spawned = spawn_process(options);
  log_fd.reset();
  if (!spawned) return fail(file_error("start llama-server", *executable, spawned.error()));
  Child child = std::move(*spawned);

  LlamaLease lease{1,
                   state.owner_id(),
                   static_cast<std::uint32_t>(::getpid()),
                   static_cast<std::uint32_t>(child.pid()),
                   0,
                   canonical_executable(*executable),
                   model->id,
                   unix_seconds_now()};
  if (auto written = write_llama_lease(app, lease); !written) {
    abandon(app, child, false);
    return fail(written.error());
  }
  auto confirmed = confirm_llama_process(child, *executable, state.shutting_down);
  if (!confirmed) {
    abandon(app, child, true);
    return fail(confirmed.error());
  }
  lease.process_started_at_unix = confirmed->started_at_unix;
  if (auto written = write_llama_lease(app, lease); !written) {
    abandon(app, child, true);
    return fail(written.error());
  }
  const std::uint64_t start_id = ++last_start_id;
  UniqueFd watched;
  {
    auto slot = state.llama_child.lock();
    *slot = LlamaChild{std::move(child), start_id, model->id, model->alias, model->label, log_path};
    if ((*slot)->process.pidfd() >= 0) watched.reset(::fcntl((*slot)->process.pidfd(), F_DUPFD_CLOEXEC, 0));
  }
  watch_llama_child(app, start_id, std::move(watched));

  if (!replacing) publish_status(app, state, status_of("starting", *model));
  std::string endpoint = fmt::format("http://{}:{}", kLoopbackHost, *port);
  auto outcome = wait_for_llama_ready(state, *probe, endpoint, *port);
  if (!outcome) return fail(outcome.error());
  if (*outcome) {
    LlamaStatus ready = status_of("ready", *model);
    ready.endpoint = endpoint;
    ready.context_window = **outcome;
    publish_status(app, state, ready);
    return ready;
  }
  stop_llama_child(app);
  LlamaStatus failed = status_of("failed", *model);
  failed.message = fmt::format("llama-server 未能在 60 秒内启动；日志：{}", path_display(log_path));
  publish_status(app, state, failed);
  return failed;
}

}  // namespace

// Declared only in tests/support/port_hooks.hpp.
namespace testing_hooks {
void on_llama_port_reserved(std::function<void(std::uint16_t)> hook) { port_hook.set(std::move(hook)); }
}  // namespace testing_hooks

Result<LlamaStatus> ensure_llama(const shell::AppHandle& app, std::string_view model_id) {
  auto inference = require_local_inference(app);
  if (!inference) return fail(inference.error());
  auto& state = app.state<LocalModelsState>();
  auto lifecycle = state.llama_lifecycle.lock();
  // After shutdown's stop no server may start again: nothing would stop it.
  if (state.shutting_down.load()) return fail(llama_shutdown_error());
  if (auto owned = acquire_llama_ownership(app, state.llama_timings().ownership_wait); !owned) {
    return fail(owned.error());
  }
  auto started = start_llama(app, state, model_id, *inference);
  if (!started) return fail(fail_start(app, state, model_id, std::move(started.error())));
  return started;
}

LlamaStatus llama_status(const shell::AppHandle& app) {
  return *app.state<LocalModelsState>().current_status.lock();
}

void stop_llama(const shell::AppHandle& app) {
  auto& state = app.state<LocalModelsState>();
  auto lifecycle = state.llama_lifecycle.lock();
  // Told before the server goes: once it has, its port is anyone's, and nothing may be handed
  // its endpoint any more.
  publish_status(app, state, LlamaStatus{});
  stop_llama_child(app);
  release_llama_ownership(app);
}

void stop_llama_child(const shell::AppHandle& app) {
  auto& state = app.state<LocalModelsState>();
  {
    // All under the slot's lock: the server's watch sees it running or out of the slot, so a
    // stop is never taken for an unexpected end.
    auto slot = state.llama_child.lock();
    if (slot->has_value()) {
      end_server((*slot)->process);
      slot->reset();
    }
  }
  remove_lease_if_owner(app, state);
}

Result<std::uint16_t> reserve_llama_port() {
  return reserve_loopback_port("reserve llama-server port", "read llama-server port");
}

std::optional<ModelFile> main_model_file(const std::vector<ModelFile>& files) {
  for (const auto& file : files) {
    if (file.role == "model") return file;
  }
  return std::nullopt;
}

std::optional<json::Json> read_props(std::string_view body) {
  auto props = json::parse_lenient(body);
  if (!props) return std::nullopt;
  return std::move(*props);
}

std::optional<std::uint64_t> props_context_window(const json::Json& props) {
  if (!props.is_object()) return std::nullopt;
  auto settings = props.find("default_generation_settings");
  if (settings == props.end() || !settings->is_object()) return std::nullopt;
  auto context = settings->find("n_ctx");
  if (context == settings->end() || !context->is_number_unsigned()) return std::nullopt;
  return context->get<std::uint64_t>();
}

std::vector<std::string> llama_server_arguments(const std::string& model_path, const std::string& alias,
                                                std::uint16_t port, std::optional<std::uint64_t> context_window) {
  std::vector<std::string> args{"-m",     model_path, "--alias",    alias, "--host", kLoopbackHost,
                                "--port", std::to_string(port), "--parallel", "1"};
  if (context_window) {
    args.push_back("--ctx-size");
    args.push_back(std::to_string(*context_window));
  }
  args.push_back("--fit");
  args.push_back("on");
  return args;
}

}  // namespace brenvo
