#pragma once
// The secrets this process hands to its children: the control bridge's token and the llama API
// key. A child may print them (its environment, a request it logs, a file it writes), and the host
// shows and writes what its children print: the status page, the start-up log, the desktop log.
// Every such text passes through `redact_known_secrets`, before any cut, so that no part of a
// secret is ever shown.

#include <cstddef>
#include <string>
#include <string_view>

namespace brenvo {

inline constexpr std::string_view kRedacted = "<redacted>";

// Adds a secret where it is handed to a child; an empty value is ignored. Secrets are kept for
// the life of the process: a child may print them until it ends.
void remember_secret(std::string value);

// The text with every occurrence of a remembered secret replaced by "<redacted>".
std::string redact_known_secrets(std::string text);

// The length of the longest remembered secret (0 when none): a reader that keeps only part of a
// child's output reads this much more, so that a secret cut at the edge is still recognised.
std::size_t longest_known_secret();

}  // namespace brenvo
