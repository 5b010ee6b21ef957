/*
 * Tests the readers for the outer manifest, the payload manifest and the installed marker, along
 * with the JSON file reader, the runtime-relative path joiner and the runtime id check. Most input
 * is built by outer_text and payload, which splice replacement pieces into a fixed JSON template
 * so that each case changes one member. A refused parse must come back as a Json error whose text
 * contains an expected fragment. A file that cannot be read must come back as a File error
 * instead. Only the ReadJsonFile tests touch the disk, through the sandbox's root() and write().
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/runtime/install.hpp"
#include "platform/runtime/manifest.hpp"
#include "support/sandbox.hpp"

namespace brenvo {
namespace {

// Sixty-four characters, the length of a SHA-256 digest written in hex.
const std::string kSha = std::string(64, 'a');

// schema is spliced in unquoted, so a case can pass any number text such as "2.0" or "-1". extra
// is appended right after archiveSize, so it must begin with its own comma.
std::string outer_text(std::string schema = "2", std::string extra = "") {
  return "{\n  \"schemaVersion\": " + schema +
         ",\n  \"runtimeId\": \"linux-x64-lite-0123456789abcdef0123\",\n  \"target\": \"linux-x64\",\n"
         "  \"runtimeEdition\": \"lite\",\n  \"archive\": \"brenvo-runtime-linux-x64-lite.tar.gz\",\n"
         "  \"archiveSha256\": \"" +
         kSha + "\",\n  \"archiveSize\": 87170207" + extra + "\n}\n";
}

// A payload manifest with the given replacements of its parts.
std::string payload(std::string top = "\"schemaVersion\": 2", std::string edition = "\"lite\"",
                    std::string local = "\"localInference\": null,",
                    std::string versions = R"({"node": "24.19.0", "pnpm": "10.34.10", "zelk": "0.1.1-rc.2", "brenvoPlugin": "0.1.0"})",
                    std::string entries =
                        R"({"node": "bin/node", "zelk": "z.js", "pnpm": "p.cjs", "brenvoPlugin": "lib/node_modules/@brenvo/brenvo"})") {
  // top replaces the whole schemaVersion member, so callers can add sibling members there. local
  // sits before versions and must carry its own trailing comma, or be empty to leave
  // localInference out.
  return "{" + top + ", \"runtimeId\": \"id\", \"target\": \"linux-x64\", \"runtimeEdition\": " + edition + ", " + local +
         " \"versions\": " + versions + ", \"entries\": " + entries + "}";
}

// The text has an archive member, but the expected OuterManifest has no field for it, so the
// reader must accept it and drop it.
TEST(OuterManifestReader, ReadsTheTextAsBuiltAndPassesOverTheArchiveName) {
  auto outer = parse_outer_manifest(outer_text());
  ASSERT_TRUE(outer) << outer.error().text();
  EXPECT_EQ(*outer, (OuterManifest{2, "linux-x64-lite-0123456789abcdef0123", "linux-x64", RuntimeEdition::Lite, kSha,
                                   87170207}));
}

TEST(OuterManifestReader, RefusesMalformedDocuments) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // a part of the reader's text
  };
  // 4294967296 is one past the u32 maximum and 18446744073709551616 is one past the u64 maximum.
  // An empty fragment matches any text, so those cases only check that the parse fails with a Json
  // error. The repeated-member case shows that a duplicate key is refused rather than overwriting
  // the first value.
  const Case cases[] = {
      {"schema above u32", outer_text("4294967296"), "u32"},
      {"negative schema", outer_text("-1"), "u32"},
      {"fractional schema", outer_text("2.0"), "floating point"},
      {"size above u64", R"({"schemaVersion":2,"runtimeId":"a","target":"t","runtimeEdition":"lite","archiveSha256":"s","archiveSize":18446744073709551616})", "u64"},
      {"exponent size", R"({"schemaVersion":2,"runtimeId":"a","target":"t","runtimeEdition":"lite","archiveSha256":"s","archiveSize":1e3})", "u64"},
      {"missing size", R"({"schemaVersion":2,"runtimeId":"a","target":"t","runtimeEdition":"lite","archiveSha256":"s"})", "archiveSize"},
      {"null id", R"({"schemaVersion":2,"runtimeId":null,"target":"t","runtimeEdition":"lite","archiveSha256":"s","archiveSize":1})", "runtimeId"},
      {"capitalised edition", R"({"schemaVersion":2,"runtimeId":"a","target":"t","runtimeEdition":"Lite","archiveSha256":"s","archiveSize":1})", "expected `lite` or `full`"},
      {"empty edition", R"({"schemaVersion":2,"runtimeId":"a","target":"t","runtimeEdition":"","archiveSha256":"s","archiveSize":1})", "expected `lite` or `full`"},
      {"repeated member", outer_text("2", ",\n  \"target\": \"other\""), "target"},
      {"text after the document", outer_text() + "x", ""},
      {"not an object", "[]", "struct OuterManifest"},
      {"byte-order mark", "\xEF\xBB\xBF" + outer_text(), ""},
  };
  // ASSERT_FALSE stops the test before error() could be read from a successful result.
  for (const Case& c : cases) {
    auto outer = parse_outer_manifest(c.text);
    ASSERT_FALSE(outer) << c.name;
    EXPECT_TRUE(outer.error().is<DesktopError::Json>()) << c.name;
    EXPECT_NE(outer.error().text().find(c.error), std::string::npos) << c.name << ": " << outer.error().text();
  }
}

// An unknown schema number (3) and unknown nested members still parse, because judging them is
// left to the installation. Trailing whitespace is accepted, unlike the trailing "x" refused
// above.
TEST(OuterManifestReader, ReadsAnySchemaNumberForTheInstallationToJudge) {
  auto outer = parse_outer_manifest(outer_text("3", ",\n  \"extra\": {\"a\": [1, null]}"));
  ASSERT_TRUE(outer) << outer.error().text();
  EXPECT_EQ(outer->schema_version, 3u);
  EXPECT_TRUE(parse_outer_manifest(outer_text() + " \t\r\n"));
}

// Every case here has localInference either absent or null, and each must parse with
// local_inference empty, whichever edition it names.
TEST(RuntimeManifestReader, ReadsWhatTheInstallationJudgesLater) {
  struct Case {
    std::string name;
    std::string text;
  };
  const Case cases[] = {
      {"without localInference", payload("\"schemaVersion\": 2", "\"lite\"", "")},
      {"with localInference null", payload()},
      {"full edition with localInference null", payload("\"schemaVersion\": 2", "\"full\"")},
      {"schema 3", payload("\"schemaVersion\": 3")},
      {"extra members everywhere",
       payload("\"schemaVersion\": 2, \"extra\": {\"x\": null}", "\"lite\"", "\"localInference\": null,",
               R"({"node": "24.19.0", "pnpm": "10.34.10", "zelk": "0.1.1-rc.2", "brenvoPlugin": "0.1.0", "more": 1})",
               R"({"node": "bin/node", "zelk": "z.js", "pnpm": "p.cjs", "brenvoPlugin": "b", "llama": [1]})")},
  };
  for (const Case& c : cases) {
    auto manifest = parse_runtime_manifest(c.text);
    ASSERT_TRUE(manifest) << c.name << ": " << manifest.error().text();
    EXPECT_FALSE(manifest->local_inference) << c.name;
    EXPECT_EQ(manifest->versions.pnpm, "10.34.10") << c.name;
    EXPECT_EQ(manifest->entries.node, "bin/node") << c.name;
  }
  // Only an object for localInference fills local_inference. A full edition does not require one,
  // as the null case above shows.
  auto full = parse_runtime_manifest(
      payload("\"schemaVersion\": 2", "\"full\"", R"("localInference": {"entry": "tools/llama/llama-server", "version": "b1"},)"));
  ASSERT_TRUE(full) << full.error().text();
  // The aggregate takes version before entry, which is the reverse of their order in the JSON.
  EXPECT_EQ(full->local_inference, (LocalInferenceRuntime{"b1", "tools/llama/llama-server"}));
  EXPECT_EQ(full->runtime_edition, RuntimeEdition::Full);
}

TEST(RuntimeManifestReader, RefusesMissingAndMistypedMembers) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // Each case changes one thing: a missing key, a wrong JSON type, an out-of-range number, a null
  // value, an unknown edition or a repeated key. The error must name the member or the struct at
  // fault.
  const Case cases[] = {
      {"entries without pnpm", payload("\"schemaVersion\": 2", "\"lite\"", "", R"({"node": "a", "pnpm": "b", "zelk": "c", "brenvoPlugin": "d"})",
                                       R"({"node": "bin/node", "zelk": "z.js", "brenvoPlugin": "b"})"),
       "missing field `pnpm`"},
      {"versions as a string", payload("\"schemaVersion\": 2", "\"lite\"", "", "\"24\""), "struct RuntimeVersions"},
      {"entries as a list", payload("\"schemaVersion\": 2", "\"lite\"", "", R"({"node": "a", "pnpm": "b", "zelk": "c", "brenvoPlugin": "d"})", "[]"),
       "struct RuntimeEntries"},
      {"localInference as a number", payload("\"schemaVersion\": 2", "\"full\"", "\"localInference\": 1,"), "struct LocalInferenceRuntime"},
      {"localInference without version", payload("\"schemaVersion\": 2", "\"full\"", R"("localInference": {"entry": "x"},)"),
       "missing field `version`"},
      {"schema too large", payload("\"schemaVersion\": 4294967296"), "u32"},
      {"a version that is null", payload("\"schemaVersion\": 2", "\"lite\"", "", R"({"node": null, "pnpm": "b", "zelk": "c", "brenvoPlugin": "d"})"),
       "node"},
      {"unknown edition", payload("\"schemaVersion\": 2", "\"FULL\""), "expected `lite` or `full`"},
      {"repeated member inside entries",
       payload("\"schemaVersion\": 2", "\"lite\"", "", R"({"node": "a", "pnpm": "b", "zelk": "c", "brenvoPlugin": "d"})",
               R"({"node": "bin/node", "node": "x", "zelk": "z.js", "pnpm": "p", "brenvoPlugin": "b"})"),
       "node"},
  };
  for (const Case& c : cases) {
    auto manifest = parse_runtime_manifest(c.text);
    ASSERT_FALSE(manifest) << c.name;
    EXPECT_TRUE(manifest.error().is<DesktopError::Json>()) << c.name;
    EXPECT_NE(manifest.error().text().find(c.error), std::string::npos) << c.name << ": " << manifest.error().text();
  }
}

// The marker serialises with two-space indentation, members in the order runtimeId then
// archiveSha256, and no final newline. Reading it back restores an equal value.
TEST(InstalledMarker, IsWrittenAsFourLinesWithoutAFinalLineFeedAndReadsBack) {
  InstalledMarker marker{"linux-x64-lite-0123456789abcdef0123", kSha};
  auto bytes = serialize_installed_marker(marker);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "{\n  \"runtimeId\": \"linux-x64-lite-0123456789abcdef0123\",\n  \"archiveSha256\": \"" + kSha + "\"\n}");
  auto read = parse_installed_marker(*bytes);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, marker);

  // Member order and unknown members do not matter when reading a marker.
  EXPECT_TRUE(parse_installed_marker(R"({"archiveSha256": "b", "other": true, "runtimeId": "a"})"));
  // Both members are required and must be strings, and the document must be an object.
  EXPECT_FALSE(parse_installed_marker(R"({"runtimeId": "a"})"));
  EXPECT_FALSE(parse_installed_marker(R"({"runtimeId": "a", "archiveSha256": null})"));
  EXPECT_FALSE(parse_installed_marker(R"("a")"));
}

// The sandbox fixture supplies a fresh directory as root() and a write() helper.
class ReadJsonFile : public testing::Sandbox {};

TEST_F(ReadJsonFile, ReportsAnUnreadableFileWithItsPathAndTheSystemText) {
  auto missing = read_json_file(root() / "manifest.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<DesktopError::File>());
  // The text joins the path with the operating system's message and error number, so this exact
  // string holds for a missing file on a POSIX system.
  EXPECT_EQ(missing.error().text(),
            "read JSON (" + (root() / "manifest.json").string() + "): No such file or directory (os error 2)");
  // Trying to read a directory is a File error, not a JSON error.
  auto directory = read_json_file(root());
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().is<DesktopError::File>());

  // A file that can be read but holds malformed JSON is a Json error.
  write(root() / "bad.json", "{");
  auto bad = read_json_file(root() / "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<DesktopError::Json>());
  write(root() / "good.json", payload());
  EXPECT_TRUE(read_json_file(root() / "good.json"));
}

TEST(RuntimeRelativePath, JoinsOnlyPlainRelativePaths) {
  // The join is textual and is checked as a string. "./" and "//" are kept as given, and an empty
  // text yields the root itself.
  const std::filesystem::path root = "/data/runtime/id";
  struct Accepted {
    std::string text;
    std::string joined;
  };
  const Accepted accepted[] = {
      {"bin/node", "/data/runtime/id/bin/node"},
      {"./bin/node", "/data/runtime/id/./bin/node"},
      {"", "/data/runtime/id"},
      {"lib//node_modules/x", "/data/runtime/id/lib//node_modules/x"},
      {"a..b/c.", "/data/runtime/id/a..b/c."},
  };
  for (const Accepted& a : accepted) {
    auto joined = runtime_relative_path(root, a.text);
    ASSERT_TRUE(joined) << a.text;
    EXPECT_EQ(joined->string(), a.joined) << a.text;
  }
  // Refused inputs are those that climb with a ".." component under either separator, start at a
  // root with / or \, name a drive with or without a separator, or name a network share. "a..b"
  // above passes because only a whole ".." component counts. The error text repeats the input
  // verbatim.
  for (std::string refused : {"../x", "bin/../../x", "..", "/bin/node", "\\bin\\node", "bin\\..\\..\\x", "C:\\node",
                              "C:node", "c:/node", "\\\\server\\share\\node", "//server/share/node"}) {
    auto joined = runtime_relative_path(root, refused);
    ASSERT_FALSE(joined) << refused;
    EXPECT_EQ(joined.error().text(), "unsafe runtime path: " + refused);
  }
}

// An id must be a single path component made of ASCII letters, digits, '.', '_' and '-'. A leading
// dot is allowed, but "." and ".." alone are not.
TEST(RuntimeId, IsOnePlainName) {
  for (std::string good : {"linux-x64-lite-0123456789abcdef0123", "a", "a.b_c-D", ".hidden"}) {
    EXPECT_TRUE(is_safe_runtime_id(good)) << good;
  }
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"), std::string("../x"),
                          std::string("a b"), std::string("a\\b"), std::string("é"), std::string("a\0b", 3), std::string("a\nb")}) {
    EXPECT_FALSE(is_safe_runtime_id(bad)) << bad;
  }
}

}  // namespace
}  // namespace brenvo
