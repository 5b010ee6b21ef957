// The PATH handed to runtime children, the new part of the runtime's log and its tail.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/zelk/process.hpp"
#include "support/sandbox.hpp"
#include "support/known_secrets.hpp"
#include "support/utf8.hpp"

namespace brenvo {
namespace {

const std::string kOmitted = "\u2026 earlier startup output omitted\n";

class RuntimePathTest : public testing::Sandbox {};

TEST_F(RuntimePathTest, PutsTheRuntimeBinFirstAndDropsEmptyEntries) {
  struct Case {
    std::optional<std::string> host_path;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "/rt/bin"},
      {"", "/rt/bin"},
      {"/usr/bin:/bin", "/rt/bin:/usr/bin:/bin"},
      {":/usr/bin::/bin:", "/rt/bin:/usr/bin:/bin"},
      {"/opt/a b/bin:/rt/bin", "/rt/bin:/opt/a b/bin:/rt/bin"},
  };
  for (const auto& c : cases) {
    set_env("PATH", c.host_path);
    auto path = runtime_path_env("/rt/bin");
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(*path, c.expected) << c.host_path.value_or("<unset>");
    // The host's own environment stays as it was.
    const char* now = std::getenv("PATH");
    EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, c.host_path);
  }
}

TEST_F(RuntimePathTest, RefusesAnEntryThatHoldsTheSeparator) {
  set_env("PATH", "/usr/bin");
  auto path = runtime_path_env("/data/run:time/bin");
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().is<DesktopError::Message>());
  EXPECT_EQ(path.error().text(), "construct runtime PATH: path segment contains `:`");
}

TEST(TailStartupOutputTest, KeepsTheLastBytesFromACharacterStart) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const std::string euro = "\u20ac";        // 3 bytes
  const std::string emoji = "\U0001F600";   // 4 bytes
  const Case cases[] = {
      {"empty", "", ""},
      {"exactly the limit", std::string(65536, 'a'), std::string(65536, 'a')},
      {"one byte over", "x" + std::string(65536, 'a'), kOmitted + std::string(65536, 'a')},
      // The cut point falls on the second byte of a three-byte character: 65,534 bytes remain.
      {"cut inside a character", euro + std::string(65534, 'a'), kOmitted + std::string(65534, 'a')},
      // The cut point is a character start: the character stays.
      {"cut at a character start", "x" + emoji + std::string(65532, 'a'), kOmitted + emoji + std::string(65532, 'a')},
      {"much longer", std::string(200000, 'b') + "end", kOmitted + std::string(65533, 'b') + "end"},
  };
  for (const auto& c : cases) {
    std::string tail = tail_startup_output(c.input);
    EXPECT_EQ(tail, c.expected) << c.name;
    EXPECT_TRUE(utf8::is_valid(tail)) << c.name;
  }
}

class LogOutputTest : public testing::Sandbox {};

TEST_F(LogOutputTest, ReadsOnlyWhatFollowsTheStartOffset) {
  auto log = root() / "zelk.log";
  write(log, "earlier launch\nthis launch\n");
  struct Case {
    std::uint64_t offset;
    std::string expected;
  };
  const Case cases[] = {
      {0, "earlier launch\nthis launch\n"},
      {15, "this launch\n"},
      {27, ""},
      {1000, ""},  // the log was made shorter than the offset
  };
  for (const auto& c : cases) {
    auto text = read_new_log_output(log, c.offset);
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text, c.expected) << c.offset;
  }
}

TEST_F(LogOutputTest, ReplacesInvalidUtf8) {
  auto log = root() / "zelk.log";
  write(log, "old\ninvalid: \x80\xff\xc3(\n");
  auto text = read_new_log_output(log, 4);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "invalid: \ufffd\ufffd\ufffd(\n");
}

TEST_F(LogOutputTest, MissingLogIsAFileError) {
  auto log = root() / "logs" / "zelk.log";
  auto text = read_new_log_output(log, 0);
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().is<DesktopError::File>());
  EXPECT_EQ(text.error().text(), "read Zelk log (" + log.string() + "): No such file or directory (os error 2)");
}

// Only the end of a long output is read. Where that end starts inside a line, the line's start was
// not read: it may have been what made a secret recognisable (a header's name, most of a known
// secret), so the rest of that line is never shown.
TEST_F(LogOutputTest, ReadsOnlyTheEndOfALongOutputAndShowsNoPieceOfWhatItCouldNotRedact) {
  const std::string secret(64, 'f');
  remember_secret(secret);
  struct Case {
    const char* name;
    std::string output;
    std::string expected;
  };
  std::string filler;
  for (int i = 0; filler.size() < 100000; ++i) filler += "filler line " + std::to_string(i) + " of the runtime's output\n";
  std::string secrets;
  for (int i = 0; i < 5000; ++i) secrets += secret;
  const std::string shown_setting = filler + "MODEL_API_KEY=<redacted>\nlast line\n";
  const Case cases[] = {
      {"lines shorter than the margin", filler, kOmitted + filler.substr(filler.size() - 65536)},
      {"header credentials longer than what is read",
       "Authorization: Bearer " + std::string(200000, 'c') + "\nlast line\n", kOmitted + "last line\n"},
      {"a known secret cut by the start of what is read", secrets + "\nlast line\n", kOmitted + "last line\n"},
      {"a line longer than what is read", std::string(200000, 'z'), kOmitted},
      {"a secret setting within what is read", filler + "MODEL_API_KEY=sk-live-AAAA1111\nlast line\n",
       kOmitted + shown_setting.substr(shown_setting.size() - 65536)},
      {"a secret setting whose name was not read", "MODEL_API_KEY=" + std::string(200000, 'c') + "\nlast line\n",
       kOmitted + "last line\n"},
  };
  auto log = root() / "zelk.log";
  for (const auto& c : cases) {
    write(log, "earlier launch\n" + c.output);
    auto text = read_new_log_output(log, 15);
    ASSERT_TRUE(text) << c.name << ": " << text.error().text();
    EXPECT_EQ(*text, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace brenvo
