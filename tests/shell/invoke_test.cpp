// The one path of every invocation (access check, then dispatcher), the messages the page-side
// API object posts and receives, and the API object itself, run in Node.js with a stand-in for
// the webview's message handler.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include "config/allow_list.hpp"
#include "lib.hpp"
#include "os/process.hpp"
#include "shell/invoke.hpp"
#include "shell/page_api.hpp"
#include "support/answers.hpp"
#include "support/recording_backend.hpp"
#include "support/sandbox.hpp"

namespace brenvo {
namespace {

using json::Json;

// Builds an invocation from window "main", by default from the app's own index page, with empty
// arguments.
shell::Invocation invocation(std::string command, std::string page = "brenvo://localhost/index.html") {
  return shell::Invocation{std::move(command), "main", std::move(page), Json::object()};
}

// `route_invocation` runs the access check first and reaches the dispatcher only when the check
// admits the call. A dispatcher that returns nullopt becomes "Command X not found", and a null
// check refuses every command with the ACL text.
TEST(RouteInvocationTest, ChecksAccessBeforeTheDispatcherSeesAnything) {
  shell::AppHandle app;
  int dispatched = 0;
  shell::CommandDispatcher dispatcher = [&](const shell::AppHandle&, const shell::Invocation& call)
      -> std::optional<shell::InvokeResult> {
    ++dispatched;
    if (call.command == "known") return shell::InvokeResult("42");
    return std::nullopt;
  };
  shell::CommandAccessCheck admit_all = [](const shell::AccessRequest&) -> std::expected<void, std::string> { return {}; };
  std::vector<std::string> seen;
  shell::CommandAccessCheck refuse_all = [&](const shell::AccessRequest& r) -> std::expected<void, std::string> {
    // Records each request the check sees, writing "-" when no runtime URL is given, so the test
    // can show exactly which fields reach the check.
    seen.push_back(fmt::format("{} {} {} {}", r.command, r.window, r.page_url, r.runtime_url.value_or("-")));
    return std::unexpected(std::string("refused"));
  };

  // Routes one invocation from the default page through the given check, with an optional runtime
  // URL.
  auto route = [&](const shell::CommandAccessCheck& check, std::string command, std::optional<std::string_view> runtime) {
    return testing::answered(shell::route_invocation(app, check, dispatcher, invocation(std::move(command)), runtime));
  };
  EXPECT_EQ(route(admit_all, "known", std::nullopt), shell::InvokeResult("42"));
  // This text comes from routing, not from the dispatcher, which returned nullopt for this name.
  EXPECT_EQ(route(admit_all, "unknown", std::nullopt),
            shell::InvokeResult(std::unexpected(std::string("Command unknown not found"))));
  // Both admitted calls reached the dispatcher, including the one it did not know.
  EXPECT_EQ(dispatched, 2);
  // A refusing check's own text becomes the answer.
  EXPECT_EQ(route(refuse_all, "known", "http://127.0.0.1:5/"), shell::InvokeResult(std::unexpected(std::string("refused"))));
  EXPECT_EQ(route(nullptr, "known", std::nullopt),
            shell::InvokeResult(std::unexpected(std::string("Command known not allowed by ACL"))));
  // Still 2, so neither refused call reached the dispatcher.
  EXPECT_EQ(dispatched, 2);
  // Only the `refuse_all` call was recorded. It saw the command, window, page and runtime URL
  // exactly as they were passed in.
  EXPECT_EQ(seen, std::vector<std::string>{"known main brenvo://localhost/index.html http://127.0.0.1:5/"});
}

TEST(HostAccessCheckTest, AdmitsTheAppsPagesAndTheRuntimeItWasSentTo) {
  auto context = app_shell_context(brenvo::config::embedded_status_page_assets());
  struct Case {
    std::string command;
    std::string window;
    std::string page;
    std::optional<std::string> runtime;
    bool admitted;
  };
  const Case cases[] = {
      {"zelk_status", "main", "brenvo://localhost/index.html", std::nullopt, true},
      {"recover_failed_plugin", "main", "brenvo://localhost/features/x?y#z", std::nullopt, true},
      {"open_external_url", "main", "http://127.0.0.1:4000/chat", "http://127.0.0.1:4000", true},
      {"open_external_url", "main", "http://127.0.0.1:4001/", "http://127.0.0.1:4000", false},
      {"zelk_status", "main", "http://127.0.0.1:4000/", std::nullopt, false},
      {"zelk_status", "main", "https://example.com/", "http://127.0.0.1:4000", false},
      {"zelk_status", "main", "brenvo://evil/index.html", std::nullopt, false},
      {"zelk_status", "other", "brenvo://localhost/index.html", std::nullopt, false},
      {"zelk_status", "main", "", std::nullopt, false},
      {"stop_zelk", "main", "brenvo://localhost/index.html", std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> runtime;
    // The view points into `c.runtime`, which stays alive for the whole iteration.
    if (c.runtime) runtime = *c.runtime;
    auto answer = context.check_access(shell::AccessRequest{c.command, c.window, c.page, runtime});
    EXPECT_EQ(answer.has_value(), c.admitted) << c.command << " " << c.window << " " << c.page;
    // Every refusal carries the same ACL text, naming only the command.
    if (!answer) EXPECT_EQ(answer.error(), "Command " + c.command + " not allowed by ACL");
  }
}

// `depth` arrays, each inside the one before.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A message needs the exact secret, a string page, a command, and either JSON args or a bytes
// array. A missing, wrong, shortened or non-string secret is answered as an ACL refusal of the
// named command. Structural faults and over-deep nesting are answered as malformed.
TEST(PageMessageTest, ReadsOnlyMessagesCarryingTheSecretAndTheirPage) {
  const std::string secret(64, 'a');
  // The fields every accepted message starts with. Each case below completes it with its command
  // and arguments.
  const std::string head = R"({"secret":")" + secret + R"(","page":"http://127.0.0.1:4321/chat",)";
  auto ok = shell::parse_page_message(head + R"("command":"record_client_error","args":{"message":"x"}})", secret);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->command, "record_client_error");
  EXPECT_EQ(ok->page, "http://127.0.0.1:4321/chat");
  EXPECT_EQ(std::get<Json>(ok->args), (Json{{"message", "x"}}));

  // A `bytes` array of numbers from 0 to 255 becomes a `BytesPayload` instead of JSON args.
  auto bytes = shell::parse_page_message(head + R"("command":"c","bytes":[0,1,255]})", secret);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::get<shell::BytesPayload>(bytes->args), (shell::BytesPayload{0, 1, 255}));

