// The profile's "package.json": the host's members are set, everything else is kept, the file is
// written with keys in byte order and a final line feed, and only when its bytes change.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/zelk/profile.hpp"
#include "support/atomic_file.hpp"
#include "profile_sandbox.hpp"

namespace brenvo {
namespace {

using testing::ProfileSandbox;
namespace fs = std::filesystem;

constexpr std::string_view kNewProfile = R"({
  "brenvo": {
    "managed": true,
    "schemaVersion": 1
  },
  "dependencies": {},
  "name": "zelk-profile-brenvo",
  "private": true,
  "zelk": {
    "profile": {
      "bundles": [
        "@orvane-ai/zelk-base",
        "@orvane-ai/zelk-web-app",
        "@zelk-fish/hub",
        "zelkmarket",
        "@brenvo/brenvo"
      ]
    }
  }
}
)";

const json::Json kManagedBundles = {"@orvane-ai/zelk-base", "@orvane-ai/zelk-web-app", "@zelk-fish/hub",
                                    "zelkmarket", "@brenvo/brenvo"};

class PackageJsonTest : public ProfileSandbox {
 protected:
  fs::path manifest() const { return profile() / "package.json"; }
  void write_manifest(std::string_view text) { write(manifest(), text); }
  json::Json installed_manifest() {
    auto parsed = json::parse_strict(read(manifest()));
    EXPECT_TRUE(parsed) << parsed.error().text();
    return parsed ? *parsed : json::Json();
  }
};

TEST_F(PackageJsonTest, ANewProfileGetsTheManagedMembersInKeyOrderWithAFinalLineFeed) {
  auto result = install_profile(runtime_);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(read(manifest()), kNewProfile);
}

TEST_F(PackageJsonTest, KeepsEveryMemberTheHostDoesNotManageAtEveryLevel) {
  write_manifest(R"({
    "zelk": {"theme": "dark", "profile": {"extra": {"list": [1, 2.5, "ü", null]}, "bundles": ["mine"]}},
    "scripts": {"start": "zelk"},
    "name": 42,
    "private": false,
    "dependencies": {"left-pad": "1.3.0", "@brenvo/brenvo": "0.0.1", "@brenvo/zelk-local-model": "1.0.0"},
    "brenvo": {"managed": false, "note": "replaced as a whole"}
  })");
  auto result = install_profile(runtime_);
  ASSERT_TRUE(result) << result.error().text();

  json::Json expected = {
      {"brenvo", {{"managed", true}, {"schemaVersion", 1}}},
      {"dependencies", {{"left-pad", "1.3.0"}}},
      {"name", 42},
      {"private", false},
      {"scripts", {{"start", "zelk"}}},
      {"zelk",
       {{"theme", "dark"},
        {"profile",
         {{"extra", {{"list", {1, 2.5, "ü", nullptr}}}},
          {"bundles", {"@orvane-ai/zelk-base", "@orvane-ai/zelk-web-app", "@zelk-fish/hub", "zelkmarket",
                       "@brenvo/brenvo", "mine"}}}}}}};
  EXPECT_EQ(installed_manifest(), expected);
  // Byte order of keys at every level, non-ASCII written as UTF-8, and a final line feed.
  const std::string text = read(manifest());
  EXPECT_LT(text.find("\"bundles\""), text.find("\"extra\""));
  EXPECT_LT(text.find("\"profile\""), text.find("\"theme\""));
  EXPECT_NE(text.find("\"ü\""), std::string::npos);
  EXPECT_TRUE(text.ends_with("}\n"));
}

struct BundlesCase {
  const char* name;
  const char* bundles;  // JSON of the old "bundles", or nullptr when absent
  json::Json expected_user_bundles;
};

class BundlesTest : public PackageJsonTest, public ::testing::WithParamInterface<BundlesCase> {};

