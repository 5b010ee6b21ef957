#pragma once
// The secrets this process hands to its children: the control bridge's token and the llama API
// key, and the values the profile files hold under secret-looking names. A child may print them
// (its environment, a request it logs, a file it writes), and the host shows and writes what its
// children print: the status page, the start-up log, the desktop log. Every such text passes
// through `redact_known_secrets`, before any cut, so that no part of a secret is ever shown.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvo {

inline constexpr std::string_view kRedacted = "<redacted>";

// Where a set of fixed texts occurs in a text, all of them in one pass over it (an Aho-Corasick
// automaton): the work is linear in the text, however many texts are looked for and however
// often they occur. Built once for a set; searching is const and may run on several threads.
class SecretSearch {
 public:
  explicit SecretSearch(std::span<const std::string> patterns);

  bool empty() const { return longest_ == 0; }
  std::size_t longest() const { return longest_; }

  // The stretches of `text` to hide, in order, as [begin, end). Each pattern's occurrences are
  // taken from the left, as a replace-all would (in "xxxx" the pattern "xx" is found twice, not
  // three times); occurrences of different patterns that overlap are joined into one stretch, so
  // that no piece of either shows. Stretches that only touch stay apart.
  std::vector<std::pair<std::size_t, std::size_t>> spans(std::string_view text) const;

  // The text with each stretch replaced by "<redacted>", built in one pass.
  std::string redact(std::string_view text) const;

 private:
  struct Node {
    int fail = 0;
    int first_child = -1;
    int next_sibling = -1;
    // The length of the longest pattern that ends at this node (0: none): the node's own when it
    // ends one, else its failure node's.
    std::uint32_t out = 0;
    int pattern = -1;  // which pattern that is
    unsigned char byte = 0;
  };
  int child(int node, unsigned char byte) const;

  std::vector<Node> nodes_;
  std::vector<int> root_next_;  // the root's move for every byte, so that most bytes cost one look
  std::size_t longest_ = 0;
};

// Adds a secret where it is handed to a child; an empty value is ignored. Secrets are kept for
// the life of the process: a child may print them until it ends.
void remember_secret(std::string value);
// The same for many values at once (one search built for all of them).
void remember_secrets(std::vector<std::string> values);

// The text with every occurrence of a remembered secret replaced by "<redacted>".
std::string redact_known_secrets(std::string text);

// The search over the secrets remembered so far (never null; empty when there are none).
std::shared_ptr<const SecretSearch> known_secret_search();

// The length of the longest remembered secret (0 when none): a reader that keeps only part of a
// child's output reads this much more, so that a secret cut at the edge is still recognised.
std::size_t longest_known_secret();

}  // namespace brenvo
