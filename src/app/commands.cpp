/*
 * Carries out the commands that pages invoke: launching xdg-open for an http or https link, giving
 * the runtime page's token only to a page of the same origin as the shown runtime, restarting the
 * runtime, reading the saved start-up language, and logging redacted and shortened client errors.
 * Refused external links are written to the desktop log before the refusal goes back to the
 * dispatcher.
 */
#include "app/commands.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "app/startup.hpp"
#include "config/allow_list_origin.hpp"
#include "os/process.hpp"
#include "support/atomic_file.hpp"
#include "support/desktop_log.hpp"
#include "support/known_secrets.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"

namespace brenvo {

namespace {

// The first executable named `program` in the directories of PATH.
std::expected<std::string, IoError> find_on_path(std::string_view program) {
  // An unset PATH is treated as an empty list, so the search finds nothing and answers ENOENT.
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // When no colon is left, `dirs` becomes empty and this entry is the last one: "/usr/bin:/bin"
    // gives "/usr/bin", then "/bin", then the loop ends.
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;  // an empty entry would mean the working directory
    std::string candidate = fmt::format("{}/{}", dir, program);
    // The first executable match wins, so an earlier PATH directory shadows a later one with the
    // same program.
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::unexpected(IoError::from_errno(ENOENT));
}

}  // namespace

std::expected<void, IoError> open_with_xdg_open(const std::string& url) {
  auto program = find_on_path("xdg-open");
  if (!program) return std::unexpected(program.error());
  auto child = spawn_process(SpawnOptions{{*program, url}, std::nullopt, std::nullopt, OutputMode::Inherit, -1});
  if (!child) return std::unexpected(child.error());
  // The child is not waited for here; the command answers as soon as the process has started.
  child->detach_reaper();
  return {};
}

std::expected<std::string, std::string> zelk_page_token(const shell::AppHandle& app, std::string_view page_url) {
  auto page = config::parse_page_origin(page_url);
  auto shown = app.state<ZelkState>().shown.lock();
  // The shown runtime stays locked while both origins are parsed and compared, so a navigation
  // cannot swap it between the check and the returned token.
  auto runtime = *shown ? config::parse_page_origin((*shown)->url) : std::nullopt;
  // Refused when either URL fails to parse as an origin, when no runtime is shown, or when the two
  // origins differ.
  if (!page || !runtime || !(*page == *runtime)) {
    return std::unexpected(std::string("the page token is only for the page of the runtime that the window shows"));
  }
  return (*shown)->page_token;
}

ZelkStatus restart_zelk(const shell::AppHandle& app) {
  start_zelk(app);
  return zelk_status(app.state<ZelkState>());
}

std::optional<StartupLocale> startup_locale() {
  auto home = resolve_zelk_home();
  if (!home) return std::nullopt;
  return read_startup_locale(*home / "settings.yaml");
}

std::expected<void, std::string> open_external_url(const shell::AppHandle& app, std::string_view url,
                                                   const UrlOpener& opener) {
  auto refuse = [&](std::string text) -> std::expected<void, std::string> {
    append_desktop_log(app, "external link", text);
    return std::unexpected(std::move(text));
  };
  auto parsed = url::parse(url);
  if (!parsed) return refuse(fmt::format("invalid external URL: {}", parsed.error()));
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return refuse("only HTTP and HTTPS links can be opened externally");
  }
  // The normalised form goes to the opener, never the text the page passed.
  auto opened = opener(parsed->href());
  if (!opened) return refuse(fmt::format("open external URL: {}", opened.error().text()));
  return {};
}

void record_client_error(const shell::AppHandle& app, std::string_view message) {
  // Redacted before the cut, so that no piece of a secret survives at the cut's edge.
  std::string redacted = redact_known_secrets(std::string(message));
  append_desktop_log(app, "webview", utf8::take_scalars(redacted, kClientErrorLimit));
}

}  // namespace brenvo
