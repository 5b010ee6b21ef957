#include "support/known_secrets.hpp"

#include <algorithm>
#include <deque>
#include <unordered_set>

#include "support/fatal.hpp"

namespace brenvo {

SecretSearch::SecretSearch(std::span<const std::string> patterns) {
  nodes_.emplace_back();
  for (std::size_t index = 0; index < patterns.size(); ++index) {
    const std::string& pattern = patterns[index];
    if (pattern.empty()) continue;
    int node = 0;
    for (char c : pattern) {
      const auto byte = static_cast<unsigned char>(c);
      int next = child(node, byte);
      if (next < 0) {
        next = static_cast<int>(nodes_.size());
        Node added;
        added.byte = byte;
        added.next_sibling = nodes_[node].first_child;
        nodes_.push_back(added);
        nodes_[node].first_child = next;
      }
      node = next;
    }
    if (nodes_[node].pattern < 0) nodes_[node].pattern = static_cast<int>(index);
    nodes_[node].out = static_cast<std::uint32_t>(pattern.size());
    longest_ = std::max(longest_, pattern.size());
  }
  root_next_.assign(256, 0);
  for (int c = nodes_[0].first_child; c >= 0; c = nodes_[c].next_sibling) root_next_[nodes_[c].byte] = c;
  // Failure links in breadth-first order: a node's failure node is shallower, so it is done first.
  std::deque<int> queue;
  for (int c = nodes_[0].first_child; c >= 0; c = nodes_[c].next_sibling) queue.push_back(c);
  while (!queue.empty()) {
    const int node = queue.front();
    queue.pop_front();
    if (nodes_[node].out == 0) {
      nodes_[node].out = nodes_[nodes_[node].fail].out;
      nodes_[node].pattern = nodes_[nodes_[node].fail].pattern;
    }
    for (int c = nodes_[node].first_child; c >= 0; c = nodes_[c].next_sibling) {
      int fail = nodes_[node].fail;
      int next = -1;
      while ((next = fail == 0 ? root_next_[nodes_[c].byte] : child(fail, nodes_[c].byte)) < 0) fail = nodes_[fail].fail;
      nodes_[c].fail = next == c ? 0 : next;
      queue.push_back(c);
    }
  }
}

int SecretSearch::child(int node, unsigned char byte) const {
  for (int c = nodes_[node].first_child; c >= 0; c = nodes_[c].next_sibling) {
    if (nodes_[c].byte == byte) return c;
  }
  return -1;
}

std::vector<std::pair<std::size_t, std::size_t>> SecretSearch::spans(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> found;
  if (empty()) return found;
  int last_pattern = -1;  // the pattern of the last stretch's last occurrence
  int node = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    int next = -1;
    while (node != 0 && (next = child(node, byte)) < 0) node = nodes_[node].fail;
    node = node == 0 ? root_next_[byte] : next;
    if (const std::uint32_t length = nodes_[node].out; length != 0) {
      std::pair<std::size_t, std::size_t> span{i + 1 - length, i + 1};
      const int pattern = nodes_[node].pattern;
      // The same pattern again before its last occurrence ends: a replace-all skips it.
      if (!found.empty() && span.first < found.back().second && pattern == last_pattern) continue;
      // Ends only grow: a span that reaches back into earlier ones swallows them.
      while (!found.empty() && span.first < found.back().second) {
        span.first = std::min(span.first, found.back().first);
        found.pop_back();
      }
      found.push_back(span);
      last_pattern = pattern;
    }
  }
  return found;
}

std::string SecretSearch::redact(std::string_view text) const {
  const auto found = spans(text);
  if (found.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const auto& [begin, end] : found) {
    out.append(text.substr(copied, begin - copied));
    out += kRedacted;
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

namespace {

struct KnownSecrets {
  std::vector<std::string> values;
  std::unordered_set<std::string> seen;
  std::shared_ptr<const SecretSearch> search = std::make_shared<const SecretSearch>(std::span<const std::string>());
};

// Never freed: detached threads may still log while the process ends.
PoisonMutex<KnownSecrets>& known_secrets() {
  static auto* secrets = new PoisonMutex<KnownSecrets>("known secrets");
  return *secrets;
}

}  // namespace

void remember_secrets(std::vector<std::string> values) {
  auto secrets = known_secrets().lock();
  bool added = false;
  for (std::string& value : values) {
    if (value.empty() || !secrets->seen.insert(value).second) continue;
    secrets->values.push_back(std::move(value));
    added = true;
  }
  // Built anew when secrets are added (once per start-up); searches under way keep theirs.
  if (added) secrets->search = std::make_shared<const SecretSearch>(secrets->values);
}

void remember_secret(std::string value) { remember_secrets({std::move(value)}); }

std::shared_ptr<const SecretSearch> known_secret_search() { return known_secrets().lock()->search; }

std::string redact_known_secrets(std::string text) {
  // The lock is held only to take the search: the pass itself may be long (8 MiB of a profile file).
  const auto search = known_secret_search();
  if (search->empty()) return text;
  return search->redact(text);
}

std::size_t longest_known_secret() { return known_secret_search()->longest(); }

}  // namespace brenvo
