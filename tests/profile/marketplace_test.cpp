// The managed marketplace block in "dirizi.patch.yml".

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <string_view>
#include <optional>
#include <thread>
#include <vector>

#include "platform/zelk/marketplace.hpp"
#include "support/atomic_file.hpp"
#include "profile_sandbox.hpp"

namespace brenvo {
namespace {

using testing::ProfileSandbox;
namespace fs = std::filesystem;

// Builds the managed block text: the begin marker, the hub and zelk-market entries with their
// disabled values, then the end marker.
std::string block(const char* hub, const char* market) {
  return fmt::format(
      "# Brenvo marketplace selection (managed)\n- id: hub\n  disabled: {}\n- id: zelk-market\n  disabled: {}\n"
      "# End Brenvo marketplace selection\n",
      hub, market);
}
// kNone disables both entries; kZelkFish enables only hub, and kZelkmarket enables only
// zelk-market.
const std::string kNone = block("true", "true");
const std::string kZelkFish = block("false", "true");
const std::string kZelkmarket = block("true", "false");

class MarketplaceTest : public ProfileSandbox {
 protected:
  // The patch sits at the sandbox root rather than in a profile, so these tests call the patch
  // functions on the path directly.
  fs::path patch() const { return root() / "dirizi.patch.yml"; }
  // If stat fails, the expectation fails and a zeroed struct is returned, so later comparisons
  // fail as well.
  struct stat stat_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st;
  }
};

// One rewrite case: the starting file text, the selection to write, and the exact text expected
// afterwards.
struct RewriteCase {
  const char* name;
  std::optional<std::string> before;  // nullopt: no file
  MarketplaceSelection selection;
  std::string after;
};

class RewriteTest : public MarketplaceTest, public ::testing::WithParamInterface<RewriteCase> {};

TEST_P(RewriteTest, WritesTheBlockAndKeepsTheUsersText) {
  const RewriteCase& c = GetParam();
  // In a nullopt case the path stays absent, so the step has to create the file.
  if (c.before) write(patch(), *c.before);
  auto result = write_marketplace_patch(patch(), c.selection);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(read(patch()), c.after);
  // Nothing that leftovers reports may remain beside the patch.
  EXPECT_TRUE(leftovers(root()).empty());
}

// Text that is only white space, even around an empty sequence or with U+3000, becomes just the
// block. Text before the block loses its trailing white space and gets one blank line; text after
// it loses its leading blank lines but keeps one newline. Markers in the middle of a line cut that
// line, and everything between them is replaced. A block whose end marker has no closing newline
// is replaced whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, RewriteTest,
    ::testing::Values(
        RewriteCase{"MissingFile", std::nullopt, MarketplaceSelection::None, kNone},
        RewriteCase{"EmptyFile", "", MarketplaceSelection::ZelkFish, kZelkFish},
        RewriteCase{"EmptySequence", "[]", MarketplaceSelection::None, kNone},
        RewriteCase{"EmptySequenceInWhiteSpace", " \t\n[]\r\n\u3000", MarketplaceSelection::Zelkmarket, kZelkmarket},
        RewriteCase{"OnlyWhiteSpace", "\n\n  \n", MarketplaceSelection::None, kNone},
        RewriteCase{"OtherPatchesWithoutMarkers", "- id: other\n  disabled: false\n\n\n",
                    MarketplaceSelection::ZelkFish, "- id: other\n  disabled: false\n\n" + kZelkFish},
        RewriteCase{"TextBeforeAndAfter",
                    "# héad\r\n- id: a\t\n\n\n" + kNone + "\n\n\n- id: b\n  disabled: false  \n\n",
                    MarketplaceSelection::ZelkFish,
                    "# héad\r\n- id: a\n\n" + kZelkFish + "\n- id: b\n  disabled: false  \n\n"},
        RewriteCase{"BlockAtTheStartAndEnd", kZelkFish, MarketplaceSelection::Zelkmarket, kZelkmarket},
        RewriteCase{"MarkersInsideLines",
                    "x: 1 # Brenvo marketplace selection (managed) old\nstuff\nmore # End Brenvo marketplace "
                    "selection trailing\n",
                    MarketplaceSelection::None, "x: 1\n\n" + kNone + "\ntrailing\n"},
        RewriteCase{"ABrokenBlockIsRepaired",
                    "# Brenvo marketplace selection (managed)\n- id: hub\n# End Brenvo marketplace selection",
                    MarketplaceSelection::ZelkFish, kZelkFish}),
    [](const auto& info) { return std::string(info.param.name); });

