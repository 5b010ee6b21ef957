// The redaction of the profile files shown after a failed start-up (each read up to the profile
// read limit), JSON and YAML or plain text, and of what the runtime printed, shown beside them.
// Only values are replaced, so the layout stays: the YAML and output sides keep every line break
// of the text, and the JSON side turns a valid document into a valid one of the same shape, in
// which only strings may differ.

#include <algorithm>

#include "fuzz_input.hpp"
#include "platform/zelk/diagnostics_redaction.hpp"
#include "support/atomic_file.hpp"
#include "support/json.hpp"

using namespace brenvo;

namespace {

bool same_shape(const json::Json& before, const json::Json& after) {
  if (before.is_string()) return after.is_string();
  if (before.type() != after.type()) return false;
  if (before.is_object()) {
    if (before.size() != after.size()) return false;
    for (auto it = before.begin(), other = after.begin(); it != before.end(); ++it, ++other) {
      if (it.key() != other.key() || !same_shape(it.value(), other.value())) return false;
    }
    return true;
  }
  if (before.is_array()) {
    if (before.size() != after.size()) return false;
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (!same_shape(before[i], after[i])) return false;
    }
    return true;
  }
  return before == after;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kProfileReadLimit) return 0;
  const std::string_view input = fuzz::text_of(data, size);
  const std::string redacted_json = diagnostics::redact_json_secrets(input);
  if (auto before = json::parse_strict(input)) {
    auto after = json::parse_strict(redacted_json);
    fuzz::require(after && same_shape(*before, *after), "the JSON redaction changed the document's shape");
  }
  const std::string yaml = diagnostics::redact_yaml_secrets(input);
  fuzz::require(std::count(yaml.begin(), yaml.end(), '\n') == std::count(input.begin(), input.end(), '\n'),
                "the YAML redaction changed the number of lines");
  // What the runtime printed is shown and logged after the same kind of redaction.
  const std::string output = diagnostics::redact_child_output(std::string(input));
  for (char line_end : {'\n', '\r'}) {
    fuzz::require(std::count(output.begin(), output.end(), line_end) == std::count(input.begin(), input.end(), line_end),
                  "the output redaction added or took away a line break");
  }
  return 0;
}
