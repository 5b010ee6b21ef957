#pragma once
// Puts a model catalog of the test's own (for example one that points at loopback servers) in
// place of the built-in one for the whole process, until the guard goes. The host has no switch
// of its own for this: only test code reaches it, through this header.

#include <optional>
#include <string>

namespace brenvo::testing_hooks {
void replace_model_catalog_text(std::optional<std::string> text);
}  // namespace brenvo::testing_hooks

namespace brenvo::testing {

class ScopedModelCatalog {
 public:
  explicit ScopedModelCatalog(std::string text) { testing_hooks::replace_model_catalog_text(std::move(text)); }
  ~ScopedModelCatalog() { testing_hooks::replace_model_catalog_text(std::nullopt); }
  ScopedModelCatalog(const ScopedModelCatalog&) = delete;
  ScopedModelCatalog& operator=(const ScopedModelCatalog&) = delete;
};

}  // namespace brenvo::testing