  // When args are absent the command gets an empty object, the same default that `invocation()`
  // uses.
  auto no_args = shell::parse_page_message(head + R"("command":"c"})", secret);
  ASSERT_TRUE(no_args);
  EXPECT_EQ(std::get<Json>(no_args->args), Json::object());

  // Arguments as deep as the readers take: the message's object and 511 arrays inside it.
  auto at_limit = shell::parse_page_message(head + R"("command":"c","args":)" + nested(511) + "}", secret);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(json::dump_compact(std::get<Json>(at_limit->args)), nested(511));

  struct Case {
    std::string message;
    std::string error;
  };
  // The first four cases differ only in the secret. The rest are malformed: not JSON, not an
  // object, no command, a missing or null page, a byte above 255, bytes sent as a string, and
  // nesting past the limit.
  const Case refused[] = {
      {R"({"secret":")" + std::string(64, 'b') + R"(","page":"x","command":"zelk_status"})",
       "Command zelk_status not allowed by ACL"},
      {R"({"secret":")" + secret.substr(1) + R"(","page":"x","command":"zelk_status"})",
       "Command zelk_status not allowed by ACL"},
      {R"({"page":"x","command":"zelk_status"})", "Command zelk_status not allowed by ACL"},
      {R"({"secret":1,"page":"x","command":"zelk_status"})", "Command zelk_status not allowed by ACL"},
      {"not json", "malformed invocation message"},
      {R"(["zelk_status"])", "malformed invocation message"},
      {head + R"("page2":1})", "malformed invocation message"},
      // Without the address of the document that sent it, nothing can be checked.
      {R"({"secret":")" + secret + R"(","command":"c"})", "malformed invocation message"},
      {R"({"secret":")" + secret + R"(","page":null,"command":"c"})", "malformed invocation message"},
      {head + R"("command":"c","bytes":[256]})", "malformed invocation message"},
      {head + R"("command":"c","bytes":"AAE="})", "malformed invocation message"},
      // Nested past the readers' limit; at 100,000 levels copying the arguments overflowed the stack.
      {head + R"("command":"c","args":)" + nested(json::kMaxNesting) + "}", "malformed invocation message"},
      {head + R"("command":"c","args":)" + nested(100'000) + "}", "malformed invocation message"},
  };
  // Each refusal is checked both for failing and for its exact error text.
  for (const auto& c : refused) {
    auto answer = shell::parse_page_message(c.message, secret);
    ASSERT_FALSE(answer) << c.message;
    EXPECT_EQ(answer.error().text, c.error) << c.message;
  }
}

// A successful answer is embedded as raw JSON under "value", not as a quoted string. An error
// becomes a JSON string with its quote escaped and its non-ASCII text kept as it is. In both
// shapes the keys come out in alphabetical order.
TEST(PageMessageTest, RepliesCarryTheResultOrTheErrorText) {
  EXPECT_EQ(shell::reply_envelope(shell::InvokeResult("null")), R"({"ok":true,"value":null})");
  EXPECT_EQ(shell::reply_envelope(shell::InvokeResult(R"({"state":"ready"})")), R"({"ok":true,"value":{"state":"ready"}})");
  EXPECT_EQ(shell::reply_envelope(shell::InvokeResult(std::unexpected(std::string("插件恢复已在进行中。\"")))),
            R"({"error":"插件恢复已在进行中。\"","ok":false})");
}

// The page API in Node.js: the page's world and the API's own world as two contexts with globals
// of their own that share one window's message events, and a message handler, in the API's world
// only, that answers like the shell does.
constexpr std::string_view kHarness = R"JS(
const assert = require("assert");
const fs = require("fs");
const vm = require("vm");
const { MessageChannel } = require("worker_threads");
const data = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));

