/*
 * Tests the desktop log writer, the resolution of the zelk home from the environment, and hex
 * encoding together with the generated secrets.
 */
#include <gtest/gtest.h>

#include <regex>

#include "os/random.hpp"
#include "support/desktop_log.hpp"
#include "support/sandbox.hpp"

namespace brenvo {
namespace {

class DesktopLogTest : public testing::Sandbox {};

TEST_F(DesktopLogTest, AppendsOneCleanLinePerCall) {
  set_env("XDG_DATA_HOME", root().string());
  shell::AppHandle app;
  // CR and LF each become a space, so "a\r\nb" is logged as "a  b" and every call adds exactly one
  // line, an empty message included.
  append_desktop_log(app, "webview", "a\r\nb");
  append_desktop_log(app, "desktop", "");
  std::string content = read(root() / "com.brenvo.app" / "logs" / "desktop.log");
  EXPECT_TRUE(std::regex_match(content, std::regex(R"(\[\d+\] webview: a  b\n\[\d+\] desktop: \n)"))) << content;
}

TEST_F(DesktopLogTest, UnwritableDirectoryIsIgnored) {
  // A regular file where the app directory belongs makes writing impossible; the call has to
  // return quietly and leave that file unchanged.
  write(root() / "com.brenvo.app", "a file where the directory should be");
  set_env("XDG_DATA_HOME", root().string());
  append_desktop_log(shell::AppHandle(), "desktop", "Brenvo started");
  EXPECT_EQ(read(root() / "com.brenvo.app"), "a file where the directory should be");
}

TEST_F(DesktopLogTest, ZelkHomeFollowsTheEnvironment) {
  struct Case {
    std::optional<std::string> zelk_home;
    std::string expected;
  };
  set_env("HOME", "/home/u");
  // Unset and empty ZELK_HOME both fall back to HOME/.zelk; any other value is taken as given,
  // relative and trailing slash included.
  const Case cases[] = {
      {std::nullopt, "/home/u/.zelk"},
      {"", "/home/u/.zelk"},
      {"rel/dir/", "rel/dir/"},
      {"/abs", "/abs"},
  };
  for (const auto& c : cases) {
    set_env("ZELK_HOME", c.zelk_home);
    EXPECT_EQ(resolve_zelk_home().value().string(), c.expected);
  }
}

TEST(HexTest, EncodesLowercaseWithoutSeparators) {
  const unsigned char bytes[] = {0x00, 0x0A, 0xFF};
  EXPECT_EQ(hex_encode(std::basic_string_view<unsigned char>(bytes, 3)), "000aff");
  EXPECT_EQ(hex_encode(std::string_view()), "");
  std::string a = make_secret(), b = make_secret();
  // 64 hex characters, two per byte, so 32 bytes, and all of them lowercase.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace brenvo
