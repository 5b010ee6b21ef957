// The search for the secrets the host knows by value: every occurrence of every one, overlapping
// ones joined, in one pass over the text.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/known_secrets.hpp"

namespace brenvo {
namespace {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

TEST(SecretSearchTest, FindsEveryOccurrenceOfEveryPatternAndJoinsOverlaps) {
  struct Case {
    const char* name;
    std::vector<std::string> patterns;
    std::string text;
    Spans spans;
    std::string redacted;
  };
  const Case cases[] = {
      {"none", {}, "abc", {}, "abc"},
      {"empty patterns are ignored", {""}, "abc", {}, "abc"},
      {"one, twice", {"sk-1"}, "a sk-1 b sk-1", {{2, 6}, {9, 13}}, "a <redacted> b <redacted>"},
      {"touching occurrences stay apart", {"ab"}, "abab", {{0, 2}, {2, 4}}, "<redacted><redacted>"},
      // One secret's occurrences are taken from the left, as a replace-all takes them.
      {"overlapping occurrences of one secret", {"aba"}, "ababa", {{0, 3}}, "<redacted>ba"},
      {"a run of one repeated byte", {"xx"}, "xxxxx", {{0, 2}, {2, 4}}, "<redacted><redacted>x"},
      {"a pattern inside another", {"secret-token", "token"}, "x secret-token y token", {{2, 14}, {17, 22}},
       "x <redacted> y <redacted>"},
      {"a pattern that begins inside another", {"abcd", "cdef"}, "abcdef", {{0, 6}}, "<redacted>"},
      // The failure links: after "abx" fails, "bx..." is still found.
      {"a match found through a failure link", {"abc", "bxy"}, "abxy", {{1, 4}}, "a<redacted>"},
      {"a longer pattern ending where a shorter one does", {"b", "abb"}, "abb", {{0, 3}}, "<redacted>"},
      {"bytes beyond ASCII", {"\xe2\x82\xac\xff"}, "x\xe2\x82\xac\xff", {{1, 5}}, "x<redacted>"},
  };
  for (const auto& c : cases) {
    SecretSearch search(c.patterns);
    EXPECT_EQ(search.spans(c.text), c.spans) << c.name;
    EXPECT_EQ(search.redact(c.text), c.redacted) << c.name;
  }
}

// Many secrets, each of them over and over: the result is that of replacing each in turn.
TEST(SecretSearchTest, ManySecretsOverALongTextGiveWhatOneAtATimeGives) {
  std::vector<std::string> patterns;
  for (int i = 0; i < 200; ++i) patterns.push_back("secret-" + std::to_string(i * 7919 % 1000) + "-end");
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + " " + patterns[i % 200 * 37 % 200] + " x\n";
  std::string expected = text;
  for (const std::string& pattern : patterns) {
    for (std::size_t at = expected.find(pattern); at != std::string::npos; at = expected.find(pattern, at)) {
      expected.replace(at, pattern.size(), kRedacted);
    }
  }
  EXPECT_TRUE(SecretSearch(patterns).redact(text) == expected);
}

}  // namespace
}  // namespace brenvo
