// The shapes in which secrets reach the start-up log, and the harmless lines beside them
// (tests/fuzz/redaction_cases.hpp): each shape hidden, each harmless line shown as it is, in what
// the runtime printed and in the profile files.

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "fuzz/redaction_cases.hpp"
#include "platform/zelk/diagnostics_redaction.hpp"

namespace brenvo {
namespace {

using redaction_cases::Shape;

void expect_shapes(std::span<const Shape> shapes, std::string (*redact)(std::string_view)) {
  for (const Shape& shape : shapes) {
    const std::string shown = redact(shape.input);
    EXPECT_EQ(shown, shape.expected) << shape.name;
    EXPECT_EQ(shown.find(shape.secret), std::string::npos) << shape.name;
  }
}

void expect_kept(std::span<const std::string_view> lines, std::string (*redact)(std::string_view)) {
  for (std::string_view line : lines) EXPECT_EQ(redact(line), line);
}

std::string output(std::string_view text) { return diagnostics::redact_child_output(std::string(text)); }
std::string yaml(std::string_view text) { return diagnostics::redact_yaml_secrets(text); }
std::string json(std::string_view text) { return diagnostics::redact_json_secrets(text); }

TEST(RedactionTableTest, WhatTheRuntimePrintedLosesEverySecretShape) { expect_shapes(redaction_cases::kOutputShapes, output); }

TEST(RedactionTableTest, WhatTheRuntimePrintedKeepsItsHarmlessLines) { expect_kept(redaction_cases::kOutputHarmless, output); }

TEST(RedactionTableTest, YamlProfileFilesLoseEverySecretShape) { expect_shapes(redaction_cases::kYamlShapes, yaml); }

TEST(RedactionTableTest, YamlProfileFilesKeepTheirHarmlessLines) { expect_kept(redaction_cases::kYamlHarmless, yaml); }

TEST(RedactionTableTest, JsonProfileFilesLoseEverySecretShape) { expect_shapes(redaction_cases::kJsonShapes, json); }

TEST(RedactionTableTest, JsonProfileFilesKeepTheirHarmlessLines) { expect_kept(redaction_cases::kJsonHarmless, json); }

// Harmless lines in YAML are harmless in printed output too, and the other way round where they
// are settings: one list of names serves both.
TEST(RedactionTableTest, NamesSplitIntoWordsAndOnlyWholeSecretWordsCount) {
  for (const char* name : {"apiKey", "api_key", "APIKey", "apikey", "KEY", "apiKeys", "accessToken", "tokens",
                           "client-secret", "Password", "passwd", "pwd", "pass", "passphrase", "credentials",
                           "Authorization", "auth", "bearer", "Cookie", "Set-Cookie", "X-Amz-Signature",
                           "x-api-key", "--api-key", "proxy.token", "privateKey"}) {
    EXPECT_TRUE(diagnostics::is_secret_key(name)) << name;
  }
  for (const char* name : {"name", "id", "baseUrl", "authority", "author", "max_tokens", "n_tokens", "tokens_per_second",
                           "prompt_tokens", "tokenizer", "keyboard", "keyword", "keywords", "hotkey", "monkey", "Monkey",
                           "keystore", "bypass", "passes", ""}) {
    EXPECT_FALSE(diagnostics::is_secret_key(name)) << name;
  }
}

}  // namespace
}  // namespace brenvo
