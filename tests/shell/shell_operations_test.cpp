// The shell's own page operations through the headless shell and the host's allow-list: every
// admitted operation answers (or says this shell does not support it), refused pages reach none,
// the host's dispatcher sees none, and events reach only admitted handlers of the page that made
// them.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "config/app_config.hpp"
#include "config/permissions.hpp"
#include "lib.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/answers.hpp"
#include "shell/operations.hpp"
#include "support/sandbox.hpp"

namespace brenvo {
namespace {

using json::Json;
using namespace std::chrono_literals;
using Delivery = shell::headless::HeadlessApp::Delivery;

// Every call and listen in the fixture defaults to this page in the window "main", the one caller
// the allow-list is expected to admit; the tests vary only the page or window to reach a refused
// caller.
constexpr std::string_view kAppPage = "brenvo://localhost/index.html";

// Wraps the text as the unexpected side of InvokeResult, so an expected failure compares equal to
// the whole result invoke returns and not only to its message.
shell::InvokeResult error(std::string text) { return std::unexpected(std::move(text)); }
// The exact refusal the allow-list gives, with the command named in it; the tests compare whole
// results, so this wording has to match the shell's character for character.
shell::InvokeResult refused(std::string_view command) {
  return error(fmt::format("Command {} not allowed by ACL", command));
}

// The host's shell (its context and allow-list) on the headless backend, with a dispatcher that
// counts what reaches it.
class ShellOperationsTest : public testing::Sandbox {
 protected:
  // HOME and XDG_DATA_HOME are pointed into the sandbox before the application is built, so
  // directory resolution lands under root()/data, which supported_answers expects for
  // plugin:path|resolve_directory.
  void SetUp() override {
    Sandbox::SetUp();
    set_env("HOME", (root() / "home").string());
    set_env("XDG_DATA_HOME", (root() / "data").string());
    shell::Hooks hooks;
    // Counts each command that reaches the host's dispatcher and answers "null"; the tests read
    // dispatched_ to prove that shell operations never get this far and that a host command such
    // as zelk_status does.
    hooks.dispatcher = [this](const shell::AppHandle&, const shell::Invocation&) -> std::optional<shell::InvokeResult> {
      ++dispatched_;
      return shell::InvokeResult("null");
    };
    // The application is built from the host's own shell context over the embedded status page
    // assets; if building fails the error text is shown and the test stops before a loop thread is
    // started.
    auto built = shell::build_application(handle_, std::move(hooks), app_shell_context(config::embedded_status_page_assets()));
    ASSERT_TRUE(built) << built.error();
    application_ = std::move(*built);
    // The run loop gets its own thread; wait_for_app then waits up to 60 seconds for the headless
    // app, and every later call goes through that app, so a missing app stops the test here.
    loop_ = std::thread([this] { application_->run(nullptr); });
    app_ = shell::headless::wait_for_app(60s);
    ASSERT_TRUE(app_);
  }
  void TearDown() override {
    // Asking for exit is what ends run on the loop thread, so it must come before the join;
    // joinable is checked because SetUp may have stopped before the thread was made. The sandbox
    // is torn down only after the loop has ended.
    handle_.request_exit(0);
    if (loop_.joinable()) loop_.join();
    Sandbox::TearDown();
  }

  // Invokes the command as the given window and page would; args default to an empty object, so a
  // call with no arguments still sends a JSON object.
  shell::InvokeResult call(std::string_view command, Json args = Json::object(), std::string_view page = kAppPage,
                           std::string_view window = "main") {
    return app_->invoke(window, page, command, std::move(args));
  }
  // Subscribes a page's handler to an event; on success the answer is the handler number echoed
  // back, as in "7" for handler 7.
  shell::InvokeResult listen(std::string_view event, std::uint64_t handler, std::string_view page = kAppPage) {
    return call("plugin:event|listen", Json{{"event", event}, {"handler", handler}}, page);
  }