// The block is added to the user's text: near the reader's limit the result may pass it. Such a
// file is never written (no later start-up could read it): the step fails naming it and leaves it
// as it was, each time it is tried. One that fits is written and read back.
struct PatchLimitCase {
  const char* name;
  // The file text is built by this function only when the case runs.
  std::function<std::string()> text;
  std::optional<MarketplaceSelection> selection;  // nullopt: the start-up's ensure
  // Whether the step must succeed and write, or fail and leave the file as it was.
  bool written;
};

// Comment lines of the user's up to `size` bytes, then `rest`.
std::string users_text(std::size_t size, std::string_view rest = {}) {
  // Worked example: a room of 20 gets "# note\n" twice, 14 bytes, and then six '#' bytes to reach
  // 20.
  std::string text;
  const std::size_t room = size - rest.size();
  while (text.size() + 8 <= room) text += "# note\n";
  text += std::string(room - text.size(), '#');
  return text + std::string(rest);
}

// gtest prints each case by its name rather than by the struct's bytes.
void PrintTo(const PatchLimitCase& c, std::ostream* out) { *out << c.name; }

class PatchLimitTest : public MarketplaceTest, public ::testing::WithParamInterface<PatchLimitCase> {};

TEST_P(PatchLimitTest, APatchPastTheReadersLimitIsNeverWritten) {
  const PatchLimitCase& c = GetParam();
  // The starting text is already within the limit, so any failure comes from what the step adds.
  const std::string original = c.text();
  ASSERT_LE(original.size(), kProfileReadLimit);
  write(patch(), original);
  // The step runs twice on the same file: a refused file must be refused again, and an accepted
  // one must stay valid and within the limit.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt == 0 ? "first" : "again");
    auto result = c.selection ? write_marketplace_patch(patch(), *c.selection) : ensure_marketplace_patch(patch());
    const std::string after = read(patch());
    if (c.written) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_LE(after.size(), kProfileReadLimit);
      EXPECT_TRUE(after.ends_with(c.selection == MarketplaceSelection::ZelkFish ? kZelkFish : kNone));
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              fmt::format("install Brenvo profile patch ({}): the rewritten patch would be larger than {} bytes; "
                          "remove what you added to this file, or move it away so that the next start writes a new one",
                          patch().string(), kProfileReadLimit));
    // The comparison goes through EXPECT_TRUE, so a failure does not print two texts near the
    // limit in full.
    EXPECT_TRUE(after == original) << "the patch changed";
    EXPECT_TRUE(leftovers(root()).empty());
  }
}

