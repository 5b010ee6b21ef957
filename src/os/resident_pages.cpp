#include "os/resident_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace brenvo {

void drop_file_backed_pages(std::span<const std::byte> bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + bytes.size()) / page * page;
  if (last <= first) return;
  // Only pages that hold nothing else: the neighbours' data keeps its pages. A failure leaves
  // the pages resident, which costs memory and nothing else.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace brenvo
