// The strict JSON reader and the records read with it from disk: the runtime's manifests and
// marker, a model's installation record, the llama-server lease, and the profile's package.json as
// every start-up rewrites it. Whatever a tree the readers accept, it can be copied, dumped and
// read again to the same tree; a manifest the start-up reads (up to its limit) is written back
// within a few times its compact size and readable by the next start-up, or not written at all
// when that would pass the read limit.

#include <array>

#include "features/local_models/installation.hpp"
#include "features/local_models/llama_lease.hpp"
#include "fuzz_input.hpp"
#include "platform/runtime/manifest.hpp"
#include "platform/zelk/profile.hpp"
#include "support/atomic_file.hpp"
#include "support/json.hpp"

using namespace brenvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);

  auto strict = json::parse_strict(input);
  if (strict) {
    const json::Json copy = *strict;
    auto again = json::parse_strict(json::dump_compact(copy));
    // A float may come back as another float of the same text; compare what was written.
    fuzz::require(again && json::dump_compact(*again) == json::dump_compact(copy), "a dumped tree reads back otherwise");
  }
  // The host reads no outside input in key order: it only writes flat records it made so, and
  // pretty-printed. Key order checks each key against all before it, and a deep tree's full
  // pretty form grows with the square of its depth: on large inputs that would be this target's
  // cost, not the host's.
  if (size <= 16 * 1024) {
    if (auto ordered = json::parse_strict_ordered(input)) (void)json::dump_pretty(*ordered);
  }
  constexpr std::array<std::string_view, 2> kMembers{"modelId", "marketplace"};
  (void)json::parse_strict_reading(input, kMembers);
  if (auto lenient = json::parse_lenient(input)) (void)json::dump_compact(*lenient);

  (void)parse_outer_manifest(input);
  if (auto manifest = parse_runtime_manifest(input)) (void)json::dump_compact(to_json(*manifest));
  if (auto marker = parse_installed_marker(input)) {
    auto written = serialize_installed_marker(*marker);
    fuzz::require(written.has_value(), "a marker that was read cannot be written");
    auto reread = parse_installed_marker(*written);
    fuzz::require(reread && *reread == *marker, "a written marker reads back otherwise");
  }
  (void)parse_installation(input);
  (void)parse_llama_lease(input);

  // The profile's manifest: the host's members applied, then written as the start-up writes it.
  if (strict && strict->is_object() && size <= kProfileReadLimit) {
    json::Json document = *strict;
    if (apply_managed_profile_members(document)) {
      const std::size_t compact = json::dump_compact(document).size();
      if (auto written = render_profile_package_json(document)) {
        fuzz::require(written->size() <= kProfileReadLimit, "a rewritten profile manifest is past the read limit");
        fuzz::require(written->size() <= kManifestIndentationGrowth * compact + 1,
                      "a rewritten profile manifest grew past its bound");
        auto reread = json::parse_strict(*written);
        // A float may come back as another float of the same text; compare what was written.
        fuzz::require(reread && json::dump_compact(*reread) == json::dump_compact(document),
                      "a rewritten profile manifest does not read back");
      } else {
        fuzz::require(compact + 1 > kProfileReadLimit, "a profile manifest that fits was not written");
      }
    }
  }
  return 0;
}