// UsersTextAtTheLimit leaves no room, so ensure's block pushes it over; UsersTextThatJustFits
// leaves room for the block plus two separator bytes. The selection cases start from a file that
// already ends in "\n\n" and the nothing-selected block, so writing ZelkFish only turns hub's
// "true" into "false": at the limit that is one byte over, and one byte below it the result lands
// exactly on the limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, PatchLimitTest,
    ::testing::Values(
        PatchLimitCase{"UsersTextAtTheLimit", [] { return users_text(kProfileReadLimit); }, std::nullopt, false},
        PatchLimitCase{"UsersTextThatJustFits",
                       [] { return users_text(kProfileReadLimit - 2 - kNone.size()); }, std::nullopt, true},
        // "false" is one byte longer than "true".
        PatchLimitCase{"ASelectionOneByteTooLong", [] { return users_text(kProfileReadLimit, "\n\n" + kNone); },
                       MarketplaceSelection::ZelkFish, false},
        PatchLimitCase{"ASelectionThatFits", [] { return users_text(kProfileReadLimit - 1, "\n\n" + kNone); },
                       MarketplaceSelection::ZelkFish, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MarketplaceTest, ZelkFishEnablesHubAndDisablesZelkMarket) {
  ASSERT_TRUE(write_marketplace_patch(patch(), MarketplaceSelection::ZelkFish));
  std::string text = read(patch());
  // The selection shows only in the entries' disabled values: false for hub, true for zelk-market.
  EXPECT_NE(text.find("- id: hub\n  disabled: false\n"), std::string::npos);
  EXPECT_NE(text.find("- id: zelk-market\n  disabled: true\n"), std::string::npos);
}

TEST_F(MarketplaceTest, TheSameSelectionWritesNothing) {
  write(patch(), "- id: a\n\n" + kZelkmarket + "\n- id: b\n");
  // Replacing the file would give a new inode, and writing it in place would change the
  // modification time; both must stay as they were.
  struct stat before = stat_of(patch());
  ASSERT_TRUE(write_marketplace_patch(patch(), MarketplaceSelection::Zelkmarket));
  struct stat after = stat_of(patch());
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

struct MarkerErrorCase {
  const char* name;
  std::string text;
  const char* error;
};

class MarkerErrorTest : public MarketplaceTest, public ::testing::WithParamInterface<MarkerErrorCase> {};

// Each bad marker layout fails with its own message and leaves the file byte for byte.
TEST_P(MarkerErrorTest, NothingIsWritten) {
  const MarkerErrorCase& c = GetParam();
  write(patch(), c.text);
  auto result = write_marketplace_patch(patch(), MarketplaceSelection::ZelkFish);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), c.error);
  EXPECT_EQ(read(patch()), c.text);
}

// A begin or an end marker on its own is incomplete; an end marker before the begin marker is out
// of order.
INSTANTIATE_TEST_SUITE_P(
    Cases, MarkerErrorTest,
    ::testing::Values(
        MarkerErrorCase{"OnlyBegin", "a\n# Brenvo marketplace selection (managed)\n",
                        "Brenvo marketplace patch markers are incomplete"},
        MarkerErrorCase{"OnlyEnd", "# End Brenvo marketplace selection\n",
                        "Brenvo marketplace patch markers are incomplete"},
        MarkerErrorCase{"EndFirst", "# End Brenvo marketplace selection\n" + kNone,
                        "Brenvo marketplace patch markers are out of order"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MarketplaceTest, EnsureLeavesAFileWithBothMarkersAlone) {
  const std::string reversed = "# End Brenvo marketplace selection\n# Brenvo marketplace selection (managed)\n";
  // Ensure accepts any file holding both markers, even in reverse order, which
  // write_marketplace_patch refuses; the same inode shows nothing was rewritten.
  for (const std::string& text : {kZelkFish, "head\n" + kZelkmarket, reversed}) {
    write(patch(), text);
    struct stat before = stat_of(patch());
    auto result = ensure_marketplace_patch(patch());
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(read(patch()), text);
    EXPECT_EQ(stat_of(patch()).st_ino, before.st_ino);
  }
}

TEST_F(MarketplaceTest, EnsureAddsTheBlockWithNothingSelected) {
  write(patch(), "- id: mine\n");
  ASSERT_TRUE(ensure_marketplace_patch(patch()));
  // Ensure appends the nothing-selected block after one blank line, and on a missing file it
  // writes the block alone.
  EXPECT_EQ(read(patch()), "- id: mine\n\n" + kNone);
  fs::remove(patch());
  ASSERT_TRUE(ensure_marketplace_patch(patch()));
  EXPECT_EQ(read(patch()), kNone);
}

TEST_F(MarketplaceTest, EnsureFailsOnAnIncompleteBlock) {
  write(patch(), "# End Brenvo marketplace selection\n");
  auto result = ensure_marketplace_patch(patch());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Brenvo marketplace patch markers are incomplete");
}

TEST_F(MarketplaceTest, InvalidUtf8IsAReadFailureForBoth) {
  // The byte 0xFF never occurs in valid UTF-8, so both write and ensure fail at the read with the
  // same path-naming message, and the file is left unchanged.
  const std::string text = "- id: \xFF\n";
  write(patch(), text);
  const std::string expected =
      fmt::format("read Brenvo profile patch ({}): stream did not contain valid UTF-8", patch().string());
  auto written = write_marketplace_patch(patch(), MarketplaceSelection::None);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), expected);
  auto ensured = ensure_marketplace_patch(patch());
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().text(), expected);
  EXPECT_EQ(read(patch()), text);
}

