#pragma once
// Lets a test act on the port reserved for the runtime child before the child is started, for
// example take it, as another program may. The host has no switch of its own for this: only test
// code reaches it, through this header.

#include <cstdint>
#include <functional>

namespace brenvo::testing_hooks {
void on_zelk_port_reserved(std::function<void(std::uint16_t)> hook);
}  // namespace brenvo::testing_hooks

namespace brenvo::testing {

class ScopedZelkPortHook {
 public:
  explicit ScopedZelkPortHook(std::function<void(std::uint16_t)> hook) {
    testing_hooks::on_zelk_port_reserved(std::move(hook));
  }
  ~ScopedZelkPortHook() { testing_hooks::on_zelk_port_reserved(nullptr); }
  ScopedZelkPortHook(const ScopedZelkPortHook&) = delete;
  ScopedZelkPortHook& operator=(const ScopedZelkPortHook&) = delete;
};

}  // namespace brenvo::testing
