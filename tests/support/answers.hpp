#pragma once
// The answer a page gets to an invocation, for tests that call the dispatcher or the invocation
// path without a shell: the result given at once, or what the body of a command that answers
// later gives when it is run here.

#include <optional>
#include <utility>
#include <variant>

#include "shell/invoke.hpp"

namespace brenvo::testing {

inline shell::InvokeResult answered(shell::Answer answer) {
  if (auto* later = std::get_if<shell::AnswerLater>(&answer)) return later->body();
  return std::get<shell::InvokeResult>(std::move(answer));
}

inline std::optional<shell::InvokeResult> answered(std::optional<shell::Answer> answer) {
  if (!answer) return std::nullopt;
  return answered(std::move(*answer));
}

}  // namespace brenvo::testing
