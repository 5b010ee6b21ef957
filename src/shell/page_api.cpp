/*
 * Builds the text of the two injected scripts, and of one event-delivery call, by filling @NAME@
 * fields in fixed JavaScript templates with JSON-serialised values. page_api_script fills the page
 * world's template with the admitted origins, the global's name, the hand-off key and the two
 * subscription commands. page_api_world_script fills the API world's template with the same
 * origins and hand-off key, the secret, the handler name and the event hook's name. The shared key
 * lets the world script recognise the page's one channel message, and the hook name ties
 * event_delivery_script's call to the function the world script defines.
 */
#include "shell/page_api.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>
#include <vector>

#include "support/json.hpp"

namespace brenvo::shell {

namespace {

// The page script sends these, quoted, as the command of its subscription calls, so to the shell a
// subscription is an ordinary invocation under these names.
constexpr std::string_view kListenCommand = "plugin:event|listen";
constexpr std::string_view kUnlistenCommand = "plugin:event|unlisten";

// Quotes the text as a JSON string literal, which is also a JavaScript string expression, so a
// value put into a template stays one string and cannot end it early or add statements.
std::string js_string(std::string_view text) { return json::dump_compact(json::Json(std::string(text))); }

// The key of the one message through which the page's script hands its end of the channel to
// the API's world as the document starts.
constexpr std::string_view kHandOffKey = "__brenvoPageApiChannel";

// The page's own world. Everything the object relies on is taken when the script runs, before any
// page script, so a page that later replaces JSON, Promise, Map or the channel changes nothing it
// sends. It holds no secret and cannot reach the message handler: only the API's world can.
constexpr std::string_view kPageScript = R"JS((function () {
  "use strict";
  const origins = @ORIGINS@;
  if (origins.indexOf(location.protocol + "//" + location.host) < 0) return;
  const globalName = @GLOBAL@;
  if (Object.prototype.hasOwnProperty.call(window, globalName)) return;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const PromiseType = Promise;
  const resolveWith = PromiseType.resolve.bind(PromiseType);
  const rejectWith = PromiseType.reject.bind(PromiseType);
  const isView = ArrayBuffer.isView;
  const ArrayBufferType = ArrayBuffer;
  const Uint8ArrayType = Uint8Array;
  const arrayFrom = Array.from;
  const defineProperty = Object.defineProperty;
  const freeze = Object.freeze;
  const apply = Reflect.apply;
  const MapType = Map;
  const mapGet = MapType.prototype.get;
  const mapSet = MapType.prototype.set;
  const mapDelete = MapType.prototype.delete;
  const later = setTimeout;
  const channel = new MessageChannel();
  const port = channel.port1;
  const send = port.postMessage.bind(port);
  const handOff = window.postMessage.bind(window);

  // Lone surrogates cannot travel as JSON; they arrive as U+FFFD.
  function wellFormed(key, value) {
    return typeof value === "string" && typeof value.toWellFormed === "function" ? value.toWellFormed() : value;
  }

  // Call number -> its promise's settlers.
  const calls = new MapType();
  let nextCall = 1;

  function invoke(command, args) {
    let call;
    try {
      const id = nextCall++;
      if (args instanceof ArrayBufferType) {
        call = { id: id, command: String(command), bytes: arrayFrom(new Uint8ArrayType(args)) };
      } else if (isView(args)) {
        call = { id: id, command: String(command),
                 bytes: arrayFrom(new Uint8ArrayType(args.buffer, args.byteOffset, args.byteLength)) };
      } else {
        call = { id: id, command: String(command), args: stringify(args === undefined ? {} : args, wellFormed) };
      }
    } catch (error) {
      return rejectWith(String(error));
    }
    return new PromiseType(function (resolve, reject) {
      apply(mapSet, calls, [call.id, { resolve: resolve, reject: reject }]);
      send(call);
    });
  }

  // Handler number -> {name, handler}. A handler is known here before the shell admits it: the
  // shell may send an event to it as soon as it has admitted it, before the reply arrives. The
  // shell sends events only with the numbers of admitted handlers.
  const listeners = new MapType();
  let nextListener = 1;
  function ignore() {}

  function listen(event, handler) {
    if (typeof handler !== "function") return rejectWith("listen needs a handler function");
    const name = String(event);
    const id = nextListener++;
    apply(mapSet, listeners, [id, { name: name, handler: handler }]);
    return invoke(@LISTEN@, { event: name, handler: id }).then(function () {
      return function unlisten() {
        if (!apply(mapDelete, listeners, [id])) return resolveWith(undefined);
        return invoke(@UNLISTEN@, { event: name, handler: id }).then(ignore, ignore);
      };
    }, function (error) {
      apply(mapDelete, listeners, [id]);
      throw error;
    });
  }

  let nextEvent = 1;
  function deliver(name, payload, handlerIds) {
    const id = nextEvent++;
    for (let i = 0; i < handlerIds.length; i++) {
      const entry = apply(mapGet, listeners, [handlerIds[i]]);
      if (!entry || entry.name !== name) continue;
      const handler = entry.handler;
      try {
        handler({ event: name, id: id, payload: payload });
      } catch (error) {
        // A failing listener must not keep the others from the event; the page still sees it.
        later(function () { throw error; });
      }
    }
  }

  port.onmessage = function (message) {
    const data = message.data;
    if (data === null || typeof data !== "object") return;
    if (typeof data.event === "string") {
      if (typeof data.handlers === "object" && data.handlers !== null) deliver(data.event, data.payload, data.handlers);
      return;
    }
    const settle = apply(mapGet, calls, [data.reply]);
    if (!settle) return;
    apply(mapDelete, calls, [data.reply]);
    let answer;
    try {
      answer = parse(data.envelope);
    } catch (error) {
      settle.reject(String(error));
      return;
    }
    if (answer.ok) settle.resolve(answer.value);
    else settle.reject(answer.error);
  };
  handOff({ @HANDOFF@: true }, "*", [channel.port2]);

