#include "features/failsafe/plugin_recovery.hpp"

namespace brenvo {

Result<ZelkStatus> recover_failed_plugin(const shell::AppHandle& /*app*/) {
  // The removal and the restart come here.
  return fail_message("no plugin recovery is pending");
}

}  // namespace brenvo
