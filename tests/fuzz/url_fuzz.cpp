// The URL parser (external links, the runtime's address): whatever it accepts, its serialised form
// parses again to the same form.

#include <string>

#include "fuzz_input.hpp"
#include "support/url.hpp"

using namespace brenvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = url::parse(fuzz::text_of(data, size));
  if (!parsed) return 0;
  const std::string href = parsed->href();
  auto again = url::parse(href);
  fuzz::require(again.has_value(), "a serialised URL does not parse");
  fuzz::require(again->href() == href, "a serialised URL parses to another form");
  return 0;
}
