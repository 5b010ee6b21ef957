// The runtime archive's reading: the gzip decoder with its checksums, then the tar reader
// unpacking beneath a directory of its own (emptied after every input). Nothing may land outside it.

#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

#include "fuzz_input.hpp"
#include "platform/runtime/extract.hpp"
#include "platform/runtime/gzip_stream.hpp"

using namespace brenvo;
namespace fs = std::filesystem;

namespace {

// <temporary directory>/brenvo-fuzz-XXXXXX/{destination,beside}: "beside" must stay empty.
const fs::path& workspace() {
  static const fs::path path = [] {
    std::string pattern = (fs::temp_directory_path() / "brenvo-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    fs::create_directories(fs::path(pattern) / "beside");
    std::atexit([] { std::error_code ec; fs::remove_all(workspace(), ec); });
    return fs::path(pattern);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data), size);

  GzipStream stream(input);
  if (!stream.start()) std::abort();
  for (;;) {
    auto chunk = stream.next();
    if (!chunk || chunk->empty()) break;
  }

  const fs::path destination = workspace() / "destination";
  (void)extract_runtime_archive(input, destination);
  fuzz::require(fs::is_empty(workspace() / "beside"), "an archive wrote beside its destination");
  std::error_code ec;
  fs::remove_all(destination, ec);
  return 0;
}
