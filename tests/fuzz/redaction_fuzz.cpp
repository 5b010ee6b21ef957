// The redaction of the profile files shown after a failed start-up (each read up to the profile
// read limit), JSON and YAML or plain text, and of what the runtime printed, shown beside them.
// Only values are replaced, so the layout stays: the YAML and output sides keep every line break
// of the text, and the JSON side turns a valid document into a valid one of the same shape, in
// which only strings may differ (and the keys inside a secret's value, each replaced by a marker
// of its own). Each shape of the table (redaction_cases.hpp) put before the input is hidden as the
// table says, whatever follows it, and each harmless line put there is kept.

#include <algorithm>
#include <span>
#include <string>

#include "fuzz_input.hpp"
#include "platform/zelk/diagnostics_redaction.hpp"
#include "redaction_cases.hpp"
#include "support/atomic_file.hpp"
#include "support/json.hpp"

using namespace brenvo;

namespace {

// Inputs up to this size also get the table put before them: every row is redacted with them.
constexpr std::size_t kTableInputLimit = 64 * 1024;

bool same_shape(const json::OrderedJson& before, const json::OrderedJson& after) {
  if (before.is_string()) return after.is_string();
  if (before.type() != after.type()) return false;
  if (before.is_object()) {
    if (before.size() != after.size()) return false;
    for (auto it = before.begin(), other = after.begin(); it != before.end(); ++it, ++other) {
      if (it.key() != other.key() && !other.key().starts_with("<redacted")) return false;
      if (!same_shape(it.value(), other.value())) return false;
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

template <class Redact>
void check_table(std::string_view input, std::span<const redaction_cases::Shape> shapes,
                 std::span<const std::string_view> harmless, Redact redact) {
  for (const auto& shape : shapes) {
    const std::string shown = redact(std::string(shape.input) + std::string(input));
    fuzz::require(shown.starts_with(shape.expected), "a shape of the table was not hidden as the table says");
  }
  for (std::string_view line : harmless) {
    fuzz::require(redact(std::string(line) + std::string(input)).starts_with(line), "a harmless line was changed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kProfileReadLimit) return 0;
  const std::string_view input = fuzz::text_of(data, size);
  const std::string redacted_json = diagnostics::redact_json_secrets(input);
  if (auto before = json::parse_strict_ordered(input)) {
    auto after = json::parse_strict_ordered(redacted_json);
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
  // What a profile file holds as secrets is found in any text, whatever it holds.
  (void)diagnostics::profile_secret_values(input, false);
  (void)diagnostics::profile_secret_values(input, true);
  if (size <= kTableInputLimit) {
    check_table(input, redaction_cases::kOutputShapes, redaction_cases::kOutputHarmless,
                [](std::string text) { return diagnostics::redact_child_output(std::move(text)); });
    check_table(input, redaction_cases::kYamlShapes, redaction_cases::kYamlHarmless,
                [](const std::string& text) { return diagnostics::redact_yaml_secrets(text); });
    check_table(input, redaction_cases::kJsonShapes, redaction_cases::kJsonHarmless,
                [](const std::string& text) { return diagnostics::redact_json_secrets(text); });
  }
  return 0;
}
