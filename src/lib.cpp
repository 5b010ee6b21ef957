/*
 * Wires the host into the shell. It registers the state holders, installs the window-event,
 * command and run-event hooks, and routes each page command by name. Some commands are answered at
 * once; others are deferred through `AnswerLater`. The shell context is built from the app
 * configuration: the windows created at start, a server for the app's own pages, and an access
 * check against a command allow-list that is built once and shared. `run_with` sets the order:
 * prepare the builder, build the context on a joined large-stack thread, build the application,
 * then run the loop on it.
 */
#include "lib.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <variant>

#include "app/bridge/state.hpp"
#include "app/lifecycle.hpp"
#include "app/startup.hpp"
#include "config/allow_list.hpp"
#include "config/app_config.hpp"
#include "features/failsafe/failsafe.hpp"
#include "features/local_models/state.hpp"
#include "platform/runtime/state.hpp"
#include "platform/zelk/state.hpp"
#include "support/desktop_log.hpp"
#include "support/fatal.hpp"

namespace brenvo {
namespace {

// Stack size for the context-building thread; the fatal message in `build_context_on_large_stack`
// names the same 8 MiB and must change with it.
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// With key `url` and command `open_external_url` this gives "invalid args `url` for command
// `open_external_url`: " followed by the detail.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

// How the JSON reader names a value of the wrong type.
std::string unexpected_value(const json::Json& value) {
  // Signed and unsigned integers share one wording and print in their JSON form; any type not
  // listed falls to "value".
  switch (value.type()) {
    case json::Json::value_t::null: return "null";
    case json::Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::Json::value_t::number_integer:
    case json::Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
    case json::Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case json::Json::value_t::array: return "sequence";
    case json::Json::value_t::object: return "map";
    default: return "value";
  }
}

// A page argument: a JSON string under `key` of the argument object.
std::expected<std::string, std::string> string_argument(const shell::Invocation& invocation, std::string_view key) {
  const auto& command = invocation.command;
  // A bytes payload has no keys, and `std::get<json::Json>` below would throw on it, so it is
  // rejected first.
  if (std::holds_alternative<shell::BytesPayload>(invocation.args)) {
    return std::unexpected(invalid_args(
        key, command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key)));
  }
  const auto& args = std::get<json::Json>(invocation.args);
  // A non-object gets `end()`, so a non-object argument and a missing key both give the
  // missing-key error.
  auto member = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || member == args.end()) {
    return std::unexpected(invalid_args(key, command, fmt::format("command {} missing required key {}", command, key)));
  }
  // `{"url": 5}` gives "invalid type: integer `5`, expected a string".
  if (!member->is_string()) {
    return std::unexpected(
        invalid_args(key, command, fmt::format("invalid type: {}, expected a string", unexpected_value(*member))));
  }
  return member->get<std::string>();
}

std::string status_json(const ZelkStatus& status) { return json::dump_compact(to_json(status)); }

// The compact JSON text answered by commands that return no value.
constexpr std::string_view kNull = "null";

}  // namespace

