// The checks of a model host's answer to a download: "Content-Range" of a 206 to a request for the
// rest of a file, "Content-Length" as a whole number, and the status line's text. The input is
// "<offset> <size>" on its first line and the header value after it.

#include <fmt/format.h>

#include "features/local_models/download_transfer.hpp"
#include "fuzz_input.hpp"
#include "support/ascii.hpp"

using namespace brenvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text_of(data, size);
  std::uint64_t offset = 1, file_size = 10;
  if (auto newline = input.find('\n'); newline != std::string_view::npos) {
    std::string_view numbers = input.substr(0, newline);
    input.remove_prefix(newline + 1);
    if (auto blank = numbers.find(' '); blank != std::string_view::npos) {
      offset = parse_number<std::uint64_t>(numbers.substr(0, blank)).value_or(offset);
      file_size = parse_number<std::uint64_t>(numbers.substr(blank + 1)).value_or(file_size);
    }
  }
  (void)content_range_is_rest(input, offset, file_size);
  (void)parse_number<std::uint64_t>(input);
  (void)http_status_text(static_cast<long>(offset % 1000));
  if (offset < file_size) {
    fuzz::require(content_range_is_rest(fmt::format("bytes {}-{}/{}", offset, file_size - 1, file_size), offset, file_size),
                  "the rest of the file is refused");
  }
  return 0;
}
