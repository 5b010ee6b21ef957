#include "app/startup.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <variant>

#include <fmt/format.h>

#include "app/bridge/control_bridge.hpp"
#include "features/failsafe/failsafe.hpp"
#include "features/failsafe/plugin_load_failure.hpp"
#include "features/failsafe/plugin_recovery.hpp"
#include "features/local_models/state.hpp"
#include "platform/runtime/install.hpp"
#include "platform/zelk/process.hpp"
#include "platform/zelk/profile.hpp"
#include "support/desktop_log.hpp"
#include "support/fatal.hpp"

namespace brenvo {
namespace {

ZelkStatus failed_status(std::string message) {
  ZelkStatus status = ZelkStatus::of("failed");
  status.message = std::move(message);
  return status;
}

// The failure step of a start-up: one log line, then the status "failed" in one of its shapes.
void report_startup_failure(const shell::AppHandle& app, const LaunchError& error) {
  const auto* launch = std::get_if<LaunchFailure>(&error);
  std::string text = launch ? launch->message : std::get<DesktopError>(error).text();
  append_desktop_log(app, "Zelk startup", text);
  auto& zelk = app.state<ZelkState>();
  ZelkStatus status = failed_status(text);
  if (launch && launch->exited) {
    if (auto failure = parse_plugin_load_failure(launch->startup_output)) {
      bool offered = true;
      {
        auto record = app.state<FailsafeState>().record.lock();
        // One of the host's own bundles that fails again after a reinstall made for it: another
        // reinstall would not help, so the failure goes with its start-up log instead.
        const auto& reinstalled = record->reinstalled_for;
        offered = std::find(reinstalled.begin(), reinstalled.end(), failure->package_name) == reinstalled.end();
        if (offered && !record->recovering) record->pending = *failure;
      }
      if (offered) {
        status.recovery = std::move(*failure);
        set_status(zelk, app, std::move(status));
        return;
      }
    }
  }
  // The profile has no part in a failure of the system itself: its files would only mislead.
  const bool system = !launch && std::get<DesktopError>(error).is<DesktopError::System>();
  status.startup_log = system ? text : append_profile_diagnostics(launch ? launch->startup_output : text);
  set_status(zelk, app, std::move(status));
}

std::atomic<RuntimeArchiveSource> runtime_archive_source{nullptr};

// Runs `step` under a lifecycle lock: an exception other than a fatal condition (memory running
// out, say) becomes its failure, so that it cannot leave the lock broken.
template <class Result, class Step>
Result failing_on_exception(Step step, auto make_failure) {
  try {
    return step();
  } catch (const FatalError&) {
    throw;
  } catch (const std::exception& error) {
    return make_failure(error.what());
  }
}

}  // namespace

void set_runtime_archive_source(RuntimeArchiveSource source) { runtime_archive_source.store(source); }

void start_zelk(const shell::AppHandle& app) {
  set_status(app.state<ZelkState>(), app, ZelkStatus::of("preparing"));
  spawn_detached([app] { startup_thread_main(app); });
}

void startup_thread_main(const shell::AppHandle& app) {
  auto lifecycle = app.state<ZelkState>().startup_lifecycle.lock();
  run_startup(app);
}

void run_startup(const shell::AppHandle& app, InstallMode install) {
  clear_failsafe(app.state<FailsafeState>());
  const std::string api_key = app.state<LocalModelsState>().api_key();
  stop_zelk(app);

  auto start = [&]() -> std::expected<void, LaunchError> {
    auto fail_with = [](DesktopError error) { return std::unexpected(LaunchError(std::move(error))); };
    // Resolves the data directory ("resolve app local data directory: {}"), installs or reuses the
    // runtime and records it in RuntimeState.
    RuntimeArchiveSource source = runtime_archive_source.load();
    if (source == nullptr) return fail_with(DesktopError::message("no runtime archive is built into this program"));
    const std::atomic<bool>& shutting_down = app.state<ZelkState>().shutting_down;
    // A start-up (or a reinstalling recovery) that reaches this point during the exit would
    // remove an intact runtime and unpack it anew, only to be cut short with the process.
    if (shutting_down.load()) return fail_with(DesktopError::message("Brenvo is shutting down"));
    auto runtime = ensure_runtime_installed(app, source(), {}, install);
    if (!runtime) return fail_with(runtime.error());
    if (auto profile = install_profile(*runtime); !profile) return fail_with(profile.error());
    // Shutdown takes the bridge handle out once; a bridge started after it would never stop.
    auto bridge = start_control_bridge(app, {}, &shutting_down);
    if (!bridge) return fail_with(bridge.error());
    return launch_zelk(app, *runtime, api_key, bridge->url, bridge->token);
  };
  auto outcome = failing_on_exception<std::expected<void, LaunchError>>(start, [](const char* what) {
    return std::unexpected(LaunchError(DesktopError::message(what)));
  });
  if (!outcome) report_startup_failure(app, outcome.error());
}

Result<ZelkStatus> recover_failed_plugin(const shell::AppHandle& app, const std::function<void()>& accepted) {
  PluginLoadFailure failure;
  std::uint64_t recovery = 0;
  StoredStatus stored;
  {
    auto record = app.state<FailsafeState>().record.lock();
    if (record->recovering) return fail_message("插件恢复已在进行中。");
    if (!record->pending) return fail_message("没有可恢复的插件启动失败。");
    failure = *record->pending;
    record->recovering = true;
    recovery = ++record->last_recovery;
    record->active_recovery = recovery;
    ZelkStatus status = ZelkStatus::of("recovering");
    status.message = is_managed_profile_bundle(failure.package_name)
                         ? fmt::format("正在重新安装运行环境以修复插件 {}…", failure.package_name)
                         : fmt::format("正在移除插件 {}…", failure.package_name);
    // Stored before the failsafe lock goes: a start-up that runs next clears the failsafe and
    // stores its own status after this one, so "recovering" cannot outlast the recovery that
    // start-up made stale (its thread then sets no status).
    stored = store_status(app.state<ZelkState>(), std::move(status));
  }
  if (accepted) accepted();
  ZelkStatus status = emit_stored_status(app.state<ZelkState>(), app, std::move(stored));
  spawn_detached([app, failure, recovery] { plugin_recovery_thread_main(app, failure, recovery); });
  return status;
}

void plugin_recovery_thread_main(const shell::AppHandle& app, PluginLoadFailure failure, std::uint64_t recovery) {
  auto lifecycle = app.state<ZelkState>().startup_lifecycle.lock();
  {
    // A start-up that got the lifecycle lock first has cleared the failsafe; this recovery then
    // no longer stands for the user's decision about the current failure and removes nothing.
    auto record = app.state<FailsafeState>().record.lock();
    if (record->active_recovery != recovery) return;
  }
  if (is_managed_profile_bundle(failure.package_name)) {
    // Removing it would not last: the profile step puts it back at the next start-up.
    append_desktop_log(app, "plugin failsafe",
                       fmt::format("reinstalling the runtime after startup load failure of {}", failure.package_name));
    app.state<FailsafeState>().record.lock()->reinstalled_for.push_back(failure.package_name);
    clear_failsafe(app.state<FailsafeState>());
    run_startup(app, InstallMode::Reinstall);
    return;
  }
  auto removed = failing_on_exception<VoidResult>([&] { return remove_failed_plugin(app, failure); },
                                                 [](const char* what) { return VoidResult(fail_message(what)); });
  if (removed) {
    append_desktop_log(app, "plugin failsafe", fmt::format("removed {} after startup load failure", failure.package_name));
    clear_failsafe(app.state<FailsafeState>());
    run_startup(app);
    return;
  }
  std::string text = fmt::format("无法移除插件 {}：{}", failure.package_name, removed.error().text());
  append_desktop_log(app, "plugin failsafe", text);
  {
    auto record = app.state<FailsafeState>().record.lock();
    record->recovering = false;
    record->active_recovery = 0;
    record->pending = failure;
  }
  ZelkStatus status = failed_status(text);
  status.recovery = std::move(failure);
  set_status(app.state<ZelkState>(), app, std::move(status));
}

}  // namespace brenvo
