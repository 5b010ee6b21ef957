#include "shell/page_api.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>
#include <vector>

#include "support/json.hpp"

namespace brenvo::shell {

namespace {

constexpr std::string_view kListenCommand = "plugin:event|listen";
constexpr std::string_view kUnlistenCommand = "plugin:event|unlisten";

std::string js_string(std::string_view text) { return json::dump_compact(json::Json(std::string(text))); }

// Everything the object relies on is taken when the script runs, before any page script, so a
// page that later replaces JSON, Promise or the message handler cannot read the secret or
// change what is sent.
constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  const globalName = @GLOBAL@;
  const hookName = @HOOK@;
  const secret = @SECRET@;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers[@HANDLER@];
  if (!channel || Object.prototype.hasOwnProperty.call(window, globalName)) return;
  const post = channel.postMessage.bind(channel);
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
  const MapType = Map;
  const later = setTimeout;

  // Lone surrogates cannot travel as JSON; they arrive as U+FFFD.
  function wellFormed(key, value) {
    return typeof value === "string" && typeof value.toWellFormed === "function" ? value.toWellFormed() : value;
  }

  function invoke(command, args) {
    let message;
    try {
      const body = { secret: secret, command: String(command) };
      if (args instanceof ArrayBufferType) {
        body.bytes = arrayFrom(new Uint8ArrayType(args));
      } else if (isView(args)) {
        body.bytes = arrayFrom(new Uint8ArrayType(args.buffer, args.byteOffset, args.byteLength));
      } else {
        body.args = args === undefined ? {} : args;
      }
      message = stringify(body, wellFormed);
    } catch (error) {
      return rejectWith(String(error));
    }
    return post(message).then(function (reply) {
      const answer = parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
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
    listeners.set(id, { name: name, handler: handler });
    return invoke(@LISTEN@, { event: name, handler: id }).then(function () {
      return function unlisten() {
        if (!listeners.delete(id)) return resolveWith(undefined);
        return invoke(@UNLISTEN@, { event: name, handler: id }).then(ignore, ignore);
      };
    }, function (error) {
      listeners.delete(id);
      throw error;
    });
  }

  let nextEvent = 1;
  function deliver(name, payload, handlerIds) {
    const id = nextEvent++;
    for (let i = 0; i < handlerIds.length; i++) {
      const entry = listeners.get(handlerIds[i]);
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

  defineProperty(window, globalName, { value: freeze({ invoke: invoke, listen: listen }) });
  defineProperty(window, hookName, { value: deliver });
})();
)JS";

// Fills the template's @NAME@ fields in one pass, so a value is never read as a field.
std::string fill(std::string_view text, const std::vector<std::pair<std::string_view, std::string>>& fields) {
  std::string out;
  out.reserve(text.size() + 256);
  std::size_t at = 0;
  while (at < text.size()) {
    bool filled = false;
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
    if (!filled) out += text[at++];
  }
  return out;
}

}  // namespace

std::string page_api_script(std::string_view global_name, std::string_view secret) {
  return fill(kScript, {{"@GLOBAL@", js_string(global_name)},
                        {"@HOOK@", js_string(kEventHookName)},
                        {"@SECRET@", js_string(secret)},
                        {"@HANDLER@", js_string(kMessageHandlerName)},
                        {"@LISTEN@", js_string(kListenCommand)},
                        {"@UNLISTEN@", js_string(kUnlistenCommand)}});
}

std::string event_delivery_script(std::string_view event, std::string_view payload_json,
                                  std::span<const std::uint64_t> handlers) {
  return fmt::format(
      "(function(){{const deliver=window[{}];if(typeof deliver===\"function\")deliver({},{},[{}]);}})();",
      js_string(kEventHookName), js_string(event), payload_json, fmt::join(handlers, ","));
}

}  // namespace brenvo::shell
