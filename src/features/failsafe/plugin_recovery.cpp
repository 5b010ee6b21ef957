#include "features/failsafe/plugin_recovery.hpp"

#include <fmt/format.h>

#include "os/process.hpp"
#include "platform/runtime/install.hpp"
#include "platform/runtime/state.hpp"
#include "platform/zelk/diagnostics_redaction.hpp"
#include "platform/zelk/process.hpp"
#include "support/desktop_log.hpp"
#include "support/utf8.hpp"

namespace brenvo {
namespace {

std::string exit_status_text(const ExitStatus& status) {
  if (status.code) {
    auto code = static_cast<std::uint32_t>(*status.code);
    if (code >= 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
    return fmt::format("exit code: {}", *status.code);
  }
  // A signal has no exit code on Linux; say which signal ended the command.
  return status.describe();
}

}  // namespace

std::string truncate_command_output(std::string text) {
  if (utf8::count_scalars(text) <= 8192) return text;
  return std::string(utf8::take_scalars(text, 8192)) + "…";
}

VoidResult remove_failed_plugin(const shell::AppHandle& app, const PluginLoadFailure& failure,
                                std::chrono::milliseconds time_limit) {
  auto runtime = current_runtime(app.state<RuntimeState>());
  if (!runtime) return fail_message("Zelk runtime is unavailable for plugin recovery.");
  auto node = runtime_relative_path(runtime->root, runtime->manifest.entries.node);
  if (!node) return fail(node.error());
  auto script = runtime_relative_path(runtime->root, runtime->manifest.entries.zelk);
  if (!script) return fail(script.error());

  SpawnOptions options;
  options.argv = {node->string(), script->string(), "plugin", "--profile", "brenvo", "remove", "--",
                  failure.package_name};
  std::vector<std::string> env = current_environment();
  auto home = resolve_zelk_home();
  if (!home) return fail(home.error());
  // The command must work on the very profile the host prepared, whatever the working directory.
  std::error_code ec;
  auto absolute_home = std::filesystem::absolute(*home, ec);
  set_environment_variable(env, "ZELK_HOME", (ec ? *home : absolute_home).string());
  auto path = runtime_path_env(runtime->root / "bin");
  if (!path) return fail(path.error());
  set_environment_variable(env, "PATH", *path);
  options.env = std::move(env);
  options.die_with_host = true;

  auto run = run_captured(std::move(options), time_limit);
  if (!run) return fail(file_error("remove failed Zelk plugin", *node, run.error()));
  if (run->timed_out) {
    return fail_message(fmt::format("the plugin removal command did not finish within {} seconds and was ended",
                                    std::chrono::duration_cast<std::chrono::seconds>(time_limit).count()));
  }
  if (run->status.success()) return {};

  std::string err_text = utf8::lossy(run->err);
  std::string out_text = utf8::lossy(run->out);
  std::string err(utf8::trim(err_text));
  std::string out(utf8::trim(out_text));
  std::string detail = !err.empty() ? err : out;
  if (!detail.empty()) return fail_message(truncate_command_output(diagnostics::redact_child_output(std::move(detail))));
  return fail_message(fmt::format("命令退出码 {}", exit_status_text(run->status)));
}

}  // namespace brenvo
