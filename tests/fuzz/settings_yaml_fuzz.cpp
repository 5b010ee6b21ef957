// The Zelk home's "settings.yaml", which the status page reads as soon as it loads: any bytes give
// an answer, at once.

#include "app/startup_locale.hpp"
#include "fuzz_input.hpp"

using namespace brenvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)parse_startup_locale(fuzz::text_of(data, size));
  return 0;
}
