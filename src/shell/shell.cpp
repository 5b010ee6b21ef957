/*
 * Records each hook in the builder at most once, treating a second installation as fatal, and
 * hands the collected state holders, hooks and context to the linked backend's build_application.
 */
#include "shell/shell.hpp"

#include "support/fatal.hpp"

namespace brenvo::shell {

Builder& Builder::on_window_event(WindowEventHandler handler) {
  // The test is whether a function is already stored, so installing an empty function leaves the
  // slot open for a later one.
  if (hooks_.window_event) fatal("a window-event listener is already installed");
  hooks_.window_event = std::move(handler);
  return *this;
}

Builder& Builder::invoke_handler(CommandDispatcher dispatcher) {
  if (hooks_.dispatcher) fatal("a command dispatcher is already installed");
  hooks_.dispatcher = std::move(dispatcher);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  if (hooks_.setup) fatal("a setup hook is already installed");
  hooks_.setup = std::move(hook);
  return *this;
}

std::expected<std::unique_ptr<Application>, std::string> Builder::build(ShellContext context) {
  return build_application(app_, std::move(hooks_), std::move(context));
}

}  // namespace brenvo::shell
