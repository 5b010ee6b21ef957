#pragma once
// Lets a test act on the port reserved for the runtime child or for llama-server before the child
// is started, for example take it, as another program may. The host has no switch of its own for
// this: only test code reaches it, through this header.

#include <cstdint>
#include <functional>

namespace brenvo::testing_hooks {
void on_zelk_port_reserved(std::function<void(std::uint16_t)> hook);
void on_llama_port_reserved(std::function<void(std::uint16_t)> hook);
}  // namespace brenvo::testing_hooks

namespace brenvo::testing {

template <void (*Set)(std::function<void(std::uint16_t)>)>
class ScopedPortHook {
 public:
  explicit ScopedPortHook(std::function<void(std::uint16_t)> hook) { Set(std::move(hook)); }
  ~ScopedPortHook() { Set(nullptr); }
  ScopedPortHook(const ScopedPortHook&) = delete;
  ScopedPortHook& operator=(const ScopedPortHook&) = delete;
};

using ScopedZelkPortHook = ScopedPortHook<&testing_hooks::on_zelk_port_reserved>;
using ScopedLlamaPortHook = ScopedPortHook<&testing_hooks::on_llama_port_reserved>;

}  // namespace brenvo::testing