// Returns nullopt for a name not handled here, an unexpected text on failure, and otherwise JSON
// text or a deferred answer.
std::optional<shell::Answer> dispatch_command(const shell::AppHandle& app, const shell::Invocation& invocation,
                                              const CommandServices& services) {
  const std::string& command = invocation.command;
  if (command == "zelk_status") {
    // `try_state` gives null when no `ZelkState` was registered, which `register_state_holders`
    // does before any command can arrive.
    auto* state = app.try_state<ZelkState>();
    if (state == nullptr) {
      return std::unexpected(fmt::format("state not managed for field `state` on command `{}`", command));
    }
    return status_json(zelk_status(*state));
  }
  // Answered at once on the calling thread, unlike the two deferred commands.
  if (command == "restart_zelk") return status_json(restart_zelk(app));
  if (command == "startup_locale") {
    // The settings file is the user's and the runtime's: the window never waits on what it holds.
    return shell::AnswerLater{[]() -> shell::InvokeResult {
      auto locale = startup_locale();
      // A missing locale is answered as JSON null rather than an error.
      return locale ? json::dump_compact(json::Json(std::string(to_text(*locale)))) : std::string(kNull);
    }};
  }
  if (command == "open_external_url") {
    // The argument error text is passed on unchanged as the command's error.
    auto url = string_argument(invocation, "url");
    if (!url) return std::unexpected(url.error());
    auto opened = open_external_url(app, *url, services.open_url);
    if (!opened) return std::unexpected(opened.error());
    return std::string(kNull);
  }
  if (command == "record_client_error") {
    auto message = string_argument(invocation, "message");
    if (!message) return std::unexpected(message.error());
    record_client_error(app, *message);
    return std::string(kNull);
  }
  if (command == "zelk_page_token") {
    // The shown runtime's lock may be held by a navigation, which waits for the main loop.
    return shell::AnswerLater{[app, page = invocation.page_url]() -> shell::InvokeResult {
      auto token = zelk_page_token(app, page);
      if (!token) return std::unexpected(token.error());
      return json::dump_compact(json::Json(*token));
    }};
  }
  if (command == "recover_failed_plugin") {
    auto status = recover_failed_plugin(app);
    // Only the error's text reaches the page.
    if (!status) return std::unexpected(status.error().text());
    return status_json(*status);
  }
  return std::nullopt;
}

void handle_window_event(const shell::Window& window, const shell::WindowEvent& event) {
  // Only a close request on the window labelled "main" ends the run; other windows and events are
  // ignored.
  if (window.label == "main" && event.kind == shell::WindowEventKind::CloseRequested) window.app.request_exit(0);
}

std::expected<void, std::string> setup_app(const shell::AppHandle& app) {
  append_desktop_log(app, "desktop", "Brenvo started");
  // Setup always reports success; `start_zelk`'s outcome does not affect it.
  start_zelk(app);
  return {};
}

void handle_run_event(const shell::AppHandle& app, const shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEventKind::ExitRequested:
    // `shutdown` is called for both events, so it runs once at the exit request and again at the
    // exit.
    case shell::RunEventKind::Exit: shutdown(app); break;
    case shell::RunEventKind::Ready: break;
  }
}

void register_state_holders(const shell::AppHandle& app) {
  app.manage(std::make_shared<ZelkState>());
  app.manage(std::make_shared<RuntimeState>());
  // Built only now, right before it is registered.
  app.manage(std::make_shared<LocalModelsState>());
  app.manage(std::make_shared<ControlBridgeState>());
  app.manage(std::make_shared<FailsafeState>());
}

void prepare_app(shell::Builder& builder, CommandServices services) {
  register_state_holders(builder.handle());
  builder.on_window_event(handle_window_event);
  // The services are moved into the handler, so every dispatch sees the same URL opener.
  builder.invoke_handler([services = std::move(services)](const shell::AppHandle& app, const shell::Invocation& call) {
    return dispatch_command(app, call, services);
  });
  builder.setup(setup_app);
}

