#include <gtest/gtest.h>

#include "support/utf8.hpp"

namespace brenvo {
namespace {

TEST(Utf8Test, LossyReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE4\xB8", "\xEF\xBF\xBD"},                        // truncated three-byte sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is three invalid bytes
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // overlong
      {"中文", "中文"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::lossy(c.in), c.out);
}

TEST(Utf8Test, CutsAtCharacterBoundaries) {
  std::string text = "a中b";  // 'a', 3 bytes, 'b'
  EXPECT_EQ(utf8::floor_boundary(text, 2), 1u);
  EXPECT_EQ(utf8::ceil_boundary(text, 2), 4u);
  EXPECT_EQ(utf8::floor_boundary(text, 99), text.size());
  EXPECT_EQ(utf8::count_scalars(text), 3u);
  EXPECT_EQ(utf8::take_scalars(text, 2), "a中");
  EXPECT_EQ(utf8::take_scalars(text, 10), text);
}

TEST(Utf8Test, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(utf8::trim(" \t\u3000x y\u00a0\r\n"), "x y");
  EXPECT_EQ(utf8::trim("\u2003"), "");
  EXPECT_EQ(utf8::trim("\u200bx"), "\u200bx");  // zero width space is not White_Space
}

}  // namespace
}  // namespace brenvo
