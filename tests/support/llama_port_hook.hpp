#pragma once
// Lets a test act on the port reserved for llama-server before the server is started, for
// example take it, as another program may. The host has no switch of its own for this: only test
// code reaches it, through this header.

#include <cstdint>
#include <functional>

namespace brenvo::testing_hooks {
void on_llama_port_reserved(std::function<void(std::uint16_t)> hook);
}  // namespace brenvo::testing_hooks

namespace brenvo::testing {

class ScopedLlamaPortHook {
 public:
  explicit ScopedLlamaPortHook(std::function<void(std::uint16_t)> hook) {
    testing_hooks::on_llama_port_reserved(std::move(hook));
  }
  ~ScopedLlamaPortHook() { testing_hooks::on_llama_port_reserved(nullptr); }
  ScopedLlamaPortHook(const ScopedLlamaPortHook&) = delete;
  ScopedLlamaPortHook& operator=(const ScopedLlamaPortHook&) = delete;
};

}  // namespace brenvo::testing
