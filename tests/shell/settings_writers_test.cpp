// The saved language of "settings.yaml" files as the runtime's YAML writers save them: the npm
// packages `yaml` and `js-yaml` with their default options, run by tests/shell/settings_writers/
// before this test (a CTest fixture) into the directory it is given. Both write YAML 1.2, which
// the settings reader must read where it differs from the YAML 1.1 that libyaml follows: a value
// holding a line separator or a lone surrogate, raw controls in quoted text, "%TAG" in texts and
// comments.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include "app/startup_locale.hpp"

#ifndef BRENVO_SETTINGS_WRITERS_DIR
#error "the writers' test needs the directory the writers' files are written to"
#endif

namespace brenvo {
namespace {

constexpr auto zh = StartupLocale::Zh;
constexpr auto en = StartupLocale::En;

std::string answer_text(std::optional<StartupLocale> locale) {
  return locale ? std::string(to_text(*locale)) : std::string("null");
}

struct WrittenCase {
  std::string file;  // as tests/shell/settings_writers/make_settings.mjs names it
  std::optional<StartupLocale> answer;
};

TEST(SettingsWritersTest, EachFileTheRuntimesWritersSaveNamesItsLanguage) {
  const WrittenCase cases[] = {
      {"plain.yaml.yaml", zh},
      {"plain.js-yaml.yaml", zh},
      // `yaml` leaves a line or paragraph separator as it is, also in plain text, where YAML 1.1
      // breaks the line; `js-yaml` writes "\L" and "\P".
      {"line-separator.yaml.yaml", zh},
      {"line-separator.js-yaml.yaml", zh},
      {"line-separator-before-the-language.yaml.yaml", en},
      {"line-separator-before-the-language.js-yaml.yaml", en},
      {"paragraph-separator-in-a-key.yaml.yaml", zh},
      {"paragraph-separator-in-a-key.js-yaml.yaml", zh},
      {"line-separators-in-lines.yaml.yaml", en},
      {"line-separators-in-lines.js-yaml.yaml", en},
      // Both write a lone surrogate as its escape, which YAML 1.1 refuses.
      {"lone-surrogate.yaml.yaml", en},
      {"lone-surrogate.js-yaml.yaml", en},
      {"lone-low-surrogate-in-a-key.yaml.yaml", zh},
      {"lone-low-surrogate-in-a-key.js-yaml.yaml", zh},
      {"surrogates-in-reverse-order.yaml.yaml", zh},
      {"surrogates-in-reverse-order.js-yaml.yaml", zh},
      {"surrogate-in-lines.yaml.yaml", zh},
      {"surrogate-in-lines.js-yaml.yaml", zh},
      // `yaml` leaves DEL, C1 controls and U+FFFE as they are in quoted text; `js-yaml` escapes
      // them.
      {"controls.yaml.yaml", zh},
      {"controls.js-yaml.yaml", zh},
      // The language is exactly "zh" or "en": one saved with a line separator or a surrogate
      // after it is neither, as the runtime reads it back.
      {"language-with-a-line-separator.yaml.yaml", std::nullopt},
      {"language-with-a-line-separator.js-yaml.yaml", std::nullopt},
      {"language-with-a-surrogate.yaml.yaml", std::nullopt},
      {"language-with-a-surrogate.js-yaml.yaml", std::nullopt},
      // "%TAG" in quoted texts and in comments is no directive, however often it comes.
      {"tag-directive-texts.yaml.yaml", zh},
      {"tag-directive-texts.js-yaml.yaml", zh},
      {"tag-directives-commented-out.yaml.yaml", zh},
  };
  std::set<std::string> written;
  for (const auto& entry : std::filesystem::directory_iterator(BRENVO_SETTINGS_WRITERS_DIR)) {
    written.insert(entry.path().filename().string());
  }
  std::set<std::string> named;
  for (const auto& c : cases) {
    named.insert(c.file);
    const auto path = std::filesystem::path(BRENVO_SETTINGS_WRITERS_DIR) / c.file;
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "not written: " << c.file;
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(answer_text(parse_startup_locale(text)), answer_text(c.answer)) << c.file;
    EXPECT_EQ(answer_text(read_startup_locale(path)), answer_text(c.answer)) << c.file;
  }
  // Every file the writers wrote has its row.
  EXPECT_EQ(written, named);
}

}  // namespace
}  // namespace brenvo
