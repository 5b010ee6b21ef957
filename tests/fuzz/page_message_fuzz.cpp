// A message posted by a page's API object (secret "s"), read and then handled as the shell does:
// its arguments copied into the invocation and an answer enveloped.

#include <utility>
#include <variant>

#include "fuzz_input.hpp"
#include "shell/invoke.hpp"

using namespace brenvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = shell::parse_page_message(fuzz::text_of(data, size), "s");
  if (!message) return 0;
  shell::Invocation invocation{message->command, "main", "brenvo://localhost/", message->args};
  if (const auto* args = std::get_if<json::Json>(&invocation.args)) {
    (void)shell::reply_envelope(json::dump_compact(*args));
  }
  return 0;
}
