// The Zelk home's "settings.yaml", which the status page asks for as soon as it loads: any bytes up
// to the file's read limit give an answer, at once (the search's time limit per input) and in a
// few megabytes whatever the file holds.

#include "app/startup_locale.hpp"
#include "fuzz_input.hpp"
#include "support/atomic_file.hpp"

using namespace brenvo;

namespace {

// The host may grow by 16 MB while it reads the file, the reader's own buffers included.
constexpr std::size_t kHeapLimit = 16 * 1000 * 1000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The file is read up to its limit; longer ones are never parsed.
  if (size > kRecordReadLimit) return 0;
  auto peak = fuzz::heap_peak_of([&] { (void)parse_startup_locale(fuzz::text_of(data, size)); });
  fuzz::require(!peak || *peak <= kHeapLimit, "reading the settings took more than 16 MB of heap");
  return 0;
}