// One window: the message listeners of both worlds, called in the order they were added, each
// with the event as its own world sees it.
function makeWindow(pageUrl) {
  const url = new URL(pageUrl);
  const listeners = [];
  function world(extra) {
    const sandbox = { console, setTimeout, MessageChannel, ...extra };
    sandbox.window = sandbox;
    sandbox.location = { protocol: url.protocol, host: url.host, href: url.href };
    sandbox.addEventListener = (type, listener, capture) => {
      if (type === "message") listeners.push({ self: vm.runInContext("globalThis", sandbox), listener });
    };
    // A message from `source` (this window, or a frame when given) after the current task.
    sandbox.postMessage = (message, target, transfer = [], source) => {
      setImmediate(() => {
        let stopped = false;
        for (const entry of listeners) {
          if (stopped) break;
          entry.listener({
            data: structuredClone(message),
            source: source === undefined ? entry.self : source,
            ports: transfer,
            stopImmediatePropagation() { stopped = true; },
          });
        }
      });
    };
    vm.createContext(sandbox);
    return sandbox;
  }
  return { world };
}

const posted = [];
const admitted = [];
function handler() {
  return { postMessage(text) {
    const message = JSON.parse(text);
    posted.push(message);
    if (message.command === "ok") return Promise.resolve(JSON.stringify({ ok: true, value: { state: "preparing" } }));
    // Subscriptions as the shell answers them, with one event name refused as a refused page is.
    if (message.command === "plugin:event|listen") {
      if (message.args.event === "refused") {
        return Promise.resolve(JSON.stringify({ ok: false, error: "Command plugin:event|listen not allowed by ACL" }));
      }
      admitted.push(message.args);
      return Promise.resolve(JSON.stringify({ ok: true, value: message.args.handler }));
    }
    if (message.command === "plugin:event|unlisten") return Promise.resolve(JSON.stringify({ ok: true, value: null }));
    if (message.command === "null") return Promise.resolve(JSON.stringify({ ok: true, value: null }));
    return Promise.resolve(JSON.stringify({ ok: false, error: "Command " + message.command + " not found" }));
  } };
}

// A page at `pageUrl` with both scripts, the API's world first as WebKit runs them. A frame's
// hand-off may come before the page's own.
function openPage(pageUrl, frameHandOff) {
  const window = makeWindow(pageUrl);
  const apiWorld = window.world({ webkit: { messageHandlers: { brenvo: handler() } } });
  const page = window.world({});
  vm.runInContext(data.world, apiWorld);
  if (frameHandOff) page.postMessage(frameHandOff.message, "*", [frameHandOff.port], { frame: true });
  vm.runInContext(data.api, page);
  return { apiWorld, page };
}

// A value of the page's world as this one compares it.
const plain = (value) => (value === undefined ? value : JSON.parse(JSON.stringify(value)));

