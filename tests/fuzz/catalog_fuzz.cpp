// The model catalog's reader and checks, and what the host makes of a catalog it accepted.

#include "features/local_models/catalog.hpp"
#include "fuzz_input.hpp"

using namespace brenvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto catalog = parse_catalog(fuzz::text_of(data, size));
  if (!catalog) return 0;
  for (const auto& model : catalog->models) {
    auto found = find_model_in(*catalog, model.id);
    fuzz::require(found.has_value(), "a model of the catalog is not found in it");
    (void)model_total_size(model);
  }
  return 0;
}