TEST_P(BundlesTest, UserBundlesFollowTheManagedOnes) {
  const BundlesCase& c = GetParam();
  write_manifest(c.bundles ? fmt::format(R"({{"zelk": {{"profile": {{"bundles": {}}}}}}})", c.bundles)
                           : std::string(R"({"zelk": {"profile": {}}})"));
  auto result = install_profile(runtime_);
  ASSERT_TRUE(result) << result.error().text();
  json::Json expected = kManagedBundles;
  for (const auto& bundle : c.expected_user_bundles) expected.push_back(bundle);
  EXPECT_EQ(installed_manifest()["zelk"]["profile"]["bundles"], expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BundlesTest,
    ::testing::Values(
        BundlesCase{"UserNamesKeptRetiredAndManagedDropped",
                    R"(["mine", 7, "zelkmarket", "@brenvo/zelk-local-model", "mine"])", {"mine", "mine"}},
        BundlesCase{"ManagedNamesInAnotherOrderAreNotRepeated",
                    R"(["@brenvo/brenvo", "@orvane-ai/zelk-base", "other", "@zelk-fish/hub"])", {"other"}},
        BundlesCase{"ComparisonIsCaseSensitive", R"(["ZelkMarket", null, {"a": 1}])", {"ZelkMarket"}},
        BundlesCase{"AnObjectIsReplaced", R"({"mine": true})", json::Json::array()},
        BundlesCase{"ATextIsReplaced", R"("mine")", json::Json::array()},
        BundlesCase{"AbsentBundles", nullptr, json::Json::array()}),
    [](const auto& info) { return std::string(info.param.name); });

// 20,000 levels in 40 KB: rewritten pretty-printed, such a manifest grew to 800 MB, too large for
// every later start to read.
const std::string kNestedPastTheLimit = R"({"k": )" + std::string(20'000, '[') + std::string(20'000, ']') + "}\n";

struct ShapeCase {
  const char* name;
  const char* manifest;
  const char* error;  // the display text; nullptr for the JSON reader's own error
};

class ShapeErrorTest : public PackageJsonTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(ShapeErrorTest, FailsWithoutTouchingTheProfile) {
  const ShapeCase& c = GetParam();
  write_manifest(c.manifest);
  auto before = snapshot(home_);
  auto result = install_profile(runtime_);
  ASSERT_FALSE(result);
  if (c.error == nullptr) {
    EXPECT_TRUE(result.error().is<DesktopError::Json>()) << result.error().text();
  } else {
    EXPECT_EQ(result.error().text(), c.error);
  }
  // Nothing is written before the document is known to be good.
  EXPECT_EQ(snapshot(home_), before);
  EXPECT_EQ(read(manifest()), c.manifest);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShapeErrorTest,
    ::testing::Values(
        ShapeCase{"AnArray", "[]", "Brenvo profile package.json must be an object"},
        ShapeCase{"AText", R"("profile")", "Brenvo profile package.json must be an object"},
        ShapeCase{"DependenciesAnArray", R"({"dependencies": []})", "Brenvo profile dependencies must be an object"},
        ShapeCase{"DependenciesNull", R"({"dependencies": null})", "Brenvo profile dependencies must be an object"},
        ShapeCase{"ZelkANumber", R"({"zelk": 5})", "Brenvo profile zelk field must be an object"},
        ShapeCase{"ProfileAText", R"({"zelk": {"profile": "x"}})", "Brenvo profile manifest must be an object"},
        ShapeCase{"NotJson", R"({"name": )", nullptr},
        ShapeCase{"TextAfterTheDocument", R"({} {})", nullptr},
        ShapeCase{"ByteOrderMark", "\xEF\xBB\xBF{}", nullptr},
        ShapeCase{"NestedPastTheLimit", kNestedPastTheLimit.c_str(), nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The reader's error names the manifest and the place, and quotes nothing of it: what it would
// have quoted may be a secret, and the error is shown on the status page and in the desktop log.
TEST_F(PackageJsonTest, AManifestTheReaderRefusesIsNamedWithThePlaceAndNoneOfItsContent) {
  struct Case {
    const char* name;
    std::string manifest;
    std::string error;  // after "<path> is not valid JSON: "
  };
  const Case cases[] = {
      {"a control character in a string", "{\"note\": \"sk-live-SECRET1\x01\"}\n",
       "syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped to "
       "\\u0001 at line 1 column 26"},
      {"a string that never ends", "{\n  \"apiKey\": \"sk-live-SECRET1\n}\n",
       "syntax error while parsing value - invalid string: control character U+000A (LF) must be escaped to "
       "\\u000A or \\n at line 3 column 0"},
      {"a word that is no literal", "{\"apiKey\": sk-live-SECRET1}",
       "syntax error while parsing value - invalid literal at line 1 column 12"},
      {"text after the document", "{}\nsk-live-SECRET1'; expected x",
       "syntax error while parsing value - invalid literal; expected end of input at line 2 column 1"},
      {"a member given twice", "{\"sk-live-SECRET1\": 1, \"sk-live-SECRET1\": 2}", "a member appears twice in one object"},
      {"nested past the limit", kNestedPastTheLimit, "recursion limit exceeded at line 1 column 518"},
  };
  for (const auto& c : cases) {
    write_manifest(c.manifest);
    auto result = install_profile(runtime_);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().is<DesktopError::Json>()) << c.name;
    EXPECT_EQ(result.error().text(), manifest().string() + " is not valid JSON: " + c.error) << c.name;
    EXPECT_EQ(result.error().text().find("sk-live"), std::string::npos) << c.name;
  }
}

TEST_F(PackageJsonTest, AManifestNestedUpToTheLimitIsRewrittenWithItsMembers) {
  // The manifest's object and 511 arrays inside it.
  const std::string deep = std::string(json::kMaxNesting - 1, '[') + std::string(json::kMaxNesting - 1, ']');
  write_manifest(R"({"deep": )" + deep + "}");
  auto result = install_profile(runtime_);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(json::dump_compact(installed_manifest()["deep"]), deep);
}

// Manifests the reader takes, each as large or as deep as it allows: every one is either written
// back no more than kManifestIndentationGrowth times its compact form and readable by the next
// start-up, or refused with a message naming it and left byte for byte; the next start-up does
// the same again.
struct RewriteCase {
  const char* name;
  std::function<std::string()> manifest;
  bool rewritten;
};

// `{"deep": [[...[0,0,...]...]]}` with `levels` arrays, filled with zeros up to `size` bytes.
std::string deep_manifest(std::size_t levels, std::size_t size) {
  const std::string head = R"({"deep": )" + std::string(levels, '[') + "0";
  const std::string tail = std::string(levels, ']') + "}";
  std::string text = head;
  while (text.size() + 2 + tail.size() <= size) text += ",0";
  return text + std::string(size - text.size() - tail.size(), ' ') + tail;
}

// A manifest of exactly `size` bytes: `element` repeated in one array, each element on a line of
// its own after `indent` blanks.
std::string wide_manifest(std::string_view element, std::size_t indent, std::size_t size) {
  std::string text = R"({"list": [)";
  const std::string tail = "]}";
  const std::string line = "\n" + std::string(indent, ' ') + std::string(element);
  text += line.substr(1);
  while (text.size() + 1 + line.size() + tail.size() <= size) text += "," + line;
  return text + std::string(size - text.size() - tail.size(), ' ') + tail;
}

// A compact manifest of exactly `size` bytes: one long text in an array.
std::string compact_manifest(std::size_t size) {
  const std::string head = R"({"list":[")";
  const std::string tail = R"("]})";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

void PrintTo(const RewriteCase& c, std::ostream* out) { *out << c.name; }

class RewriteBoundTest : public PackageJsonTest, public ::testing::WithParamInterface<RewriteCase> {};

TEST_P(RewriteBoundTest, TheNextStartReadsWhatThisOneWroteOrBothRefuseIt) {
  const RewriteCase& c = GetParam();
  const std::string original = c.manifest();
  ASSERT_LE(original.size(), kProfileReadLimit);
  ASSERT_TRUE(json::parse_strict(original)) << "the reader takes every manifest of the table";
  write_manifest(original);

  for (const char* start : {"first start", "next start"}) {
    SCOPED_TRACE(start);
    const std::string before = read(manifest());
    auto result = install_profile(runtime_);
    const std::string after = read(manifest());
    if (!c.rewritten) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(),
                fmt::format("install Brenvo profile ({}): the rewritten manifest would be larger than {} bytes; "
                            "remove members you added to this file, or move it away so that the next start "
                            "writes a new one",
                            manifest().string(), kProfileReadLimit));
      EXPECT_TRUE(after == original) << "the manifest changed";
      EXPECT_TRUE(leftovers(profile()).empty());
      continue;
    }
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_LE(after.size(), kProfileReadLimit);
    auto written = json::parse_strict(after);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_LE(after.size(), kManifestIndentationGrowth * json::dump_compact(*written).size());
    // The user's member as it was, the host's beside it.
    auto read_back = json::parse_strict(original);
    EXPECT_TRUE((*written)["list"] == (*read_back)["list"] && (*written)["deep"] == (*read_back)["deep"]);
    EXPECT_EQ((*written)["zelk"]["profile"]["bundles"], kManagedBundles);
    if (std::string_view(start) == "next start") EXPECT_TRUE(after == before) << "the next start wrote again";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RewriteBoundTest,
    ::testing::Values(
        // Written fully indented, these grew 500 times and no later start could read them.
        RewriteCase{"DeepIn32KiB", [] { return deep_manifest(json::kMaxNesting - 2, 32 * 1024); }, true},
        RewriteCase{"DeepIn1MiB", [] { return deep_manifest(json::kMaxNesting - 2, 1024 * 1024); }, true},
        // One wide array at the top, and one 100 levels down.
        RewriteCase{"WideInTheLimit", [] { return wide_manifest("0", 0, kProfileReadLimit); }, true},
        RewriteCase{"WideAndDeep", [] { return deep_manifest(100, 1024 * 1024); }, true},
        // Numbers the writer spells longer than the reader read them.
        RewriteCase{"ShortFloats", [] { return wide_manifest("1e14", 0, 1024 * 1024); }, true},
        RewriteCase{"ShortFloatsPastTheLimit", [] { return wide_manifest("1e14", 0, 4 * 1024 * 1024); }, false},
        // At the limit: indented by its user, smaller once written; compact, the host's members
        // take it past the limit.
        RewriteCase{"AtTheLimitIndented", [] { return wide_manifest("\"a\"", 64, kProfileReadLimit); }, true},
        RewriteCase{"AtTheLimitCompact", [] { return compact_manifest(kProfileReadLimit); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PackageJsonTest, AnUnchangedDocumentIsNotRewritten) {
  ASSERT_TRUE(install_profile(runtime_));
  struct stat before {};
  ASSERT_EQ(::stat(manifest().c_str(), &before), 0);
  ASSERT_TRUE(install_profile(runtime_));
  struct stat after {};
  ASSERT_EQ(::stat(manifest().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(PackageJsonTest, MembersInAnotherOrderAreRewrittenOnceThenLeftAlone) {
  // The same content as a new profile, keys in reverse order and compact.
  write_manifest(R"({"zelk":{"profile":{"bundles":["@orvane-ai/zelk-base","@orvane-ai/zelk-web-app",)"
                 R"("@zelk-fish/hub","zelkmarket","@brenvo/brenvo"]}},"private":true,"name":"zelk-profile-brenvo",)"
                 R"("dependencies":{},"brenvo":{"schemaVersion":1,"managed":true}})");
  ASSERT_TRUE(install_profile(runtime_));
  EXPECT_EQ(read(manifest()), kNewProfile);
  struct stat first {};
  ::stat(manifest().c_str(), &first);
  ASSERT_TRUE(install_profile(runtime_));
  struct stat second {};
  ::stat(manifest().c_str(), &second);
  EXPECT_EQ(second.st_ino, first.st_ino);
}

TEST_F(PackageJsonTest, ADirectoryNamedPackageJsonIsNotReplaced) {
  fs::create_directories(manifest() / "inside");
  auto result = install_profile(runtime_);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with(fmt::format("install Brenvo profile ({}): ", manifest().string())))
      << result.error().text();
  EXPECT_TRUE(fs::is_directory(manifest() / "inside"));
  EXPECT_TRUE(leftovers(profile()).empty());
}

TEST_F(PackageJsonTest, ProfileDirectoryThatCannotBeCreatedIsAFileError) {
  write(home_ / "profiles", "a file where a directory belongs");
  auto result = install_profile(runtime_);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with(fmt::format("create Brenvo profile ({}): ", profile().string())))
      << result.error().text();
}

}  // namespace
}  // namespace brenvo
