#include "features/failsafe/plugin_recovery.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fmt/format.h>
#include <optional>

#include "os/process.hpp"
#include "os/unique_fd.hpp"
#include "platform/runtime/install.hpp"
#include "platform/runtime/state.hpp"
#include "platform/zelk/diagnostics_redaction.hpp"
#include "platform/zelk/process.hpp"
#include "support/desktop_log.hpp"
#include "support/known_secrets.hpp"
#include "support/utf8.hpp"

namespace brenvo {
namespace {

// Of each output stream of the removal, only its start is kept: far more than the 8,192
// characters a failure shows.
constexpr std::size_t kKeptOutput = 65536;
// While the command runs, what it writes past that is let go this often.
constexpr auto kTrimInterval = std::chrono::milliseconds(100);

// A file in memory for one output stream of the removal command. Unlike a pipe, it does not
// break when the host ends, so the command may go on printing until it is done.
std::expected<UniqueFd, IoError> output_file(const char* name) {
  UniqueFd fd(::memfd_create(name, MFD_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(IoError::last());
  return fd;
}

// Frees what the command wrote past the first `keep` bytes: the memory file gets a hole there,
// and the command goes on writing at its own offset. Without hole punching it is simply kept.
void let_go_past(const UniqueFd& fd, off_t keep) {
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0 || info.st_size <= keep) return;
  (void)::fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, keep, info.st_size - keep);
}

struct OutputStart {
  std::string bytes;
  bool more = false;  // the stream went on past them
};

// At most the first `limit` bytes of an output file.
std::expected<OutputStart, IoError> read_start(const UniqueFd& fd, std::size_t limit) {
  OutputStart start;
  start.bytes.resize(limit);
  std::size_t got = 0;
  while (got < limit) {
    ssize_t n = ::pread(fd.get(), start.bytes.data() + got, limit - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  start.bytes.resize(got);
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(IoError::last());
  start.more = static_cast<std::uint64_t>(info.st_size) > got;
  return start;
}

// The text of one stream as a failure may show it: invalid UTF-8 replaced, secrets redacted, and
// when the stream went on past what was read, the last `margin` bytes dropped, since a secret cut
// at the edge is not recognised and its piece lies there.
std::string shown_text(OutputStart start, std::size_t margin) {
  std::string text = diagnostics::redact_child_output(utf8::lossy(start.bytes));
  if (start.more) text.resize(utf8::floor_boundary(text, text.size() > margin ? text.size() - margin : 0));
  return text;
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

  // What is read of each stream: its kept start and, past it, as much as a secret may be long.
  const std::size_t margin = longest_known_secret();
  const std::size_t read_limit = kKeptOutput + margin;

  auto child = spawn_process(options);
  if (!child) return failed(child.error());
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  std::optional<ExitStatus> status;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    status = child->wait_for(std::min(left, std::chrono::milliseconds(kTrimInterval)));
    if (status) break;
    let_go_past(*out_file, static_cast<off_t>(read_limit));
    let_go_past(*err_file, static_cast<off_t>(read_limit));
  }
  if (!status) {
    (void)child->kill();
    (void)child->wait();
    return fail_message(fmt::format("the plugin removal command did not finish within {} seconds and was ended",
                                    std::chrono::duration_cast<std::chrono::seconds>(time_limit).count()));
  }
  if (status->success()) return {};

  auto out_start = read_start(*out_file, read_limit);
  if (!out_start) return failed(out_start.error());
  auto err_start = read_start(*err_file, read_limit);
  if (!err_start) return failed(err_start.error());
  const std::string err_text = shown_text(std::move(*err_start), margin);
  const std::string out_text = shown_text(std::move(*out_start), margin);
  std::string_view err = utf8::trim(err_text);
  std::string_view out = utf8::trim(out_text);
  std::string_view detail = !err.empty() ? err : out;
  if (!detail.empty()) return fail_message(truncate_command_output(std::string(detail)));
  return fail_message(fmt::format("命令退出码 {}", exit_status_text(*status)));
}

}  // namespace brenvo
