// The runtime archive's reading: the gzip decoder with its checksums feeding the tar reader, which
// unpacks beneath a directory of its own (emptied after every input). Nothing may land outside it.

#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

#include "fuzz_input.hpp"
#include "platform/runtime/extract.hpp"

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
  // The gzip decoder runs inside: each stream takes its chunk buffers anew, which is most of the
  // time an input takes here, so it runs once.
  // The installer unpacks into a directory it has made.
  const fs::path destination = workspace() / "destination";
  fs::create_directories(destination);
  (void)extract_runtime_archive(input, destination);
  fuzz::require(fs::is_empty(workspace() / "beside"), "an archive wrote beside its destination");
  std::error_code ec;
  fs::remove_all(destination, ec);
  return 0;
}