  defineProperty(window, globalName, { value: freeze({ invoke: invoke, listen: listen }) });
})();
)JS";

// The API's own world, which no script of the page reaches. It takes the page's end of the
// channel from the page's own window only (a frame's message is no hand-off), and posts each call
// with the secret and the address of the document it runs in.
constexpr std::string_view kWorldScript = R"JS((function () {
  "use strict";
  const origins = @ORIGINS@;
  if (origins.indexOf(location.protocol + "//" + location.host) < 0) return;
  const secret = @SECRET@;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers[@HANDLER@];
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  let port = null;

  function failure(error) {
    return JSON.stringify({ ok: false, error: String(error) });
  }
  function answer(id, envelope) {
    port.postMessage({ reply: id, envelope: envelope });
  }
  function onCall(message) {
    const call = message.data;
    if (call === null || typeof call !== "object" || typeof call.id !== "number") return;
    let text;
    try {
      const body = { secret: secret, page: location.href, command: String(call.command) };
      if (call.bytes !== undefined) {
        body.bytes = call.bytes;
      } else {
        body.args = typeof call.args === "string" ? JSON.parse(call.args) : {};
      }
      text = JSON.stringify(body);
    } catch (error) {
      answer(call.id, failure(error));
      return;
    }
    post(text).then(function (reply) { answer(call.id, reply); }, function (error) { answer(call.id, failure(error)); });
  }
  window.addEventListener("message", function (event) {
    const data = event.data;
    if (port !== null || event.source !== window || data === null || typeof data !== "object" ||
        data[@HANDOFF@] !== true || event.ports.length !== 1) {
      return;
    }
    // The page's own message, which its scripts have no use for.
    event.stopImmediatePropagation();
    port = event.ports[0];
    port.onmessage = onCall;
  }, true);

  Object.defineProperty(window, @HOOK@, {
    value: function (name, payload, handlerIds) {
      if (port !== null) port.postMessage({ event: name, payload: payload, handlers: handlerIds });
    },
  });
})();
)JS";

// Fills the template's @NAME@ fields in one pass, so a value is never read as a field.
std::string fill(std::string_view text, const std::vector<std::pair<std::string_view, std::string>>& fields) {
  std::string out;
  // The extra 256 bytes only spare early regrowth for the inserted values; out still grows as
  // needed.
  out.reserve(text.size() + 256);
  std::size_t at = 0;
  while (at < text.size()) {
    bool filled = false;
    // Only an '@' can start a field, and the first name in `fields` that the remaining text starts
    // with is used, so a name that is a prefix of another would have to come after it.
    if (text[at] == '@') {
      for (const auto& [name, value] : fields) {
        if (text.substr(at).starts_with(name)) {
          out += value;
          at += name.size();
          filled = true;
          break;
        }
      }
    }
    // Any other character, including an '@' that starts no known name, is copied as it is. Text
    // copied from a value is never scanned again, so a value holding "@SECRET@" stays literal
    // text.
    if (!filled) out += text[at++];
  }
  return out;
}

// Serialises the admitted origins as a compact JSON array: two origins become a two-element array
// of their quoted texts. The scripts compare each entry with location.protocol + "//" +
// location.host, so an entry must be spelt the same way, with no path or trailing slash.
std::string origin_list(std::span<const std::string> origins) {
  json::Json list = json::Json::array();
  for (const auto& origin : origins) list.push_back(origin);
  return json::dump_compact(list);
}

}  // namespace

// Each value is JSON text: @ORIGINS@ becomes an array literal and the rest become string literals.
// The @HANDOFF@ value also serves as the quoted property key in the object literal that the page
// posts to itself.
std::string page_api_script(std::string_view global_name, std::span<const std::string> origins) {
  return fill(kPageScript, {{"@ORIGINS@", origin_list(origins)},
                            {"@GLOBAL@", js_string(global_name)},
                            {"@HANDOFF@", js_string(kHandOffKey)},
                            {"@LISTEN@", js_string(kListenCommand)},
                            {"@UNLISTEN@", js_string(kUnlistenCommand)}});
}

// Must use the same hand-off key as page_api_script, because the world script only takes a port
// from a message that has that key set to true. The secret ends up as a string literal inside the
// world's code.
std::string page_api_world_script(std::string_view secret, std::span<const std::string> origins) {
  return fill(kWorldScript, {{"@ORIGINS@", origin_list(origins)},
                             {"@SECRET@", js_string(secret)},
                             {"@HANDLER@", js_string(kMessageHandlerName)},
                             {"@HANDOFF@", js_string(kHandOffKey)},
                             {"@HOOK@", js_string(kEventHookName)}});
}

// For event "e", payload {"a":1} and handlers 3 and 7, this yields (function(){const
// deliver=window["<hook>"];if(typeof deliver==="function")deliver("e",{"a":1},[3,7]);})(); and the
// hook's name is written as a quoted string. The payload is inserted as given, so it must already
// be JSON text. The call does nothing where the world script has defined no hook, as on a page
// whose origin was not admitted.
std::string event_delivery_script(std::string_view event, std::string_view payload_json,
                                  std::span<const std::uint64_t> handlers) {
  // The doubled braces are fmt's escapes for the function body's literal braces, and fmt::join
  // writes the handler numbers comma-separated between the array brackets.
  return fmt::format(
      "(function(){{const deliver=window[{}];if(typeof deliver===\"function\")deliver({},{},[{}]);}})();",
      js_string(kEventHookName), js_string(event), payload_json, fmt::join(handlers, ","));
}

}  // namespace brenvo::shell
