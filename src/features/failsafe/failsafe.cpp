/*
 * Resets the failsafe record under its lock, keeping the reinstalled-bundle list.
 */
#include "features/failsafe/failsafe.hpp"

namespace brenvo {

void clear_failsafe(FailsafeState& state) {
  auto record = state.record.lock();
  record->pending.reset();
  record->recovering = false;
  record->active_recovery = 0;
}

}  // namespace brenvo
