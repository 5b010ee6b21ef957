// The lease record "process.json": its exact bytes, the strict reader, and how paths compare.

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "features/local_models/llama_lease.hpp"
#include "support/sandbox.hpp"

namespace brenvo {
namespace {

namespace fs = std::filesystem;

using Members = std::vector<std::pair<std::string, std::string>>;

// The eight members with valid values, as raw JSON texts.
Members valid_members() {
  return {{"schemaVersion", "1"},
          {"ownerId", R"("4242-1700000000000000000")"},
          {"ownerPid", "4242"},
          {"llamaPid", "4343"},
          {"processStartedAtUnix", "1700000000"},
          {"executable", R"("/rt/tools/llama/llama-server")"},
          {"modelId", R"("m")"},
          {"createdAtUnix", "1700000001"}};
}

std::string object_text(const Members& members) {
  std::string text = "{";
  for (const auto& [key, value] : members) {
    // The comma goes in only once something follows the opening brace, so no members give "{}" and
    // {{"a","1"},{"b","2"}} gives {"a":1,"b":2}; keys and values are pasted in unescaped.
    if (text.size() > 1) text += ",";
    text += "\"" + key + "\":" + value;
  }
  return text + "}";
}

// Replaces the value of every member named `key` and leaves the other seven valid; a key that is
// not among them leaves the whole object valid.
Members with(std::string key, std::string value) {
  Members members = valid_members();
  for (auto& member : members) {
    if (member.first == key) member.second = value;
  }
  return members;
}

// Drops the named member, leaving seven, so a case can test that the reader needs that one member.
Members without(const std::string& key) {
  Members members = valid_members();
  std::erase_if(members, [&](const auto& member) { return member.first == key; });
  return members;
}

TEST(LeaseRecord, isWrittenPrettyInDeclarationOrderWithoutAFinalLineFeed) {
  LlamaLease lease{1, "4242-1700000000000000000", 4242, 4343, 1700000000,
                   fs::path("/rt/a \"q\" \\ b/\u00e9/llama-server"), "qwen", 1700000001};
  auto text = render_llama_lease(lease);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text,
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"ownerId\": \"4242-1700000000000000000\",\n"
            "  \"ownerPid\": 4242,\n"
            "  \"llamaPid\": 4343,\n"
            "  \"processStartedAtUnix\": 1700000000,\n"
            "  \"executable\": \"/rt/a \\\"q\\\" \\\\ b/\u00e9/llama-server\",\n"
            "  \"modelId\": \"qwen\",\n"
            "  \"createdAtUnix\": 1700000001\n"
            "}");
  // The reader must give back an equal lease, so the writer and the reader agree on every member,
  // the escaped path included.
  auto back = parse_llama_lease(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, lease);
}

TEST(LeaseRecord, anExecutablePathThatIsNotUtf8CannotBeWritten) {
  LlamaLease lease;
  // Byte 0xFF never occurs in UTF-8, so the path cannot go into a JSON string and rendering fails
  // with a Json error naming the byte.
  lease.executable = fs::path(std::string("/rt/llama-\xff-server"));
  auto text = render_llama_lease(lease);
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().is<DesktopError::Json>());
  EXPECT_NE(text.error().text().find("invalid UTF-8 byte"), std::string::npos) << text.error().text();
}

TEST(LeaseRecord, theReaderTakesAllEightMembersOfTheirTypesAndIgnoresOthers) {
  struct Case {
    std::string name;
    std::string text;
  };
  Members extra = valid_members();
  extra.emplace_back("comment", R"({"nested":[1,null]})");
  // 4294967295 is 2^32-1, the largest pid that fits 32 bits, and 18446744073709551615 is 2^64-1. A
  // start time of 0 and a schema version of 2 are still accepted, so the reader does not refuse by
  // version.
  const Case accepted[] = {
      {"compact", object_text(valid_members())},
      {"surrounding whitespace", " \n\t" + object_text(valid_members()) + "\r\n "},
      {"another member", object_text(extra)},
      {"largest 32-bit pid", object_text(with("llamaPid", "4294967295"))},
      {"largest 64-bit time", object_text(with("processStartedAtUnix", "18446744073709551615"))},
      {"start time not yet confirmed", object_text(with("processStartedAtUnix", "0"))},
      {"a schema this host does not write", object_text(with("schemaVersion", "2"))},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name);
    auto lease = parse_llama_lease(c.text);
    EXPECT_TRUE(lease) << lease.error().text();
  }
  // The compact text of the valid members must give exactly these fields; the executable's text
  // becomes a path.
  auto parsed = parse_llama_lease(object_text(valid_members()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (LlamaLease{1, "4242-1700000000000000000", 4242, 4343, 1700000000,
                                 "/rt/tools/llama/llama-server", "m", 1700000001}));
}

