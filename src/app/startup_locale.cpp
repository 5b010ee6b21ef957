#include "app/startup_locale.hpp"

#include <sstream>
#include <string>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "support/atomic_file.hpp"
#include "support/utf8.hpp"

namespace brenvo {

std::string_view to_text(StartupLocale locale) { return locale == StartupLocale::Zh ? "zh" : "en"; }

namespace {

// The one value of `key` in a mapping; nothing when absent; an error when the key is repeated.
std::expected<std::optional<YAML::Node>, bool> unique_member(const YAML::Node& mapping, std::string_view key) {
  std::optional<YAML::Node> found;
  for (const auto& pair : mapping) {
    if (!pair.first.IsScalar() || pair.first.Scalar() != key) continue;
    if (found) return std::unexpected(true);
    found = pair.second;
  }
  return found;
}

// Takes no notice of anything: the parser's events are only walked through.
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
// ends on a document that starts with a stray flow entry (","): its parser hands out an empty
// document there without moving on, again and again. So the documents are counted only up to the
// second, and such a text (a second document at once) is refused like any other of two.
std::optional<YAML::Node> only_document(const std::string& text) {
  std::istringstream stream(text);
  YAML::Parser parser(stream);
  IgnoreEvents ignore;
  if (!parser.HandleNextDocument(ignore) || parser.HandleNextDocument(ignore)) return std::nullopt;
  return YAML::Load(text);
}

}  // namespace

std::optional<StartupLocale> read_startup_locale(const std::filesystem::path& settings_file) {
  auto bytes = read_regular_file(settings_file, kRecordReadLimit);
  if (!bytes) return std::nullopt;
  return parse_startup_locale(*bytes);
}

std::optional<StartupLocale> parse_startup_locale(std::string_view settings) {
  // The YAML reader would decode UTF-16 on its own; the file must be UTF-8, and YAML allows no
  // NUL character (which UTF-16 text of ASCII letters is full of).
  if (!utf8::is_valid(settings) || settings.find('\0') != std::string::npos) return std::nullopt;
  std::optional<YAML::Node> only;
  try {
    only = only_document(std::string(settings));  // empty, or more than one document: nothing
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

}  // namespace brenvo
