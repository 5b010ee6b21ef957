#pragma once
// The reply of GET "/v1/state": the host's whole state for the runtime's plugin.

#include "shell/app.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace brenvo {

Result<json::Json> build_control_snapshot(const shell::AppHandle& app);

}  // namespace brenvo
