#pragma once
// The page-side API object that the shell injects into the top frame of every page of a window
// before the page's own scripts run: invoke(command, args) returns a promise of the command's
// result (rejected with the error text); listen(event, handler) subscribes through the invocation
// "plugin:event|listen" (so the allow-list decides, as for any command), calls the handler with
// {event, id, payload} for each event, and resolves to a function that ends the subscription
// (through "plugin:event|unlisten"); a refused subscription rejects with the refusal text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brenvo::shell {

// The name of the script message handler through which the API object posts invocations.
inline constexpr std::string_view kMessageHandlerName = "brenvo";
// The window property through which the shell hands events to the page.
inline constexpr std::string_view kEventHookName = "__brenvoDeliverEvent";

// The script, for the API object's global name and the per-process secret that marks messages
// from a top frame's API object.
std::string page_api_script(std::string_view global_name, std::string_view secret);

// A call that hands one event to the page's handlers with these numbers (the admitted ones).
// The event name and the payload are written as serialised JSON, so neither can change what the
// call does.
std::string event_delivery_script(std::string_view event, std::string_view payload_json,
                                  std::span<const std::uint64_t> handlers);

}  // namespace brenvo::shell
