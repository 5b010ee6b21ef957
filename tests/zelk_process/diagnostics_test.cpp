// The profile diagnostics appended to a failed start-up's log, and the redaction of secrets in
// them (the log is shown on screen and pasted into public issues).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/zelk/diagnostics_redaction.hpp"
#include "platform/zelk/process.hpp"
#include "support/sandbox.hpp"

namespace brenvo {
namespace {

std::string repeated(std::string_view unit, std::size_t times) {
  std::string text;
  text.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

class ProfileDiagnosticsTest : public testing::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    set_env("ZELK_HOME", (root() / "home").string());
    profile_ = root() / "home" / "profiles" / "brenvo";
  }
  std::string header(std::string_view name) const { return "\n\n--- " + (profile_ / name).string() + " ---\n"; }
  std::filesystem::path profile_;
};

TEST_F(ProfileDiagnosticsTest, MissingFilesEachShowNotFound) {
  EXPECT_EQ(append_profile_diagnostics("startup output"),
            "startup output" + header("dirizi.yml") + "<not found>" + header("dirizi.patch.yml") + "<not found>" +
                header("package.json") + "<not found>");
}

TEST_F(ProfileDiagnosticsTest, ShowsPresentFilesAndWhyOthersCannotBeRead) {
  write(profile_ / "dirizi.yml", "theme: dark\n");
  // A directory in place of a file cannot be read as one.
  std::filesystem::create_directories(profile_ / "dirizi.patch.yml");
  write(profile_ / "package.json", std::string("{\"name\": \"p\xff\"}\n"));
  EXPECT_EQ(append_profile_diagnostics(""),
            header("dirizi.yml") + "theme: dark\n" + header("dirizi.patch.yml") +
                "<cannot read file: Is a directory (os error 21)>" + header("package.json") +
                "{\"name\": \"p\ufffd\"}\n");
}

TEST_F(ProfileDiagnosticsTest, RelativeZelkHomeIsShownAsAFullPath) {
  set_env("ZELK_HOME", "relative-home");
  std::string text = append_profile_diagnostics("");
  auto expected = std::filesystem::current_path() / "relative-home" / "profiles" / "brenvo" / "dirizi.yml";
  EXPECT_EQ(text.find("\n\n--- " + expected.string() + " ---\n"), 0u) << text;
}

TEST_F(ProfileDiagnosticsTest, CutsLongFilesAtACharacterStart) {
  const std::string omitted = "\n\u2026 file output omitted";
  // Exactly 32,768 bytes: shown whole.
  write(profile_ / "dirizi.yml", std::string(32768, 'a'));
  // The cut at 32,768 falls on the last byte of a three-byte character, which goes whole.
  write(profile_ / "dirizi.patch.yml", std::string(32766, 'b') + "\u20ac" + "tail");
  // Far longer: the first 32,768 bytes.
  write(profile_ / "package.json", std::string(100000, 'c'));
  EXPECT_EQ(append_profile_diagnostics(""),
            header("dirizi.yml") + std::string(32768, 'a') + header("dirizi.patch.yml") + std::string(32766, 'b') +
                omitted + header("package.json") + std::string(32768, 'c') + omitted);
}

TEST_F(ProfileDiagnosticsTest, RedactsSecretsInEveryFile) {
  write(profile_ / "dirizi.yml",
        "providers:\n"
        "  openai:\n"
        "    apiKey: sk-live-123\n"
        "    baseUrl: https://api.example\n");
  write(profile_ / "dirizi.patch.yml", "- id: hub\n  disabled: true\n  ACCESS_TOKEN: \"t0k\"\n");
  write(profile_ / "package.json", "{\n  \"name\": \"zelk-profile-brenvo\",\n  \"secretSauce\": \"s3cr3t\"\n}\n");
  std::string text = append_profile_diagnostics("");
  for (const char* secret : {"sk-live-123", "t0k", "s3cr3t"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_NE(text.find("    apiKey: <redacted>\n    baseUrl: https://api.example\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  ACCESS_TOKEN: <redacted>\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"secretSauce\": \"<redacted>\"\n"), std::string::npos) << text;
}

// The values a profile holds as secrets are hidden by value wherever they appear: in the profile
// files, whatever shape they have there, and in what the runtime prints.
TEST_F(ProfileDiagnosticsTest, ValuesTheProfileHoldsAsSecretsAreHiddenWhereverTheyAppear) {
  write(profile_ / "dirizi.yml",
        "plugins:\n"
        "  - id: search\n"
        "    env: [{value: sk-live-ENV0001, name: SEARCH_API_KEY}]\n"
        "    args: [--port, '8080', --api-key, \"sk-live-ARG0002\"]\n");
  write(profile_ / "package.json",
        "{\n  \"name\": \"zelk-profile-brenvo\",\n"
        "  \"dependencies\": {\"x\": \"git+https://sk-live-GIT0003@github.com/o/x.git\"}\n}\n");
  const std::string text = append_profile_diagnostics("");
  for (const char* secret : {"sk-live-ENV0001", "sk-live-ARG0002", "sk-live-GIT0003"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
  }
  EXPECT_NE(text.find("    env: [{value: <redacted>, name: SEARCH_API_KEY}]\n"), std::string::npos) << text;
  // What the runtime prints of them, in any shape.
  EXPECT_EQ(diagnostics::redact_child_output("search: spawn node [sk-live-ENV0001] env SEARCH=sk-live-ARG0002 "
                                             "from sk-live-GIT0003\n"),
            "search: spawn node [<redacted>] env SEARCH=<redacted> from <redacted>\n");
}

TEST(RedactionTest, TheSecretValuesOfAProfileFile) {
  struct Case {
    const char* name;
    std::string text;
    bool json;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"a secret name's value, nested, keys that are no plain word too",
       "providers:\n  apiKeys:\n    sk-live-KEY001: main\n    backup: 'sk-live-V002'\n",
       false, {"sk-live-KEY001", "sk-live-V002"}},
      {"an environment entry, value first", "env:\n  - value: sk-live-E003\n    name: API_TOKEN\n  - value: harmless\n    name: MODE\n",
       false, {"sk-live-E003"}},
      {"a flag's argument in a list", "args: [--api-key, \"sk-live-F004\", --port, \"8080\"]\n", false, {"sk-live-F004"}},
      {"a command, a URL and a private key in strings",
       "cmd: node s.js --token sk-live-C005\nurl: https://u:sk-live-U006@h/x\npem: \"-----BEGIN PRIVATE KEY-----\\nMIIE007\\n-----END PRIVATE KEY-----\"\n",
       false,
       {"sk-live-C005", "u:sk-live-U006", "-----BEGIN PRIVATE KEY-----", "MIIE007", "-----END PRIVATE KEY-----",
        // as the file writes it, escapes and all
        "-----BEGIN PRIVATE KEY-----\\nMIIE007\\n-----END PRIVATE KEY-----"}},
      {"escapes undone, and as written", "token: \"sk-live-\\x41008\"\n", false, {"sk-live-A008", "sk-live-\\x41008"}},
      {"short values and harmless names are not looked for", "token: abc\nmax_tokens: 51200000\nname: sk-live-N009\n",
       false, {}},
      {"JSON: a secret name's object, an entry, a flag", R"({"auth": {"user": "admin-user", "pw": "sk-live-J010"}, "env": [{"name": "API_KEY", "value": "sk-live-J011"}], "args": ["--api-key", "sk-live-J012"]})",
       true, {"admin-user", "sk-live-J010", "sk-live-J011", "sk-live-J012"}},
      {"a file no YAML reader takes", "apiKey: sk-live-Y013\n\tbroken: [\n", false, {"sk-live-Y013"}},
      // Only a "%TAG" that begins a line is a directive: mentions elsewhere leave the file readable.
      {"many directives mentioned in comments",
       "providers:  # %TAG\n  apiKeys:\n    sk-live-KEY014: main\n" + repeated("    # see %TAG !e! tag:x,2000:\n", 65),
       false, {"sk-live-KEY014"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> values = diagnostics::profile_secret_values(c.text, c.json);
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    std::vector<std::string> expected = c.values;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(values, expected) << c.name;
  }
}

TEST(RedactionTest, SecretKeyNames) {
  for (const char* name : {"apiKey", "api_key", "KEY", "accessToken", "client-secret", "Password", "credentials",
                           "Authorization", "x-api-key"}) {
    EXPECT_TRUE(diagnostics::is_secret_key(name)) << name;
  }
  for (const char* name : {"name", "id", "disabled", "bundles", "baseUrl", "authority", ""}) {
    EXPECT_FALSE(diagnostics::is_secret_key(name)) << name;
  }
}

TEST(RedactionTest, JsonKeepsTheLayoutAndReplacesSecretStrings) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"top-level string", R"({"name": "p", "apiKey": "sk-1"})", R"({"name": "p", "apiKey": "<redacted>"})"},
      {"nested at any depth", "{\n  \"a\": {\"b\": [{\"Authorization\" : \"Bearer x\"}]}\n}",
       "{\n  \"a\": {\"b\": [{\"Authorization\" : \"<redacted>\"}]}\n}"},
      {"containers under a secret key", R"({"tokens": ["a", {"k": "b"}], "after": "c"})",
       R"({"tokens": ["<redacted>", {"<redacted>": "<redacted>"}], "after": "c"})"},
      {"non-strings stay", R"({"passwordMinLength": 8, "token": null, "next": "v"})",
       R"({"passwordMinLength": 8, "token": null, "next": "v"})"},
      {"escaped key and value", R"({"api\u004bey": "a\"b", "x": "y"})", R"({"api\u004bey": "<redacted>", "x": "y"})"},
      {"a secret-looking value alone stays", R"(["token", "key"])", R"(["token", "key"])"},
      {"unterminated secret", R"({"token": "abc)", R"({"token": "<redacted>")"},
      {"not json at all", "plain text", "plain text"},
      {"an Authorization header inside a string", R"({"headers": ["Authorization: Bearer abc", "X: y"]})",
       R"({"headers": ["Authorization: <redacted>", "X: y"]})"},
      {"a header between escaped quotes", R"({"cmd": "curl -H \"authorization:Basic Zm9v\" u"})",
       R"({"cmd": "curl -H \"authorization:<redacted>\" u"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostics::redact_json_secrets(c.input), c.expected) << c.name;
}

TEST(RedactionTest, YamlReplacesValuesOfSecretKeys) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain key", "apiKey: sk-1\nname: x\n", "apiKey: <redacted>\nname: x\n"},
      {"sequence item and quoted key", "- \"token\": 'abc'\n- id: hub\n", "- \"token\": <redacted>\n- id: hub\n"},
      {"comment line", "# password: hunter2\n", "# password: <redacted>\n"},
      {"carriage returns stay", "secret: s\r\nok: 1\r\n", "secret: <redacted>\r\nok: 1\r\n"},
      {"block scalar", "key: |\n  line one\n  line two\nnext: v\n", "key: |\n  <redacted>\n  <redacted>\nnext: v\n"},
      {"nested block", "credentials:\n  user: bob\n  list:\n    - a\n\nother: x",
       "credentials:\n  <redacted>: <redacted>\n  <redacted>:\n    - <redacted>\n\nother: x"},
      {"colon without blank is no key", "url: http://a:b@c\n", "url: http://<redacted>@c\n"},
      {"no newline at end", "token: t", "token: <redacted>"},
      {"flow mapping under a plain key", "plugin: {id: hub, apiKey: sk-1}\n", "plugin: {id: hub, apiKey: <redacted>}\n"},
      {"flow mapping in a sequence, quoted", "- {id: hub, \"token\": \"a,b}\", name: 'x'}\n",
       "- {id: hub, \"token\": <redacted>, name: 'x'}\n"},
      {"nested flow collections", "a: {b: [{secret: s1}, {ok: v}], c: {password: {x: y}}, d: e}\n",
       "a: {b: [{secret: <redacted>}, {ok: v}], c: {password: <redacted>}, d: e}\n"},
      {"JSON written as YAML", "x: {\"apiKey\":\"sk-3\",\"id\":\"hub\"}\n", "x: {\"apiKey\":<redacted>,\"id\":\"hub\"}\n"},
      {"flow mapping across lines", "plugins: {\n  id: hub, apiKey: sk-2,\n  name: n\n}\nnext: v\n",
       "plugins: {\n  id: hub, apiKey: <redacted>,\n  name: n\n}\nnext: v\n"},
      {"a secret's value is a collection across lines", "apiKey: {\n  a: b\n}\nnext: v\n",
       "apiKey: <redacted>\n\n\nnext: v\n"},
      {"a secret's collection that never closes takes the rest of the text", "apiKey: [\n  sk-abc,\n  sk-def\n",
       "apiKey: <redacted>\n\n\n"},
      {"a bracket in a comment does not close a secret's collection", "apiKey: {a, # }\n  b}\nnext: v\n",
       "apiKey: <redacted>\n\nnext: v\n"},
      {"a key glued to its collection", "apiKey:{a: 1}\nx: y\n", "apiKey:<redacted>\nx: y\n"},
      {"flow mapping in a comment", "# plugin: {token: t}\n", "# plugin: {token: <redacted>}\n"},
      {"braces inside scalars are no collection", "note: a {apiKey: b}\nquote: \"{token: t}\"\n",
       "note: a {apiKey: <redacted>}\nquote: \"{token: <redacted>}\"\n"},
      {"Authorization headers in a list", "headers:\n  - \"Authorization: Bearer abc\"\n  - 'authorization:Basic Zm9v'\n",
       "headers:\n  - \"Authorization: <redacted>\"\n  - 'authorization:<redacted>'\n"},
      {"an Authorization header in a comment", "# example: curl -H 'Authorization: Bearer abc' https://x\n",
       "# example: curl -H 'Authorization: <redacted>' https://x\n"},
      {"a proxy header in a flow sequence", "headers: [\"Proxy-Authorization: Basic x\", \"Accept: */*\"]\n",
       "headers: [\"Proxy-Authorization: <redacted>\", \"Accept: */*\"]\n"},
      // Every line of a secret's value, however YAML lets it be written.
      {"a block sequence at its key's own column", "tokens:\n- sk-live-AAAA1111\n- sk-live-BBBB2222\nnext: v\n",
       "tokens:\n- <redacted>\n- <redacted>\nnext: v\n"},
      {"the same, nested", "a:\n  tokens:\n  - sk-live-AAAA1111\n  b: 1\n", "a:\n  tokens:\n  - <redacted>\n  b: 1\n"},
      {"the same, with CR LF", "tokens:\r\n- sk-live-AAAA1111\r\nnext: v\r\n", "tokens:\r\n- <redacted>\r\nnext: v\r\n"},
      {"the same, a list of maps", "tokens:\n- name: x\n  value: sk-live-AAAA1111\nnext: v\n",
       "tokens:\n- <redacted>: <redacted>\n  <redacted>: <redacted>\nnext: v\n"},
      {"the same, of block scalars", "tokens:\n- |\n  sk-live-AAAA1111\nnext: v\n",
       "tokens:\n- <redacted>\n  <redacted>\nnext: v\n"},
      {"a plain scalar continued", "apiKey: sk-live-part1\n  sk-live-AAAA1111\nnext: v\n",
       "apiKey: <redacted>\n  <redacted>\nnext: v\n"},
      {"a double-quoted scalar continued", "apiKey: \"sk-live-part1\n  sk-live-AAAA1111\"\nnext: v\n",
       "apiKey: <redacted>\n  <redacted>\nnext: v\n"},
      {"a single-quoted scalar continued at the margin", "apiKey: 'sk-live-part1\nsk-live-AAAA1111'\nnext: v\n",
       "apiKey: <redacted>\n<redacted>\nnext: v\n"},
      {"a quoted scalar opened in a secret's block", "credentials:\n  password: \"sk-live-part1\nsk-live-AAAA1111\"\nnext: v\n",
       "credentials:\n  <redacted>: <redacted>\n<redacted>\nnext: v\n"},
      {"a tag with the value below", "apiKey: !!str\n  sk-live-AAAA1111\nnext: v\n", "apiKey: <redacted>\n  <redacted>\nnext: v\n"},
      {"an anchor with the value below", "apiKey: &k\n  sk-live-AAAA1111\n", "apiKey: <redacted>\n  <redacted>\n"},
      {"an anchor that ends with a colon", "tokens: &t: !!seq\n- sk-live-AAAA1111\n", "tokens: <redacted>\n- <redacted>\n"},
      {"a tag and a sequence at the key's column", "tokens: !!seq\n- sk-live-AAAA1111\n", "tokens: <redacted>\n- <redacted>\n"},
      {"comments among a secret's entries", "tokens:\n# - sk-live-AAAA1111\n- sk-live-BBBB2222\n# old: x\n- sk-live-CCCC3333\n",
       "tokens:\n# - <redacted>\n- <redacted>\n# <redacted>: <redacted>\n- <redacted>\n"},
      {"comments after a secret's value", "- apiKey: sk-1\n# password: x\n# a note\nnext: v\n",
       "- apiKey: <redacted>\n# password: <redacted>\n# a note\nnext: v\n"},
      {"a colon in the comment of a secret's entry", "tokens:\n- sk-live-AAAA1111  # note: old\n",
       "tokens:\n- <redacted>\n"},
      {"properties with a collection below, at the key's column", "secret: &s !!seq\n[sk-live-AAAA1111,\nsk-live-BBBB2222]\nnext: v\n",
       "secret: <redacted>\n<redacted>\n<redacted>\nnext: v\n"},
      {"a plain scalar continued at the key's column", "apiKey: sk-live-part1\nsk-live-AAAA1111\nnext: v\n",
       "apiKey: <redacted>\n<redacted>\nnext: v\n"},
      {"an anchor before a collection", "apiKey: &k [\nsk-live-AAAA1111]\nnext: v\n", "apiKey: <redacted>\n\nnext: v\n"},
      {"a flow mapping's plain scalar continued", "x: {apiKey: sk-live-part1\n  sk-live-AAAA1111}\nnext: v\n",
       "x: {apiKey: <redacted>\n}\nnext: v\n"},
      {"a flow mapping below a secret's key, continued at the margin", "apiKey:\n  {a: b,\nc: sk-live-AAAA1111}\nnext: v\n",
       "apiKey:\n  <redacted>: <redacted>\n<redacted>\nnext: v\n"},
      {"a line of that flow mapping that looks like a key", "apiKey:\n  {a: b,\n  sk-live-AAAA1111 }# note:\n",
       "apiKey:\n  <redacted>: <redacted>\n  <redacted>\n"},
      {"a bracket inside a plain scalar", "note: a-{\napiKey: sk-live-part1\n  sk-live-AAAA1111\n",
       "note: a-{\napiKey: <redacted>\n  <redacted>\n"},
      {"an explicit key", "? apiKey\n: sk-live-AAAA1111\nnext: v\n", "? apiKey\n: <redacted>\nnext: v\n"},
      {"an explicit key with its value below", "- ? apiKey\n  :\n    sk-live-AAAA1111\n- next\n",
       "- ? apiKey\n  :\n    <redacted>\n- next\n"},
      {"an explicit key in a flow mapping", "x: {? apiKey\n  : sk-live-AAAA1111}\n", "x: {? apiKey\n  : <redacted>}\n"},
      {"CR line ends", "x: 1\rapiKey: sk-live-AAAA1111\rtokens:\r- sk-live-BBBB2222\rnext: v\r",
       "x: 1\rapiKey: <redacted>\rtokens:\r- <redacted>\rnext: v\r"},
      {"properties in a flow mapping", "x: {apiKey: &k [sk-live-AAAA1111], token: !!str \"sk-live-part1,\n sk-live-BBBB2222\"}\n",
       "x: {apiKey: <redacted>, token: <redacted>\n}\n"},
      {"escapes in quoted keys", "\"api\\x4bey\": sk-live-AAAA1111\n'x': {\"\\u0074oken\": sk-live-BBBB2222}\n",
       "\"api\\x4bey\": <redacted>\n'x': {\"\\u0074oken\": <redacted>}\n"},
      // What follows a secret's value and is none of it stays.
      {"a key beside an inline secret", "- apiKey: sk-1\n  name: foo\n", "- apiKey: <redacted>\n  name: foo\n"},
      {"the outer sequence's next entry", "- tokens:\n- id: hub\n", "- tokens:\n- id: hub\n"},
      {"a sequence under the next key", "tokens: 3\nnext:\n- a\n", "tokens: <redacted>\nnext:\n- a\n"},
      {"a quoted secret closed on its line", "apiKey: \"sk-1\"\nname: \"x\n  y\"\n", "apiKey: <redacted>\nname: \"x\n  y\"\n"},
      {"an explicit key that is no secret", "? name\n: value\n", "? name\n: value\n"},
      {"brackets after a bracket or a comma in a plain scalar", "note: a[{b, [c\ntoken:\n- sk-live-AAAA1111\n",
       "note: a[{b, [c\ntoken:\n- <redacted>\n"},
      {"a bracket glued to a colon in a plain scalar", "x :{a: b\nx} Key: sk-live-AAAA1111\n", "x :{a: b\nx} Key: <redacted>\n"},
      {"a quote glued to a colon in a plain scalar", "note:'x: {a apiKey: sk-live-AAAA1111}\n",
       "note:'x: {a apiKey: <redacted>}\n"},
      {"a quote that never closes", "note: 'x\nplugin: {apiKey: sk-live-AAAA1111}\n", "note: 'x\nplugin: {apiKey: <redacted>}\n"},
      {"a quote after a hash in a plain scalar", "C#\"x: {apiKey: sk-live-AAAA1111}\n#\"\n",
       "C#\"x: {apiKey: <redacted>}\n#\"\n"},
      {"collections that comments leave open", "# example: [optional\ntokens: # [\n- sk-live-AAAA1111\n- sk-live-BBBB2222\n",
       "# example: [optional\ntokens: # [\n- <redacted>\n- <redacted>\n"},
      {"a secret's key at the end of a comment's collection", "# x: {tokens:\nnote: a\ntokens:\n- sk-live-AAAA1111\n- sk-live-BBBB2222\n",
       "# x: {tokens:\nnote: a\ntokens:\n- <redacted>\n- <redacted>\n"},
      {"a bracket inside a quoted scalar", "note: \"usage: {name\"\ntokens:\n- sk-live-AAAA1111\n- sk-live-BBBB2222\n",
       "note: \"usage: {name\"\ntokens:\n- <redacted>\n- <redacted>\n"},
      {"a bracket inside a quoted key", "\"api\\x4bey: {\": sk-live-AAAA1111\n", "\"api\\x4bey: {\": <redacted>\n"},
      {"a key on the line below a flow mapping's value", "x: {apiKey: sk-1\n  token: sk-2, id: hub}\n",
       "x: {apiKey: <redacted>\n  token: <redacted>, id: hub}\n"},
      {"comments and document markers after a secret", "apiKey: sk-1\n# a comment\n---\n...\n",
       "apiKey: <redacted>\n# a comment\n---\n...\n"},
      {"text below a secret in a comment", "# token: 'abc\nfoo bar\nx: 'y'\n", "# token: <redacted>\nfoo bar\nx: 'y'\n"},
      {"an anchor that looks like a key", "&token: sk-1\n", "&token: <redacted>\n"},
      {"properties of other values", "note: !!str plain\nanchor: &a {x: y}\n", "note: !!str plain\nanchor: &a {x: y}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostics::redact_yaml_secrets(c.input), c.expected) << c.name;
}

// Where two texts first differ: gtest's own account of two long texts that differ costs the square
// of their length.
std::string first_difference(const std::string& got, const std::string& expected) {
  auto [at, _] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  const std::size_t offset = static_cast<std::size_t>(at - got.begin());
  return "got " + std::to_string(got.size()) + " bytes, expected " + std::to_string(expected.size()) +
         "; from byte " + std::to_string(offset) + " got \"" + got.substr(offset, 40) + "\", expected \"" +
         expected.substr(std::min(offset, expected.size()), 40) + "\"";
}

// Texts as long as the profile files are read (8 MiB) whose shapes once cost the square of their
// length: each is redacted in one pass.
TEST(RedactionTest, LongLinesAndUnclosedCollectionsAreReadOnce) {
  constexpr std::size_t kLength = 8 << 20;
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const std::size_t lines = kLength / 10;
  const Case cases[] = {
      {"one line of flow collections", repeated(":{}", kLength / 3), repeated(":{}", kLength / 3)},
      {"secrets' collections that never close", repeated("apiKey: {\n", lines),
       "apiKey: <redacted>" + std::string(lines, '\n')},
      {"the same inside a collection", repeated("x: {apiKey: {\n", lines),
       "x: {apiKey: <redacted>" + std::string(lines, '\n')},
      {"a secret's quoted scalar that never closes", "apiKey: \"" + repeated("s\n", lines),
       "apiKey: <redacted>\n" + repeated("<redacted>\n", lines - 1)},
      {"flow mappings on lines ended by CR", repeated("x: {a: b}\r", lines), repeated("x: {a: b}\r", lines)},
      {"quotes inside one word", repeated("x\"", kLength / 2), repeated("x\"", kLength / 2)},
      {"quoted scalars that never close", repeated("- 'a\n- \"b\n", lines / 2), repeated("- 'a\n- \"b\n", lines / 2)},
      {"properties before one collection", "apiKey: " + repeated("!t ", lines) + "[\n" + repeated("s,\n", lines) + "]",
       "apiKey: <redacted>" + std::string(lines + 1, '\n')},
  };
  for (const auto& c : cases) {
    const std::string redacted = diagnostics::redact_yaml_secrets(c.input);
    EXPECT_TRUE(redacted == c.expected) << c.name << ": " << first_difference(redacted, c.expected);
    EXPECT_EQ(diagnostics::redact_json_secrets(c.input).size(), c.input.size()) << c.name;
  }
  // The same for what a child printed.
  const Case printed[] = {
      {"names that each begin a value", repeated("token=", kLength / 6), "token=<redacted>"},
      {"quoted values that never close", repeated("token: 'x\n", lines), repeated("token: '<redacted>\n", lines)},
      {"URLs in a row", repeated("a://b@", kLength / 6), repeated("a://<redacted>@", kLength / 6)},
      {"one URL inside another", repeated("x=https://", kLength / 10) + "u@h", repeated("x=https://", kLength / 10) + "<redacted>@h"},
      {"at signs without user information", repeated("a@", kLength / 2), repeated("a@", kLength / 2)},
      {"secret flags in a row", repeated("--token v ", kLength / 10), repeated("--token <redacted> ", kLength / 10)},
      {"private-key heads without a label's end", repeated("-----BEGIN x", kLength / 12), repeated("-----BEGIN x", kLength / 12)},
      {"secret names before brackets that never close", "apiKeys: {" + repeated("a: [", kLength / 5),
       "apiKeys: <redacted>"},
  };
  for (const auto& c : printed) {
    const std::string redacted = diagnostics::redact_child_output(c.input);
    EXPECT_TRUE(redacted == c.expected) << c.name << ": " << first_difference(redacted, c.expected);
  }
}

TEST(RedactionTest, ChildOutputLosesTheSecretsHandedOutHeaderCredentialsAndSecretSettings) {
  const std::string token = std::string(63, 'e') + "1";
  const std::string key = std::string(63, 'f') + "2";
  remember_secret(token);
  remember_secret(key);
  remember_secret("");  // ignored: it would match everywhere
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"both, anywhere in a line", "env: T=" + token + " K=" + key + "\n", "env: T=<redacted> K=<redacted>\n"},
      {"twice in a row", token + token, "<redacted><redacted>"},
      {"inside a longer word", "x" + key + "y", "x<redacted>y"},
      {"an Authorization line", "> Authorization: Bearer " + token + "\r\n> Accept: */*\r\n",
       "> Authorization: <redacted>\r\n> Accept: */*\r\n"},
      {"a value that is no remembered secret stays", std::string(64, 'e'), std::string(64, 'e')},
      {"nothing to redact", "plain output\n", "plain output\n"},
      // Settings the runtime prints, as an object, a line, an environment, JSON or a query.
      {"a printed configuration", "Error: bad config { apiKey: 'sk-live-AAAA1111', model: 'x' }\n",
       "Error: bad config { apiKey: '<redacted>', model: 'x' }\n"},
      {"a key and a plain value", "apiKey: sk-live-AAAA1111\r\n", "apiKey: <redacted>\r\n"},
      {"an environment variable", "MODEL_API_KEY=sk-live-AAAA1111 node main.js\n", "MODEL_API_KEY=<redacted> node main.js\n"},
      {"a JSON member", "{\"token\":\"sk-live-AAAA1111\",\"model\":\"x\"}", "{\"token\":\"<redacted>\",\"model\":\"x\"}"},
      {"JSON inside a string", "'{\\\"secret\\\":\\\"sk-live-AAAA1111\\\",\\\"model\\\":1}'",
       "'{\\\"secret\\\":\\\"<redacted>\\\",\\\"model\\\":1}'"},
      {"a query", "GET /v1?access_token=sk-live-AAAA1111&model=x\n", "GET /v1?access_token=<redacted>&model=x\n"},
      {"a quoted value that does not close", "password: \"sk-live-AAAA1111\nnext line\n", "password: \"<redacted>\nnext line\n"},
      {"a URL's user information", "proxy https://user:sk-live-AAAA1111@proxy/ failed\n", "proxy https://<redacted>@proxy/ failed\n"},
      {"a token as a URL's user", "git clone https://sk-live-AAAA1111@example.com/x.git\n",
       "git clone https://<redacted>@example.com/x.git\n"},
      // What is no secret stays.
      {"settings that are no secret", "model: 'x', port=8080, at 12:30, key count 3\n", "model: 'x', port=8080, at 12:30, key count 3\n"},
      {"a URL without user information", "listening on http://127.0.0.1:8080/a@b?x=y@z#@\n",
       "listening on http://127.0.0.1:8080/a@b?x=y@z#@\n"},
      {"a secret key without a value", "apiKey:\n  next\n", "apiKey:\n  next\n"},
      {"a place in a source file", "    at load (/app/token-store.js:42:13)\n", "    at load (/app/token-store.js:42:13)\n"},
      {"a plugin that failed to load", "failed to import loader entry main (token-store): Error: boom\n",
       "failed to import loader entry main (token-store): Error: boom\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostics::redact_child_output(c.input), c.expected) << c.name;
}

}  // namespace
}  // namespace brenvo
