// The profile diagnostics appended to a failed start-up's log, and the redaction of secrets in
// them (the log is shown on screen and pasted into public issues).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/zelk/diagnostics_redaction.hpp"
#include "platform/zelk/process.hpp"
#include "support/sandbox.hpp"

namespace brenvo {
namespace {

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
       R"({"tokens": ["<redacted>", {"k": "<redacted>"}], "after": "c"})"},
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
       "credentials:\n  user: <redacted>\n  list:\n    - <redacted>\n\nother: x"},
      {"colon without blank is no key", "url: http://a:b@c\n", "url: http://a:b@c\n"},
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
       "note: a {apiKey: b}\nquote: \"{token: t}\"\n"},
      {"Authorization headers in a list", "headers:\n  - \"Authorization: Bearer abc\"\n  - 'authorization:Basic Zm9v'\n",
       "headers:\n  - \"Authorization: <redacted>\"\n  - 'authorization:<redacted>'\n"},
      {"an Authorization header in a comment", "# example: curl -H 'Authorization: Bearer abc' https://x\n",
       "# example: curl -H 'Authorization: <redacted>' https://x\n"},
      {"a proxy header in a flow sequence", "headers: [\"Proxy-Authorization: Basic x\", \"Accept: */*\"]\n",
       "headers: [\"Proxy-Authorization: <redacted>\", \"Accept: */*\"]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostics::redact_yaml_secrets(c.input), c.expected) << c.name;
}

// Texts as long as the profile files are read (8 MiB) whose shapes once cost the square of their
// length: each is redacted in one pass.
TEST(RedactionTest, LongLinesAndUnclosedCollectionsAreReadOnce) {
  constexpr std::size_t kLength = 8 << 20;
  auto repeated = [](std::string_view unit, std::size_t times) {
    std::string text;
    text.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) text += unit;
    return text;
  };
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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diagnostics::redact_yaml_secrets(c.input), c.expected) << c.name;
    EXPECT_EQ(diagnostics::redact_json_secrets(c.input).size(), c.input.size()) << c.name;
  }
}

TEST(RedactionTest, ChildOutputLosesTheSecretsHandedOutAndHeaderCredentials) {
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
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostics::redact_child_output(c.input), c.expected) << c.name;
}

}  // namespace
}  // namespace brenvo
