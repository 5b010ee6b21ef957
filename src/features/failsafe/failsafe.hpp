#pragma once
// What the plugin-load failsafe remembers between a failed start-up and the user's decision.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/zelk/state.hpp"
#include "support/fatal.hpp"

namespace brenvo {

struct FailsafeRecord {
  std::optional<PluginLoadFailure> pending;
  bool recovering = false;
  // The accepted recovery that may still act (0: none). A start-up that runs between the
  // acceptance and the recovery thread clears it, and the stale thread then removes nothing.
  std::uint64_t active_recovery = 0;
  std::uint64_t last_recovery = 0;
  // The host's own bundles for which a recovery reinstalled the runtime during this run. Kept
  // across start-ups: when one fails again, a further reinstall would not help, and the failure
  // is shown with its start-up log instead of being offered for recovery.
  std::vector<std::string> reinstalled_for;
};

struct FailsafeState {
  PoisonMutex<FailsafeRecord> record{"failsafe state"};
};

// Empties `pending` and `recovering` (and the active recovery); `reinstalled_for` stays.
void clear_failsafe(FailsafeState& state);

}  // namespace brenvo
