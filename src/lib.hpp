#pragma once
// The application run: the five state holders, the hooks given to the shell, the command
// dispatcher, and the start of the event loop.

#include <functional>
#include <optional>

#include "app/commands.hpp"
#include "config/status_page_assets.hpp"
#include "shell/shell.hpp"

namespace brenvo {

// What the command bodies need from outside the host.
struct CommandServices {
  UrlOpener open_url = open_with_xdg_open;
};

// Registers ZelkState, RuntimeState, LocalModelsState, ControlBridgeState and FailsafeState, in
// this order; LocalModelsState is built right before it is registered.
void register_state_holders(const shell::AppHandle& app);

// Registers the holders and installs the window-event listener, the dispatcher and the setup hook.
void prepare_app(shell::Builder& builder, CommandServices services = {});

// Closing the window "main" asks the application to exit with code 0; nothing else is acted on.
void handle_window_event(const shell::Window& window, const shell::WindowEvent& event);

// Writes "Brenvo started" to the desktop log and starts the start-up.
std::expected<void, std::string> setup_app(const shell::AppHandle& app);

// Runs `shutdown` on the exit request and again on the exit.
void handle_run_event(const shell::AppHandle& app, const shell::RunEvent& event);

// The page commands. Nothing for any other command name. `startup_locale` answers later: the
// settings file is read off the main thread.
std::optional<shell::Answer> dispatch_command(const shell::AppHandle& app, const shell::Invocation& invocation,
                                              const CommandServices& services);

// The shell's context as the host builds it: the window "main", the app's own pages and the
// command allow-list.
shell::ShellContext app_shell_context(config::StatusPageAssets assets);

// Builds the context on a thread of its own with an 8 MiB stack and waits for it. A failure to
// start that thread is fatal; a failure on it ends the process with exit code 101.
shell::ShellContext build_context_on_large_stack(const std::function<shell::ShellContext()>& build);

// The whole run with a given context builder: prepares the holders and hooks, builds the context
// and the shell, and runs the event loop. Returns the exit code when the loop has ended; the
// caller ends the process with it at once.
int run_with(const std::function<shell::ShellContext()>& make_context, CommandServices services = {});

// The program's run.
int run();

// The whole of the program on the main thread: SIGPIPE ignored, a fatal condition ends it with
// code 101, standard streams flushed at the end. Returns the exit code; the caller ends the
// process with it at once (`_Exit`), since detached threads may still run.
int run_program();

}  // namespace brenvo
