#pragma once
// What the plugin-load failsafe remembers between a failed start-up and the user's decision.

#include <optional>

#include "platform/zelk/state.hpp"
#include "support/fatal.hpp"

namespace brenvo {

struct FailsafeRecord {
  std::optional<PluginLoadFailure> pending;
  bool recovering = false;
};

struct FailsafeState {
  PoisonMutex<FailsafeRecord> record{"failsafe state"};
};

void clear_failsafe(FailsafeState& state);

}  // namespace brenvo
