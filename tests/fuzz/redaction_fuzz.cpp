// The redaction of the profile files shown after a failed start-up: JSON, and YAML or plain text.
// The YAML side keeps every line of the text, whatever it replaces.

#include <algorithm>

#include "fuzz_input.hpp"
#include "platform/zelk/diagnostics_redaction.hpp"

using namespace brenvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);
  (void)diagnostics::redact_json_secrets(input);
  const std::string yaml = diagnostics::redact_yaml_secrets(input);
  fuzz::require(std::count(yaml.begin(), yaml.end(), '\n') == std::count(input.begin(), input.end(), '\n'),
                "the YAML redaction changed the number of lines");
  return 0;
}
