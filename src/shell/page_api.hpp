#pragma once
// The page-side API, in two scripts that the shell injects into the top frame of a window's page
// before the page's own scripts run, and only on a page whose origin the window admits (the app's
// own origin and the runtime's current one):
// - in a script world of its own, which no script of the page and no frame can reach, the part
//   that holds the per-process secret and the message handler: it posts each invocation with the
//   address of the document it runs in, and hands events to the page;
// - in the page's own world, the API object: invoke(command, args) returns a promise of the
//   command's result (rejected with the error text); listen(event, handler) subscribes through the
//   invocation "plugin:event|listen" (so the allow-list decides, as for any command), calls the
//   handler with {event, id, payload} for each event, and resolves to a function that ends the
//   subscription (through "plugin:event|unlisten"); a refused subscription rejects with the
//   refusal text.
// The two talk over a message channel whose one end the page's script hands over as the document
// starts; nothing the page's scripts change (prototypes, toJSON, globals) reaches the message the
// handler gets.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenvo::shell {

// The script world that holds the message handler and the secret.
inline constexpr std::string_view kPageApiWorld = "brenvo-page-api";
// The name of the script message handler, registered in that world only.
inline constexpr std::string_view kMessageHandlerName = "brenvo";
// The property of that world's window through which the shell hands events to the page.
inline constexpr std::string_view kEventHookName = "__brenvoDeliverEvent";

// The script of the page's own world, for the API object's global name, on pages of `origins`
// ("scheme://host[:port]", as the page's location spells them).
std::string page_api_script(std::string_view global_name, std::span<const std::string> origins);

// The script of the API's own world, for the per-process secret that marks its messages, on pages
// of `origins`.
std::string page_api_world_script(std::string_view secret, std::span<const std::string> origins);

// A call, to be run in the API's world, that hands one event to the page's handlers with these
// numbers (the admitted ones). The event name and the payload are written as serialised JSON, so
// neither can change what the call does.
std::string event_delivery_script(std::string_view event, std::string_view payload_json,
                                  std::span<const std::uint64_t> handlers);

}  // namespace brenvo::shell