  // Outlives the application and is used from the test thread to emit events, navigate windows and
  // request exit.
  shell::AppHandle handle_;
  std::unique_ptr<shell::Application> application_;
  std::thread loop_;
  std::shared_ptr<shell::headless::HeadlessApp> app_;
  // Atomic because the increments happen inside the running application while the test thread
  // reads the count.
  std::atomic<int> dispatched_{0};
};

// One operation's arguments and the exact result it must give, success or error.
struct Expected {
  Json args;
  shell::InvokeResult answer;
};

// The single monitor the headless shell reports: 1920 by 1080 at the origin with scale factor 1.0;
// the same text is expected from current, primary and monitor_from_point, and inside a one-element
// list from available_monitors.
constexpr std::string_view kMonitor =
    R"({"name":"headless","position":{"x":0,"y":0},"scaleFactor":1.0,"size":{"height":1080,"width":1920},)"
    R"("workArea":{"position":{"x":0,"y":0},"size":{"height":1080,"width":1920}}})";

// What each operation this shell implements answers for the status page in the window "main"
// (1280 x 820, titled "Brenvo", as the host configures it).
std::map<std::string, Expected> supported_answers(const std::string& data_dir) {
  const std::string monitor(kMonitor);
  const std::string origin = R"({"x":0,"y":0})";
  const std::string size = R"({"height":820,"width":1280})";
  // Keys must be exactly the operations marked supported_in_shell. Worked values: resolve of "/a",
  // "b", "../c" goes /a, /a/b, /a/c; normalize of "a/./b/../c/" drops ".", cancels "b" with ".."
  // and loses the trailing slash, giving "a/c"; x 1919.5 still lies on the 1920-wide monitor.
  return {
      {"plugin:path|resolve_directory", {Json{{"directory", "appLocalData"}, {"path", "logs"}},
                                         shell::InvokeResult(Json(data_dir + "/com.brenvo.app/logs").dump())}},
      {"plugin:path|resolve", {Json{{"paths", {"/a", "b", "../c"}}}, shell::InvokeResult(R"("/a/c")")}},
      {"plugin:path|normalize", {Json{{"path", "a/./b/../c/"}}, shell::InvokeResult(R"("a/c")")}},
      {"plugin:path|join", {Json{{"paths", {"a", "b"}}}, shell::InvokeResult(R"("a/b")")}},
      {"plugin:path|dirname", {Json{{"path", "/a/b.txt"}}, shell::InvokeResult(R"("/a")")}},
      {"plugin:path|extname", {Json{{"path", "/a/b.txt"}}, shell::InvokeResult(R"("txt")")}},
      {"plugin:path|basename", {Json{{"path", "/a/b.txt"}, {"ext", ".txt"}}, shell::InvokeResult(R"("b")")}},
      {"plugin:path|is_absolute", {Json{{"path", "/a"}}, shell::InvokeResult("true")}},
      {"plugin:event|listen", {Json{{"event", "probe"}, {"handler", 7}}, shell::InvokeResult("7")}},
      {"plugin:event|unlisten", {Json{{"event", "probe"}, {"handler", 7}}, shell::InvokeResult("null")}},
      {"plugin:event|emit", {Json{{"event", "probe"}, {"payload", {{"a", 1}}}}, shell::InvokeResult("null")}},
      {"plugin:event|emit_to", {Json{{"target", "main"}, {"event", "probe"}}, shell::InvokeResult("null")}},
      {"plugin:window|get_all_windows", {Json::object(), shell::InvokeResult(R"(["main"])")}},
      {"plugin:window|scale_factor", {Json::object(), shell::InvokeResult("1.0")}},
      {"plugin:window|inner_position", {Json::object(), shell::InvokeResult(origin)}},
      {"plugin:window|outer_position", {Json{{"label", "main"}}, shell::InvokeResult(origin)}},
      {"plugin:window|inner_size", {Json::object(), shell::InvokeResult(size)}},
      {"plugin:window|outer_size", {Json::object(), shell::InvokeResult(size)}},
      {"plugin:window|is_fullscreen", {Json::object(), shell::InvokeResult("false")}},
      {"plugin:window|is_minimized", {Json::object(), shell::InvokeResult("false")}},
      {"plugin:window|is_maximized", {Json::object(), shell::InvokeResult("false")}},
      {"plugin:window|is_focused", {Json::object(), shell::InvokeResult("true")}},
      {"plugin:window|is_decorated", {Json::object(), shell::InvokeResult("true")}},
      {"plugin:window|is_resizable", {Json::object(), shell::InvokeResult("true")}},
      {"plugin:window|is_maximizable", {Json::object(), shell::InvokeResult("true")}},
      {"plugin:window|is_minimizable", {Json::object(), shell::InvokeResult("true")}},
      {"plugin:window|is_closable", {Json::object(), shell::InvokeResult("true")}},
      {"plugin:window|is_visible", {Json::object(), shell::InvokeResult("true")}},
      {"plugin:window|is_enabled", {Json::object(), shell::InvokeResult("true")}},
      {"plugin:window|title", {Json::object(), shell::InvokeResult(R"("Brenvo")")}},
      {"plugin:window|current_monitor", {Json::object(), shell::InvokeResult(monitor)}},
      {"plugin:window|primary_monitor", {Json::object(), shell::InvokeResult(monitor)}},
      {"plugin:window|monitor_from_point", {Json{{"x", 1919.5}, {"y", 0}}, shell::InvokeResult(monitor)}},
      {"plugin:window|available_monitors", {Json::object(), shell::InvokeResult("[" + monitor + "]")}},
      {"plugin:window|cursor_position", {Json::object(), shell::InvokeResult(origin)}},
      {"plugin:window|theme", {Json::object(), shell::InvokeResult(R"("light")")}},
      {"plugin:window|is_always_on_top", {Json::object(), shell::InvokeResult("false")}},
      {"plugin:window|internal_toggle_maximize", {Json::object(), shell::InvokeResult("null")}},
      {"plugin:webview|get_all_webviews", {Json::object(), shell::InvokeResult(R"([{"label":"main","windowLabel":"main"}])")}},
      {"plugin:webview|webview_position", {Json::object(), shell::InvokeResult(origin)}},
      {"plugin:webview|webview_size", {Json{{"label", "main"}}, shell::InvokeResult(size)}},
      {"plugin:app|version", {Json::object(), shell::InvokeResult(Json(config::make_app_config().version).dump())}},
      {"plugin:app|name", {Json::object(), shell::InvokeResult(R"("Brenvo")")}},
      {"plugin:app|shell_version", {Json::object(), shell::InvokeResult(R"("headless")")}},
      {"plugin:app|identifier", {Json::object(), shell::InvokeResult(R"("com.brenvo.app")")}},
      {"plugin:app|bundle_type", {Json::object(), shell::InvokeResult("null")}},
      {"plugin:app|supports_multiple_windows", {Json::object(), shell::InvokeResult("false")}},
  };
}

TEST_F(ShellOperationsTest, EveryAdmittedOperationAnswersAndRefusedPagesReachNone) {
  // The data directory must be the one SetUp put in XDG_DATA_HOME, or the expected
  // resolve_directory path differs.
  auto answers = supported_answers((root() / "data").string());
  std::set<std::string> supported;
  for (const auto& op : config::shell_operations()) {
    if (op.supported_in_shell) supported.insert(std::string(op.command));
  }
  std::set<std::string> answered;
  for (const auto& [command, expected] : answers) answered.insert(command);
  // Checks both ways: an operation implemented without an expected answer, or an answer for
  // something not implemented, fails here before any call is made.
  ASSERT_EQ(answered, supported) << "every operation the shell implements has its expected answer here";

  // Refused callers first, with the arguments that would work: nothing may come of them.
  struct Caller {
    std::string window;
    std::string page;
  };
  // A foreign origin, two loopback pages the host never navigated to, an empty page, and the
  // status page in a window other than "main"; each must be refused whatever the operation.
  const Caller refused_callers[] = {
      {"main", "https://example.com/"},
      {"main", "http://127.0.0.1:4000/"},  // a loopback page that the host did not navigate to
      {"main", "http://localhost:4000/"},
      {"main", ""},
      {"other", std::string(kAppPage)},
  };
  for (const auto& op : config::shell_operations()) {
    // The table's working arguments are sent where there are any, so a refusal cannot be put down
    // to bad arguments: the access check has to come before argument checking.
    Json args = answers.contains(std::string(op.command)) ? answers.at(std::string(op.command)).args : Json::object();
    for (const auto& caller : refused_callers) {
      EXPECT_EQ(call(op.command, args, caller.page, caller.window), refused(op.command))
          << op.command << " from " << caller.window << " " << caller.page;
    }
  }
  // Still false after the refused internal_toggle_maximize calls, and no events or deliveries
  // after the refused emits: nothing a refused caller asked for took effect.
  EXPECT_EQ(call("plugin:window|is_maximized"), shell::InvokeResult("false"));
  EXPECT_TRUE(app_->events().empty());
  EXPECT_TRUE(app_->deliveries().empty());

  // The status page: every admitted operation answers; the rest of the 163 are refused.
  std::vector<std::string> unsupported;
  // Each operation falls in one of three cases: not admitted and refused, admitted and answered as
  // the table says, or admitted but reported as not supported by this shell.
  for (const auto& op : config::shell_operations()) {
    std::string command(op.command);
    if (!op.admitted) {
      EXPECT_EQ(call(command), refused(command)) << command;
    } else if (op.supported_in_shell) {
      EXPECT_EQ(call(command, answers.at(command).args), answers.at(command).answer) << command;
    } else {
      EXPECT_EQ(call(command), error(command + " is not supported by this shell")) << command;
      unsupported.push_back(command);
    }
  }
  // Admitted operations this shell does not implement; the list is printed on failure so a changed
  // count shows which ones moved.
  EXPECT_EQ(unsupported.size(), 45u) << ::testing::PrintToString(unsupported);
  // The table's emits went out; the toggle maximized the window.
  EXPECT_EQ(app_->events().size(), 2u);
  // The table's single internal_toggle_maximize, run from the admitted page, flipped the window
  // from false to true.
  EXPECT_EQ(call("plugin:window|is_maximized"), shell::InvokeResult("true"));
  // A shell operation never reaches the host's dispatcher; an own command still does.
  EXPECT_EQ(dispatched_.load(), 0);
  // zelk_status is not a shell operation, so it goes on to the dispatcher, which answers "null"
  // and raises the count from 0 to 1.
  EXPECT_EQ(call("zelk_status"), shell::InvokeResult("null"));
  EXPECT_EQ(dispatched_.load(), 1);
}

TEST_F(ShellOperationsTest, EventsReachOnlyTheAdmittedHandlersOfTheCurrentPage) {
  // The status page's subscription, and a second handler of another event.
  EXPECT_EQ(listen("zelk-status", 1), shell::InvokeResult("1"));
  EXPECT_EQ(listen("llama-status", 2), shell::InvokeResult("2"));
  EXPECT_EQ(listen("zelk-status", 3), shell::InvokeResult("3"));
  // Refused pages subscribe nothing.
  EXPECT_EQ(listen("zelk-status", 9, "https://example.com/"), refused("plugin:event|listen"));
  // A host-side emit; flush waits for it to be delivered, after which one delivery to "main"
  // carries the payload unchanged and the zelk-status handlers in order, 1 then 3.
  ASSERT_TRUE(handle_.emit("zelk-status", R"({"state":"preparing","message":null})"));
  ASSERT_TRUE(app_->flush());
  EXPECT_EQ(app_->deliveries().size(), 1u);
  EXPECT_EQ(app_->deliveries().back().window, "main");
  EXPECT_EQ(app_->deliveries().back().event, "zelk-status");
  EXPECT_EQ(app_->deliveries().back().payload, R"({"state":"preparing","message":null})");
  EXPECT_EQ(app_->deliveries().back().handlers, (std::vector<std::uint64_t>{1, 3}));

  // An ended subscription gets nothing more; an event nobody listens to reaches no page.
  EXPECT_EQ(call("plugin:event|unlisten", Json{{"event", "zelk-status"}, {"handler", 1}}), shell::InvokeResult("null"));
  // Ending a subscription that is already gone still answers "null" rather than an error.
  EXPECT_EQ(call("plugin:event|unlisten", Json{{"event", "zelk-status"}, {"handler", 1}}), shell::InvokeResult("null"));
  ASSERT_TRUE(handle_.emit("zelk-status", "{}"));
  // No page listens to this event, so deliveries reach only 2 while events reaches 3: events
  // records every emit and deliveries only those that found handlers.
  ASSERT_TRUE(handle_.emit("model-download-progress", "{}"));
  ASSERT_TRUE(app_->flush());
  ASSERT_EQ(app_->deliveries().size(), 2u);
  EXPECT_EQ(app_->deliveries().back().handlers, (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(app_->events().size(), 3u);

  // A page's emit goes to the admitted handlers; emit_to only to its target.
  EXPECT_EQ(call("plugin:event|emit", Json{{"event", "llama-status"}, {"payload", {{"state", "ready"}}}}),
            shell::InvokeResult("null"));
  // A page's own emit goes through the same handler matching as the host's: only handler 2 listens
  // to llama-status.
  ASSERT_EQ(app_->deliveries().size(), 3u);
  EXPECT_EQ(app_->deliveries().back().payload, R"({"state":"ready"})");
  EXPECT_EQ(app_->deliveries().back().handlers, (std::vector<std::uint64_t>{2}));
  // A string label that is not "main", the App kind and a Window labelled "other" each lead to no
  // delivery, so the count stays at 3.
  const Json targets[] = {"models", Json{{"kind", "App"}}, Json{{"kind", "Window"}, {"label", "other"}}};
  for (const auto& target : targets) {
    EXPECT_EQ(call("plugin:event|emit_to", Json{{"target", target}, {"event", "llama-status"}}),
              shell::InvokeResult("null"));
  }
  EXPECT_EQ(app_->deliveries().size(), 3u);
  // "main" as a plain string, Any, and WebviewWindow labelled "main" each deliver once, taking the
  // count from 3 to 6; no payload was given, so it arrives as "null".
  for (const auto& target : {Json("main"), Json{{"kind", "Any"}}, Json{{"kind", "WebviewWindow"}, {"label", "main"}}}) {
    EXPECT_EQ(call("plugin:event|emit_to", Json{{"target", target}, {"event", "llama-status"}}),
              shell::InvokeResult("null"));
  }
  ASSERT_EQ(app_->deliveries().size(), 6u);
  EXPECT_EQ(app_->deliveries().back().payload, "null");

  // The runtime's page replaces the status page: the old handlers go with it.
  ASSERT_TRUE(handle_.navigate("main", "http://127.0.0.1:4321/"));
  // The navigation dropped handlers 1 and 3 of the status page, so this emit is delivered nowhere
  // and the count stays at 6.
  ASSERT_TRUE(handle_.emit("zelk-status", "{}"));
  ASSERT_TRUE(app_->flush());
  EXPECT_EQ(app_->deliveries().size(), 6u);
  // The runtime's page, at a path under the navigated origin, is admitted and may use handler
  // number 1 again, as the old one went with the old page.
  EXPECT_EQ(listen("zelk-status", 1, "http://127.0.0.1:4321/chat"), shell::InvokeResult("1"));
  ASSERT_TRUE(handle_.emit("zelk-status", "{}"));
  ASSERT_TRUE(app_->flush());
  ASSERT_EQ(app_->deliveries().size(), 7u);
  EXPECT_EQ(app_->deliveries().back().handlers, (std::vector<std::uint64_t>{1}));

  // A page on an origin the allow-list refuses, shown in the same window, subscribes nothing and
  // is sent nothing.
  ASSERT_TRUE(handle_.navigate("main", "http://localhost:4321/"));
  EXPECT_EQ(listen("zelk-status", 1, "http://localhost:4321/"), refused("plugin:event|listen"));
  EXPECT_EQ(call("plugin:event|emit", Json{{"event", "zelk-status"}}, "http://localhost:4321/"),
            refused("plugin:event|emit"));
  ASSERT_TRUE(handle_.emit("zelk-status", "{}"));
  ASSERT_TRUE(app_->flush());
  // Still 7: the runtime page's handler went with that page when the window moved to the refused
  // origin.
  EXPECT_EQ(app_->deliveries().size(), 7u);
}

TEST_F(ShellOperationsTest, ArgumentsAreCheckedAndUnknownWindowsNamed) {
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // Handlers must be positive whole numbers no greater than 2^53 - 1: 0, -3, 1.5 and
  // 9007199254740992 (2^53) are refused, while 9007199254740991 is accepted at the end. Event
  // names must be non-empty and made of alphanumerics, "-", "/", ":" and "_".
  const Case cases[] = {
      {"plugin:event|listen", Json{{"handler", 1}},
       "invalid args `event` for command `plugin:event|listen`: command plugin:event|listen missing required key event"},
      {"plugin:event|listen", Json{{"event", "a b"}, {"handler", 1}},
       "invalid args `event` for command `plugin:event|listen`: event names must be made of alphanumeric characters, "
       "`-`, `/`, `:` and `_`, and not be empty"},
      {"plugin:event|listen", Json{{"event", ""}, {"handler", 1}},
       "invalid args `event` for command `plugin:event|listen`: event names must be made of alphanumeric characters, "
       "`-`, `/`, `:` and `_`, and not be empty"},
      {"plugin:event|listen", Json{{"event", "e"}, {"handler", 0}},
       "invalid args `handler` for command `plugin:event|listen`: invalid type: integer `0`, expected a positive whole "
       "number"},
      {"plugin:event|unlisten", Json{{"event", "e"}, {"handler", -3}},
       "invalid args `handler` for command `plugin:event|unlisten`: invalid type: integer `-3`, expected a positive "
       "whole number"},
      {"plugin:event|listen", Json{{"event", "e"}, {"handler", 1.5}},
       "invalid args `handler` for command `plugin:event|listen`: invalid type: floating point `1.5`, expected a "
       "positive whole number"},
      {"plugin:event|listen", Json{{"event", "e"}, {"handler", 9007199254740992ULL}},
       "invalid args `handler` for command `plugin:event|listen`: invalid type: integer `9007199254740992`, expected a "
       "positive whole number"},
      {"plugin:event|emit_to", Json{{"target", Json{{"kind", "Tray"}}}, {"event", "e"}},
       "invalid args `target` for command `plugin:event|emit_to`: unknown target kind Tray"},
      {"plugin:event|emit_to", Json{{"target", Json{{"kind", "Window"}}}, {"event", "e"}},
       "invalid args `target` for command `plugin:event|emit_to`: a target of kind Window needs a label"},
      {"plugin:path|join", Json{{"paths", "a/b"}},
       "invalid args `paths` for command `plugin:path|join`: invalid type: string, expected a sequence of strings"},
      {"plugin:path|join", Json{{"paths", {"a", 1}}},
       "invalid args `paths` for command `plugin:path|join`: invalid type: integer `1`, expected a string"},
      {"plugin:path|extname", Json{{"path", "/a/README"}}, "the path has no extension: /a/README"},
      {"plugin:path|resolve_directory", Json{{"directory", "appLocalData"}, {"path", "../../etc"}},
       "the path must stay inside the directory: ../../etc"},
      {"plugin:path|resolve_directory", Json{{"directory", 5}},
       "invalid args `directory` for command `plugin:path|resolve_directory`: invalid type: integer `5`, expected a "
       "string"},
      {"plugin:window|title", Json{{"label", "models"}}, "models window does not exist"},
      {"plugin:window|internal_toggle_maximize", Json{{"label", "models"}}, "models window does not exist"},
      {"plugin:webview|webview_size", Json{{"label", "models"}}, "models webview does not exist"},
      {"plugin:window|monitor_from_point", Json{{"x", 1}},
       "invalid args `y` for command `plugin:window|monitor_from_point`: command plugin:window|monitor_from_point "
       "missing required key y"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), error(c.error)) << c.command << " " << c.args.dump();
  // A raw bytes payload in place of JSON arguments is refused by any operation that needs a key.
  EXPECT_EQ(app_->invoke_bytes("main", kAppPage, "plugin:path|normalize", {1, 2}),
            error("invalid args `path` for command `plugin:path|normalize`: command plugin:path|normalize expected a "
                  "value for key path but the IPC call used a bytes payload"));
  // A point on no monitor; a window the allow-list admits ("models") that does not exist.
  EXPECT_EQ(call("plugin:window|monitor_from_point", Json{{"x", 1920}, {"y", 0}}), shell::InvokeResult("null"));
  // The allow-list admits the window "models", so the call passes the access check and fails only
  // because no such window exists.
  EXPECT_EQ(app_->invoke("models", kAppPage, "plugin:window|is_visible"), error("models window does not exist"));
  EXPECT_EQ(call("plugin:event|listen", Json{{"event", "e"}, {"handler", 9007199254740991ULL}}),
            shell::InvokeResult("9007199254740991"));
}

// A fresh fixture starts unmaximized, and each toggle flips the state the previous one left: true,
// false, true.
TEST_F(ShellOperationsTest, TheMaximizeToggleGoesBackAndForth) {
  for (std::string_view state : {"true", "false", "true"}) {
    EXPECT_EQ(call("plugin:window|internal_toggle_maximize"), shell::InvokeResult("null"));
    EXPECT_EQ(call("plugin:window|is_maximized"), shell::InvokeResult(std::string(state)));
  }
}

// Routing with an access check that admits everything and no shell behind it: known shell
// operations are still answered as unsupported, and any other "plugin:" command, including the
// bare prefix, as not found, so none of them reach the dispatcher.
TEST(ShellOperationAnswerTest, WithoutTheShellKnownOperationsAreUnsupportedAndOthersNotFound) {
  shell::AppHandle app;
  shell::CommandAccessCheck admit_all = [](const shell::AccessRequest&) -> std::expected<void, std::string> { return {}; };
  int dispatched = 0;
  shell::CommandDispatcher dispatcher = [&](const shell::AppHandle&, const shell::Invocation&)
      -> std::optional<shell::InvokeResult> {
    ++dispatched;
    return shell::InvokeResult("null");
  };
  auto route = [&](std::string command) {
    return testing::answered(shell::route_invocation(
        app, admit_all, dispatcher, shell::Invocation{command, "main", std::string(kAppPage), Json::object()}, std::nullopt));
  };
  EXPECT_EQ(route("plugin:event|listen"), error("plugin:event|listen is not supported by this shell"));
  EXPECT_EQ(route("plugin:window|close"), error("plugin:window|close is not supported by this shell"));
  EXPECT_EQ(route("plugin:window|explode"), error("Command plugin:window|explode not found"));
  EXPECT_EQ(route("plugin:"), error("Command plugin: not found"));
  EXPECT_EQ(dispatched, 0);
}

TEST_F(ShellOperationsTest, AnAdmittedCommandThatIsNoShellOperationIsNotFound) {
  // Only an admit-all check gets these far; the shell still answers them and not the dispatcher.
  for (std::string command : {"plugin:window|explode", "plugin:event|Listen", "plugin:path|join "}) {
    // Matching is exact: a change of case ("Listen") or a trailing space makes the name unknown,
    // and it is answered as not found.
    EXPECT_EQ(shell::answer_shell_operation(*app_, shell::Invocation{command, "main", std::string(kAppPage)}),
              error("Command " + command + " not found"));
  }
  // A known operation the shell does not implement is answered as unsupported, not as not found.
  EXPECT_EQ(shell::answer_shell_operation(*app_, shell::Invocation{"plugin:menu|new", "main", std::string(kAppPage)}),
            error("plugin:menu|new is not supported by this shell"));
  EXPECT_EQ(shell::answer_shell_operation(*app_, shell::Invocation{"plugin:window|close", "main", std::string(kAppPage)}),
            error("plugin:window|close is not supported by this shell"));
}

}  // namespace
}  // namespace brenvo
