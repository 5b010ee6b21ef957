#include "features/failsafe/plugin_recovery.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "os/process.hpp"
#include "os/unique_fd.hpp"
#include "platform/runtime/install.hpp"
#include "platform/runtime/state.hpp"
#include "platform/zelk/diagnostics_redaction.hpp"
#include "platform/zelk/process.hpp"
#include "support/desktop_log.hpp"
#include "support/utf8.hpp"

namespace brenvo {
namespace {

// A file in memory for one output stream of the removal command. Unlike a pipe, it does not
// break when the host ends, so the command may go on printing until it is done.
std::expected<UniqueFd, IoError> output_file(const char* name) {
  UniqueFd fd(::memfd_create(name, MFD_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(IoError::last());
  return fd;
}

std::expected<std::string, IoError> read_output(const UniqueFd& fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::pread(fd.get(), buffer, sizeof buffer, static_cast<off_t>(text.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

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
  // Not tied to the host's life: a host that ends during the removal must neither kill the
  // command nor break its output while it edits the profile. It finishes on its own; the host
  // does not wait for it.
  auto failed = [&](const IoError& error) { return fail(file_error("remove failed Zelk plugin", *node, error)); };
  auto out_file = output_file("zelk-plugin-remove-stdout");
  if (!out_file) return failed(out_file.error());
  auto err_file = output_file("zelk-plugin-remove-stderr");
  if (!err_file) return failed(err_file.error());
  options.output = OutputMode::AppendFd;
  options.output_fd = out_file->get();
  options.error_fd = err_file->get();
  // Out of the host's process group and session: a terminal's Ctrl-C (or hang-up) aimed at the host
  // must not end the command halfway through its edit.
  options.new_session = true;

  auto child = spawn_process(options);
  if (!child) return failed(child.error());
  auto status = child->wait_for(time_limit);
  if (!status) {
    (void)child->kill();
    (void)child->wait();
    return fail_message(fmt::format("the plugin removal command did not finish within {} seconds and was ended",
                                    std::chrono::duration_cast<std::chrono::seconds>(time_limit).count()));
  }
  if (status->success()) return {};

  auto out_bytes = read_output(*out_file);
  if (!out_bytes) return failed(out_bytes.error());
  auto err_bytes = read_output(*err_file);
  if (!err_bytes) return failed(err_bytes.error());
  std::string err_text = utf8::lossy(*err_bytes);
  std::string out_text = utf8::lossy(*out_bytes);
  std::string err(utf8::trim(err_text));
  std::string out(utf8::trim(out_text));
  std::string detail = !err.empty() ? err : out;
  if (!detail.empty()) return fail_message(truncate_command_output(diagnostics::redact_child_output(std::move(detail))));
  return fail_message(fmt::format("命令退出码 {}", exit_status_text(*status)));
}

}  // namespace brenvo