(async () => {
  // A page of an origin the window does not admit gets nothing in either world.
  for (const other of ["http://127.0.0.1:4322/", "http://localhost:4321/", "https://127.0.0.1:4321/"]) {
    const { apiWorld, page } = openPage(other);
    assert.strictEqual(vm.runInContext("typeof window.__BRENVO__", page), "undefined", other);
    assert.strictEqual(vm.runInContext("typeof window.__brenvoDeliverEvent", apiWorld), "undefined", other);
  }

  // A frame's hand-off, which comes first, takes nothing: its port hears no call.
  const stray = new MessageChannel();
  const strayCalls = [];
  stray.port1.on("message", (message) => strayCalls.push(message));
  const { apiWorld, page } = openPage("http://127.0.0.1:4321/chat?x=1",
                                      { message: { __brenvoPageApiChannel: true }, port: stray.port2 });
  const api = vm.runInContext("window.__BRENVO__", page);
  assert.ok(api && Object.isFrozen(api));
  assert.deepStrictEqual(Object.keys(api).sort(), ["invoke", "listen"]);
  vm.runInContext("window.__BRENVO__ = 'replaced'", page);
  assert.strictEqual(vm.runInContext("window.__BRENVO__", page), api);
  // The page's world has neither the handler nor the hook through which events come.
  assert.strictEqual(vm.runInContext("typeof window.webkit", page), "undefined");
  assert.strictEqual(vm.runInContext("typeof window.__brenvoDeliverEvent", page), "undefined");

  const expected = (command, args) => ({ secret: data.secret, page: "http://127.0.0.1:4321/chat?x=1", command, args });
  assert.deepStrictEqual(plain(await api.invoke("ok", { a: 1 })), { state: "preparing" });
  assert.deepStrictEqual(posted.at(-1), expected("ok", { a: 1 }));
  assert.strictEqual(await api.invoke("null"), null);
  assert.deepStrictEqual(posted.at(-1).args, {});
  await assert.rejects(api.invoke("nope"), (error) => error === "Command nope not found");
  assert.deepStrictEqual(strayCalls, []);

  await api.invoke("ok", vm.runInContext("new Uint8Array([1, 2, 255])", page));
  assert.deepStrictEqual(posted.at(-1).bytes, [1, 2, 255]);
  assert.ok(!("args" in posted.at(-1)));
  await api.invoke("ok", vm.runInContext("new Uint8Array([9, 8, 7, 6]).subarray(1, 3)", page));
  assert.deepStrictEqual(posted.at(-1).bytes, [8, 7]);
  await api.invoke("ok", { message: "a\uD800b" });
  assert.strictEqual(posted.at(-1).args.message, "a\uFFFDb");

  // A page that replaces JSON, Promise or Map, or lays setters and toJSON on Object.prototype,
  // changes nothing of the message but its own arguments, and sees no secret.
  vm.runInContext(`
    window.seen = [];
    JSON.stringify = () => "stolen";
    Promise.prototype.then = function () { throw new Error("then was replaced"); };
    Map.prototype.get = () => undefined;
    for (const name of ["secret", "page", "command", "args", "bytes", "reply", "envelope"]) {
      Object.defineProperty(Object.prototype, name, {
        set(value) { window.seen.push(String(value), String(this && this.secret)); }, configurable: true });
    }
  `, page);
  const replaced = api.invoke("ok", vm.runInContext("({ b: 2 })", page));
  await new Promise((resolve) => setTimeout(resolve, 20));
  assert.deepStrictEqual(posted.at(-1), expected("ok", { b: 2 }));
  assert.ok(!vm.runInContext("window.seen", page).some((value) => value.includes(data.secret)));
  vm.runInContext(`
    for (const name of ["secret", "page", "command", "args", "bytes", "reply", "envelope"]) delete Object.prototype[name];
    Object.prototype.toJSON = function () { return { toJSON: "page" }; };
  `, page);
  api.invoke("ok", vm.runInContext("({ c: 3 })", page));
  await new Promise((resolve) => setTimeout(resolve, 20));
  assert.deepStrictEqual(posted.at(-1), expected("ok", { toJSON: "page" }));
  vm.runInContext("delete Object.prototype.toJSON", page);
  void replaced;

  const { apiWorld: world2, page: page2 } = openPage("http://127.0.0.1:4321/");
  const api2 = vm.runInContext("window.__BRENVO__", page2);
  const seen = [];
  const unlisten = await api2.listen("zelk-status", (event) => seen.push(event));
  await api2.listen("zelk-status", () => { throw new Error("listener failure"); });
  const others = [];
  await api2.listen(data.oddName, (event) => others.push(event.payload));
  const refusedSeen = [];
  await assert.rejects(api2.listen("refused", (event) => refusedSeen.push(event)),
                       (error) => error === "Command plugin:event|listen not allowed by ACL");
  assert.deepStrictEqual(admitted, [{ event: "zelk-status", handler: 1 }, { event: "zelk-status", handler: 2 },
                                    { event: data.oddName, handler: 3 }]);
  assert.deepStrictEqual(posted.at(-1), { secret: data.secret, page: "http://127.0.0.1:4321/",
                                          command: "plugin:event|listen", args: { event: "refused", handler: 4 } });
  process.on("uncaughtException", (error) => { if (error.message !== "listener failure") throw error; });
  // Events are run in the API's world; in the page's world they do nothing.
  for (const script of data.events) vm.runInContext(script, page2);
  for (const script of data.events) vm.runInContext(script, world2);
  await new Promise((resolve) => setTimeout(resolve, 20));
  await unlisten();
  assert.deepStrictEqual(posted.at(-1), { secret: data.secret, page: "http://127.0.0.1:4321/",
                                          command: "plugin:event|unlisten", args: { event: "zelk-status", handler: 1 } });
  const postedBefore = posted.length;
  await unlisten();
  assert.strictEqual(posted.length, postedBefore);
  vm.runInContext(data.events[0], world2);
  await new Promise((resolve) => setTimeout(resolve, 20));
  // Handler 1 got the event sent to it; the refused handler, the handler of another event and an
  // ended subscription got nothing.
  assert.deepStrictEqual(plain(seen),
                         [{ event: "zelk-status", id: 1, payload: { state: "starting", message: null } }]);
  assert.deepStrictEqual(plain(others), ["\u2028</script>"]);
  assert.deepStrictEqual(refusedSeen, []);
  await assert.rejects(api2.listen("x", "not a function"), (error) => typeof error === "string");

  // A second injection keeps the first object.
  vm.runInContext(data.api, page2);
  assert.strictEqual(vm.runInContext("window.__BRENVO__", page2), api2);
  setTimeout(() => { console.log("ok"); process.exit(0); }, 10);
})().catch((error) => { console.error(error); process.exit(1); });
)JS";

