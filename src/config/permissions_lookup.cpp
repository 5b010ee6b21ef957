#include "config/permissions.hpp"

// Kept apart from permissions.cpp so that the build-time generator, which links that file, needs
// none of the compiled-in tables.

namespace brenvo::config {

const ShellOperation* find_shell_operation(std::string_view command) {
  for (const auto& op : shell_operations()) {
    if (op.command == command) return &op;
  }
  return nullptr;
}

}  // namespace brenvo::config
