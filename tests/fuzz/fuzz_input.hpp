#pragma once
// What every fuzz target shares: the input as text, a check that stops the run (a crash that
// libFuzzer and the replay both report) when an expectation about a reader's answer fails, and
// the most heap a call held at once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <algorithm>
#include <string_view>

namespace brenvo::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz target: %s\n", what);
  std::abort();
}

// The sanitizers' allocator reports each allocation and release; without them (the replay's
// build) nothing is counted and the peak is unknown.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                          void (*)(const volatile void*)) __attribute__((weak));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void*) __attribute__((weak));

// The heap the program holds, and the most it held since the last reset, by the hooks below.
struct HeapCounter {
  static inline std::atomic<std::int64_t> live{0};
  static inline std::atomic<std::int64_t> peak{0};
  static void on_malloc(const volatile void*, std::size_t size) {
    const std::int64_t now =
        live.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed) + static_cast<std::int64_t>(size);
    std::int64_t seen = peak.load(std::memory_order_relaxed);
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
  }
  static void on_free(const volatile void* pointer) {
    live.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(pointer)), std::memory_order_relaxed);
  }
};

// How many bytes the heap held at most, beyond what it held before, while `work` ran; nothing
// where allocations cannot be counted.
template <typename Work>
std::optional<std::size_t> heap_peak_of(Work&& work) {
  static const bool counting = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                               __sanitizer_get_allocated_size != nullptr &&
                               __sanitizer_install_malloc_and_free_hooks(HeapCounter::on_malloc, HeapCounter::on_free) != 0;
  const std::int64_t before = HeapCounter::live.load();
  HeapCounter::peak.store(before);
  work();
  if (!counting) return std::nullopt;
  return static_cast<std::size_t>(std::max<std::int64_t>(0, HeapCounter::peak.load() - before));
}

}  // namespace brenvo::fuzz