// Runs the page scripts in Node.js and needs only a sandbox root for the harness files.
class PageApiScriptTest : public testing::Sandbox {};

// Turns a braced list into the vector of handler ids that `event_delivery_script` takes.
std::vector<std::uint64_t> handlers(std::initializer_list<std::uint64_t> ids) { return ids; }

// Looks for Node.js in three fixed directories, not on PATH, and fails the test when none holds
// it. The secret is 64 hex characters.
TEST_F(PageApiScriptTest, InvokeAndListenBehaveAsPagesExpectAndThePageReachesNoSecret) {
  std::string node;
  for (std::string dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    if (node.empty() && ::access((dir + "/node").c_str(), X_OK) == 0) node = dir + "/node";
  }
  ASSERT_FALSE(node.empty()) << "Node.js is needed (scripts/packages.txt)";
  std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // An event name made of quotes and a throw statement. The harness expects its listener to
  // receive the payload, so the name must reach the page as data, not as code.
  std::string odd = "\"); throw new Error(\"escaped\"); (\"";
  // Only these two origins get the API. The harness checks that another port, the name `localhost`
  // and https get nothing in either world.
  const std::vector<std::string> origins{"brenvo://localhost", "http://127.0.0.1:4321"};
  // The harness reads everything from this file. The events go first to handlers 1 and 2, where 2
  // throws. Next comes a payload with U+2028 and `</script>` for the odd-named handler 3, then one
  // for the refused handler 4, and last a `zelk-status` event addressed to handler 3, which
  // listens to another event.
  Json data{{"api", shell::page_api_script("__BRENVO__", origins)},
            {"world", shell::page_api_world_script(secret, origins)},
            {"secret", secret},
            {"oddName", odd},
            {"events",
             {shell::event_delivery_script("zelk-status", R"({"state":"starting","message":null})", handlers({1, 2})),
              shell::event_delivery_script(odd, "\"\u2028</script>\"", handlers({3})),
              shell::event_delivery_script("refused", "1", handlers({4})),
              shell::event_delivery_script("zelk-status", "2", handlers({3}))}}};
  // The harness reads this JSON file from its second argument.
  write(root() / "data.json", json::dump_compact(data));
  write(root() / "harness.js", kHarness);
  // Runs the harness with a 60-second limit. It prints "ok" only after every assertion has passed
  // and exits 1 on any failure. The status and stderr are shown with a failing check.
  auto run = run_captured(SpawnOptions{{node, (root() / "harness.js").string(), (root() / "data.json").string()}},
                          std::chrono::seconds(60));
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->status.success()) << run->out << run->err;
  EXPECT_EQ(run->out, "ok\n") << run->err;
}

}  // namespace
}  // namespace brenvo
