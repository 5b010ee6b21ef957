#pragma once
// How the host read the saved language before it read "settings.yaml" with an event parser: the
// whole document loaded as a yaml-cpp tree. Kept here as the reference that the answers of the
// reader the host has now are compared with.

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <expected>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "app/startup_locale.hpp"
#include "support/utf8.hpp"

namespace brenvo::testing::yaml_cpp_reader {

// The one value of `key` in a mapping; nothing when absent; an error when the key is repeated.
inline std::expected<std::optional<YAML::Node>, bool> unique_member(const YAML::Node& mapping, std::string_view key) {
  std::optional<YAML::Node> found;
  for (const auto& pair : mapping) {
    if (!pair.first.IsScalar() || pair.first.Scalar() != key) continue;
    if (found) return std::unexpected(true);
    found = pair.second;
  }
  return found;
}

class IgnoreEvents : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// The text's one document; nothing when it holds none or more than one. yaml-cpp's LoadAll never
// ends on a document that starts with a stray flow entry, so the documents are counted only up to
// the second.
inline std::optional<YAML::Node> only_document(const std::string& text) {
  std::istringstream stream(text);
  YAML::Parser parser(stream);
  IgnoreEvents ignore;
  if (!parser.HandleNextDocument(ignore) || parser.HandleNextDocument(ignore)) return std::nullopt;
  return YAML::Load(text);
}

inline std::optional<StartupLocale> parse_startup_locale(std::string_view settings) {
  if (!utf8::is_valid(settings) || settings.find('\0') != std::string::npos) return std::nullopt;
  std::optional<YAML::Node> only;
  try {
    only = only_document(std::string(settings));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!only) return std::nullopt;
  const YAML::Node& document = *only;
  if (!document.IsMap()) return std::nullopt;
  auto locale = unique_member(document, "locale");
  if (!locale || !*locale || (*locale)->IsNull() || !(*locale)->IsMap()) return std::nullopt;
  auto preference = unique_member(**locale, "preference");
  if (!preference || !*preference || !(*preference)->IsScalar()) return std::nullopt;
  const std::string& text = (*preference)->Scalar();
  if (text == "zh") return StartupLocale::Zh;
  if (text == "en") return StartupLocale::En;
  return std::nullopt;
}

}  // namespace brenvo::testing::yaml_cpp_reader