TEST_F(MarketplaceTest, SetSelectionWritesIntoTheProfileOfTheZelkHome) {
  // No profile directory exists yet, so setting a selection fails with the patch path in the
  // message and creates nothing.
  auto missing = set_marketplace_selection(MarketplaceSelection::ZelkFish);
  ASSERT_FALSE(missing);
  const fs::path path = profile() / "dirizi.patch.yml";
  EXPECT_TRUE(missing.error().text().starts_with(fmt::format("install Brenvo profile patch ({}): ", path.string())))
      << missing.error().text();
  EXPECT_FALSE(fs::exists(profile()));  // it creates no directory

  // Once the profile directory exists, the selection is written into a new patch that holds only
  // the block.
  fs::create_directories(profile());
  ASSERT_TRUE(set_marketplace_selection(MarketplaceSelection::ZelkFish));
  EXPECT_EQ(read(path), kZelkFish);
}

TEST_F(MarketplaceTest, APrivatePatchFileStaysPrivateWhenTheSelectionIsWritten) {
  // The patch may hold plugin keys; the user made it readable by nobody else.
  fs::create_directories(profile());
  const fs::path path = profile() / "dirizi.patch.yml";
  write(path, "plugins:\n  secret: key\n");
  // Mode 0600 gives no access to group or others, and it must still be 0600 after the selection is
  // written.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(set_marketplace_selection(MarketplaceSelection::ZelkFish));
  EXPECT_EQ(stat_of(path).st_mode & 07777, 0600);
  EXPECT_EQ(read(path), "plugins:\n  secret: key\n\n" + kZelkFish);
}

TEST_F(MarketplaceTest, SelectionTexts) {
  for (auto selection : {MarketplaceSelection::None, MarketplaceSelection::Zelkmarket, MarketplaceSelection::ZelkFish}) {
    // The text of each selection parses back to the same selection.
    EXPECT_EQ(parse_marketplace_selection(marketplace_selection_text(selection)), selection);
  }
  EXPECT_EQ(marketplace_selection_text(MarketplaceSelection::ZelkFish), "zelk-fish");
  // Parsing is case sensitive and rejects the empty string.
  EXPECT_EQ(parse_marketplace_selection("Zelk-Fish"), std::nullopt);
  EXPECT_EQ(parse_marketplace_selection(""), std::nullopt);
}

TEST_F(MarketplaceTest, ConcurrentSelectionsNeverLoseTheBlockOrTheUsersText) {
  const std::string head = "# mine\n- id: first\n";
  const std::string tail = "- id: last\n  disabled: false\n";
  // The block starts between the user's head and tail, with a blank line on each side, and every
  // rewrite must keep that layout.
  write(patch(), head + "\n" + kNone + "\n" + tail);
  const std::vector<std::string> blocks = {kNone, kZelkFish, kZelkmarket};
  // A read counts as well formed only if it is the head, a blank line, one of the three blocks, a
  // blank line and the tail; any partial or mixed text counts as torn.
  auto well_formed = [&](const std::string& text) {
    for (const auto& b : blocks) {
      if (text == head + "\n" + b + "\n" + tail) return true;
    }
    return false;
  };

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> torn{0};
  // The reader runs alongside the writers and checks every text it reads.
  std::thread reader([&] {
    while (!done.load()) {
      if (!well_formed(read(patch()))) torn.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // (t + i) % 3 casts 0, 1 and 2 to MarketplaceSelection across the threads; when i % 5 == 0
        // the call runs ensure instead, which must leave the existing block as it is.
        auto selection = static_cast<MarketplaceSelection>((t + i) % 3);
        auto result = (i % 5 == 0) ? ensure_marketplace_patch(patch()) : write_marketplace_patch(patch(), selection);
        if (!result) failures.fetch_add(1);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  // done is set only after every writer has joined, so the reader keeps checking for the whole
  // time the writes run.
  done.store(true);
  reader.join();
  // Six threads of 40 calls make 240 calls, and none of them may fail.
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(well_formed(read(patch())));
  EXPECT_TRUE(leftovers(root()).empty());
}

}  // namespace
}  // namespace brenvo