shell::ShellContext app_shell_context(config::StatusPageAssets assets) {
  // Shared and const: the page-serving callback keeps this context alive for as long as the shell
  // holds that callback.
  auto app = std::make_shared<const config::AppContext>(config::app_context(std::move(assets)));
  shell::ShellContext context;
  for (const auto& settings : app->config.windows) {
    // Windows not marked for creation at start are left out of the context.
    if (!settings.create_at_start) continue;
    shell::WindowConfig window;
    window.label = settings.label;
    window.title = settings.title;
    window.width = static_cast<int>(settings.width);
    window.height = static_cast<int>(settings.height);
    if (settings.min_width) window.min_width = static_cast<int>(*settings.min_width);
    if (settings.min_height) window.min_height = static_cast<int>(*settings.min_height);
    window.center = settings.center;
    window.resizable = settings.resizable;
    auto path = config::app_request_path(settings.url);
    // A window URL that is not an app request path starts at "/index.html".
    window.start_path = path ? std::string(*path) : "/index.html";
    context.windows.push_back(std::move(window));
  }
  context.page_api_global = std::string(config::kPageApiGlobal);
  context.app_info = shell::AppInfo{app->config.product_name, app->config.version, app->config.identifier};
  context.icon = shell::WindowIcon{app->window_icon.rgba, static_cast<int>(app->window_icon.width),
                                   static_cast<int>(app->window_icon.height)};
  context.serve_app_request = [app](std::string_view path) {
    auto answer = config::serve_app_request(*app, path);
    shell::AppResponse response;
    response.status = answer.status;
    response.content_type = answer.content_type;
    response.content_security_policy = answer.content_security_policy;
    // The allow-origin header is always added, using whatever value the answer carries.
    response.headers.emplace_back("Access-Control-Allow-Origin", answer.access_control_allow_origin);
    response.body = std::move(answer.body);
    return response;
  };
  auto list = config::build_command_allow_list();
  // Failing to build the allow-list is fatal. The list is then built once and shared read-only by
  // the access check.
  if (!list) fatal(fmt::format("build the command allow-list: {}", list.error()));
  auto allow_list = std::make_shared<const config::CommandAllowList>(std::move(*list));
  context.check_access = [allow_list](const shell::AccessRequest& request) -> std::expected<void, std::string> {
    auto granted = config::check_command_access(
        *allow_list, request.command,
        config::PageCaller{request.window, std::nullopt, request.page_url, request.runtime_url});
    if (!granted) return std::unexpected(std::move(granted.error()));
    return {};
  };
  return context;
}

namespace {

// `build` points at the caller's function, which stays valid because the caller waits in
// `pthread_join`. `result` stays empty unless the build returns.
struct ContextJob {
  const std::function<shell::ShellContext()>* build = nullptr;
  std::optional<shell::ShellContext> result;
};

void* context_thread_main(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  pthread_setname_np(pthread_self(), "app-context");
  // `result` is set only when `build` returns normally; an empty result is what the joining thread
  // reads as failure.
  run_worker_thread([job] { job->result = (*job->build)(); });
  return nullptr;
}

}  // namespace

shell::ShellContext build_context_on_large_stack(const std::function<shell::ShellContext()>& build) {
  // `job` lives on this stack, and the join below keeps it alive for the thread's whole run.
  ContextJob job{&build, std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackBytes);
  pthread_t thread;
  int created = pthread_create(&thread, &attributes, context_thread_main, &job);
  // POSIX allows the attributes to be destroyed once the thread is created; the thread keeps its
  // stack size.
  pthread_attr_destroy(&attributes);
  if (created != 0) fatal(fmt::format("unable to create thread with 8MiB stack: {}", system_error_text(created)));
  // The join guarantees the thread has finished writing `job.result` before it is read.
  pthread_join(thread, nullptr);
  if (!job.result) {
    // The thread has written its own report already.
    std::fprintf(stderr, "building the application context failed\n");
    std::fflush(stderr);
    std::fflush(stdout);
    // `_Exit` runs no destructors or atexit handlers, so both streams are flushed by hand first.
    std::_Exit(101);
  }
  return std::move(*job.result);
}

int run_with(const std::function<shell::ShellContext()>& make_context, CommandServices services) {
  shell::Builder builder;
  prepare_app(builder, std::move(services));
  auto context = build_context_on_large_stack(make_context);
  // The context is consumed by the builder; nothing here uses it afterwards.
  auto application = builder.build(std::move(context));
  if (!application) fatal(fmt::format("failed to build Brenvo: {}", application.error()));
  // Never freed: detached threads reach the shell through their application handles until the
  // process ends.
  shell::Application* running = application->release();
  return running->run(handle_run_event);
}


}  // namespace brenvo
