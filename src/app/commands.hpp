#pragma once
// The bodies of the commands that pages invoke (`recover_failed_plugin` lives with the plugin
// recovery). The dispatcher in lib.cpp reads their arguments and answers the page.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/startup_locale.hpp"
#include "platform/zelk/state.hpp"
#include "shell/app.hpp"
#include "support/error.hpp"

namespace brenvo {

// Starts the system's URL handler with one normalised address, without waiting for it.
using UrlOpener = std::function<std::expected<void, IoError>(const std::string& url)>;

// The desktop's opener: "xdg-open" found on PATH, with the address as its one argument (no
// shell), inheriting the host's environment, working directory and standard streams; reaped in
// the background.
std::expected<void, IoError> open_with_xdg_open(const std::string& url);

// Starts a new start-up and answers the status right after.
ZelkStatus restart_zelk(const shell::AppHandle& app);

// The language saved in "settings.yaml" in the Zelk home; nothing when none is saved or the file
// cannot be read, whatever the reason.
std::optional<StartupLocale> startup_locale();

// Opens an http or https address with the system's URL handler. Every failure is written to the
// desktop log under "external link" before it is answered.
std::expected<void, std::string> open_external_url(const shell::AppHandle& app, std::string_view url,
                                                   const UrlOpener& opener);

// The credential of the runtime's page ("BRENVO_PAGE_TOKEN" in the runtime's environment) for the
// page of the runtime that the window shows, which sends it with its requests to the integration
// plugin; refused to a page of any other origin, and while the window shows no runtime. It waits
// for the lock of the shown runtime, which a navigation holds: never call it on the main thread.
std::expected<std::string, std::string> zelk_page_token(const shell::AppHandle& app, std::string_view page_url);

// The longest message that reaches the desktop log, in Unicode scalar values.
inline constexpr std::size_t kClientErrorLimit = 8192;

// Logs the first 8192 characters of a page's error report under "webview".
void record_client_error(const shell::AppHandle& app, std::string_view message);

}  // namespace brenvo
