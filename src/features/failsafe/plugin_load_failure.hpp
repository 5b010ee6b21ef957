#pragma once
// Finds a runtime plugin that failed to load in the runtime's start-up output.

#include <optional>
#include <string_view>

#include "platform/zelk/state.hpp"

namespace brenvo {

bool is_valid_package_name(std::string_view name);
std::optional<PluginLoadFailure> parse_plugin_load_failure(std::string_view output);

}  // namespace brenvo
