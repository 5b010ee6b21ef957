#include "support/known_secrets.hpp"

#include <algorithm>
#include <vector>

#include "support/fatal.hpp"

namespace brenvo {
namespace {

// Never freed: detached threads may still log while the process ends.
PoisonMutex<std::vector<std::string>>& known_secrets() {
  static auto* secrets = new PoisonMutex<std::vector<std::string>>("known secrets");
  return *secrets;
}

}  // namespace

void remember_secret(std::string value) {
  if (value.empty()) return;
  auto secrets = known_secrets().lock();
  if (std::find(secrets->begin(), secrets->end(), value) == secrets->end()) secrets->push_back(std::move(value));
}

std::string redact_known_secrets(std::string text) {
  auto secrets = known_secrets().lock();
  for (const std::string& secret : *secrets) {
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedacted.size())) {
      text.replace(at, secret.size(), kRedacted);
    }
  }
  return text;
}

std::size_t longest_known_secret() {
  auto secrets = known_secrets().lock();
  std::size_t longest = 0;
  for (const std::string& secret : *secrets) longest = std::max(longest, secret.size());
  return longest;
}

}  // namespace brenvo