TEST(LeaseRecord, theReaderRefusesWhatIsNotExactlyALease) {
  struct Case {
    std::string name;
    std::string text;
  };
  Members twice = valid_members();
  twice.emplace_back("llamaPid", "4343");
  // These cases cover a wrong shape, a value of the wrong type, and a number one past its limit
  // (2^32 for the 32-bit fields, 2^64 for times). "4e3" and "4343.0" are refused even though their
  // values are whole, so a number must be written as plain digits.
  std::vector<Case> refused = {
      {"empty", ""},
      {"empty object", "{}"},
      {"an array", "[" + object_text(valid_members()) + "]"},
      {"text after the object", object_text(valid_members()) + " x"},
      {"two objects", object_text(valid_members()) + object_text(valid_members())},
      {"byte-order mark", "\xEF\xBB\xBF" + object_text(valid_members())},
      {"member twice", object_text(twice)},
      {"start time null", object_text(with("processStartedAtUnix", "null"))},
      {"pid as a text", object_text(with("llamaPid", R"("4343")"))},
      {"negative pid", object_text(with("llamaPid", "-1"))},
      {"pid with a fraction", object_text(with("llamaPid", "4343.0"))},
      {"pid with an exponent", object_text(with("llamaPid", "4e3"))},
      {"pid of 2^32", object_text(with("llamaPid", "4294967296"))},
      {"owner pid of 2^32", object_text(with("ownerPid", "4294967296"))},
      {"schema of 2^32", object_text(with("schemaVersion", "4294967296"))},
      {"time past 64 bits", object_text(with("createdAtUnix", "18446744073709551616"))},
      {"executable as a number", object_text(with("executable", "7"))},
      {"owner id null", object_text(with("ownerId", "null"))},
  };
  // Adds one case for each of the eight members left out, so every member is required.
  for (const auto& [key, value] : valid_members()) refused.push_back({"without " + key, object_text(without(key))});
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto lease = parse_llama_lease(c.text);
    ASSERT_FALSE(lease);
    // Every refusal, whether of syntax, type, range or a missing member, is reported as a Json
    // error.
    EXPECT_TRUE(lease.error().is<DesktopError::Json>()) << lease.error().text();
  }
}

class SamePathTest : public testing::Sandbox {};

TEST_F(SamePathTest, existingPathsCompareByTheFileTheyNameOthersByTheirComponents) {
  fs::path file = root() / "rt" / "llama-server";
  write(file, "x");
  fs::create_directory_symlink(root() / "rt", root() / "link");
  fs::path missing = root() / "gone" / "llama-server";
  struct Case {
    fs::path a;
    fs::path b;
    bool same;
  };
  // When the file exists, ".", "..", repeated slashes and a directory symlink all name the same
  // file. For a missing file, only "." and repeated slashes are dropped; ".." stays a plain name
  // and letter case counts.
  const Case cases[] = {
      {file, file, true},
      {file, root() / "rt" / "." / "llama-server", true},
      {file, fs::path(root().string() + "//rt///llama-server"), true},
      {file, root() / "link" / "llama-server", true},
      {file, root() / "rt" / ".." / "rt" / "llama-server", true},
      {file, root() / "rt" / "other", false},
      {missing, fs::path(root().string() + "//gone/./llama-server"), true},
      {missing, root() / "gone" / "LLAMA-SERVER", false},
      {missing, root() / "x" / ".." / "gone" / "llama-server", false},  // no file: ".." is only a name
      {missing, file, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.string() + " ~ " + c.b.string());
    EXPECT_EQ(same_path(c.a, c.b), c.same);
    // Each pair is checked both ways, so `same_path` must not depend on which side exists.
    EXPECT_EQ(same_path(c.b, c.a), c.same);
  }
  // For an existing file `canonical_executable` resolves the link and "." to the file's canonical
  // path; a missing path comes back as it was given.
  EXPECT_EQ(canonical_executable(root() / "link" / "." / "llama-server"), fs::canonical(file));
  EXPECT_EQ(canonical_executable(missing), missing);
}

}  // namespace
}  // namespace brenvo
