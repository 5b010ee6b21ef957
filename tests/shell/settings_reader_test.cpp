// The saved language as the host reads it from "settings.yaml": one pass over the YAML parser's
// events. Its answers are those of the yaml-cpp tree the host read the file into before, for every
// seed of the settings reader's fuzz corpus and a table of shapes, but where YAML 1.2, which the
// runtime's writers follow, says otherwise; a mebibyte of any shape is answered the same with the
// reader's memory bounded.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/startup_locale.hpp"
#include "shell/yaml_cpp_settings_reader.hpp"
#include "support/atomic_file.hpp"
#include "support/seccomp.hpp"

#ifndef BRENVO_SETTINGS_CORPUS
#error "the settings reader test needs the path of the settings reader's fuzz corpus"
#endif

namespace brenvo {
namespace {

constexpr auto zh = StartupLocale::Zh;
constexpr auto en = StartupLocale::En;

std::string answer_text(std::optional<StartupLocale> locale) {
  return locale ? std::string(to_text(*locale)) : std::string("null");
}

TEST(SettingsReaderTest, EverySeedOfTheFuzzCorpusIsAnsweredAsTheTreeReaderAnsweredIt) {
  // But for these: the tree reader refused the escape of a surrogate, which the runtime's writers
  // make of a lone one.
  const std::map<std::string, std::string> other_answers = {{"fault-lone-surrogate", "en"}};
  std::vector<std::filesystem::path> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(BRENVO_SETTINGS_CORPUS)) seeds.push_back(entry.path());
  ASSERT_FALSE(seeds.empty());
  for (const auto& seed : seeds) {
    std::ifstream in(seed, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const std::string tree_answer = answer_text(testing::yaml_cpp_reader::parse_startup_locale(text));
    const auto other = other_answers.find(seed.filename().string());
    if (other != other_answers.end()) {
      EXPECT_EQ(tree_answer, "null") << seed.filename();
      EXPECT_EQ(answer_text(parse_startup_locale(text)), other->second) << seed.filename();
    } else {
      EXPECT_EQ(answer_text(parse_startup_locale(text)), tree_answer) << seed.filename();
    }
  }
}

// Each row names the answer too, so that a row that stops naming a locale is seen.
struct ShapeCase {
  std::string text;
  std::optional<StartupLocale> answer;
};

// `depth` block maps, each the value of the one before, ending in "k: ".
std::string nested_block_maps(std::size_t depth) {
  std::string text = "x:\n";
  for (std::size_t level = 1; level < depth; ++level) text += std::string(level, ' ') + "k:\n";
  return text + std::string(depth, ' ') + "k: ";
}

TEST(SettingsReaderTest, EachShapeIsAnsweredAsTheTreeReaderAnsweredIt) {
  const std::string zh_map = "locale: {preference: zh}\n";
  const ShapeCase cases[] = {
      // Where the language is, and how it is written.
      {"locale:\n  preference: zh\n", zh},
      {"locale:\r\n  preference: en\r\n", en},
      {"{locale: {preference: zh}}\n", zh},
      {"---\nlocale:\n  preference: zh\n...\n", zh},
      {"%YAML 1.1\n---\nlocale: {preference: zh}\n", zh},
      {"%TAG !e! tag:example.com,2000:\n---\nlocale: {preference: !e!x zh}\n", zh},
      {"locale:\n  ? preference\n  : zh\n", zh},
      {"? locale\n: {preference: en}\n", en},
      {"locale: !!map {preference: zh}\n", zh},
      {"locale:\n  preference: \"z\\x68\"\n", zh},
      {"locale:\n  preference:\n    zh\n", zh},
      {"locale:\n  preference: >-\n    zh\n", zh},
      {"locale:\n  preference: |-\n    en\n", en},
      {"locale:\n  preference: |\n    zh\n", std::nullopt},
      {"locale: {preference: zh} # c\n", zh},
      {"[locale]: 1\nlocale: {preference: zh}\n", zh},
      {"\"quoted key\": 1\nkey with spaces: 2\nlocale: {preference: en}\n", en},
      // Anchors and aliases: a locale, a key or a value named through an alias.
      {"base: &b {preference: zh}\nlocale: *b\n", zh},
      {"a: &a en\nlocale: {preference: *a}\n", en},
      {"a: &k locale\n*k : {preference: zh}\n", zh},
      {"a: &k locale\n*k : {preference: zh}\nlocale: {preference: en}\n", std::nullopt},
      {"a: &p preference\nlocale: {*p : zh}\n", zh},
      {"a: &p preference\nlocale: {*p : zh, preference: zh}\n", std::nullopt},
      {"&doc {locale: *doc, preference: zh}\n", zh},
      {"&doc\nlocale: *doc\npreference: en\n", en},
      {"&doc\nlocale: *doc\n", std::nullopt},
      {"a: &a x\nlocale: &a {preference: zh}\nb: *a\n", zh},
      {"a: &a {preference: zh}\nb: &a 1\nlocale: *a\n", std::nullopt},
      {"a: &a {x: &a {preference: en}}\nlocale: *a\n", en},
      {"locale: &l {preference: *l}\n", std::nullopt},
      {"locale: &l {preference: zh, x: *l}\n", zh},
      {"locale: *undefined\n", std::nullopt},
      {"x: *undefined\n" + zh_map, std::nullopt},
      {zh_map + "x: &a &b c\n", std::nullopt},
      {zh_map + "x: &a\ny: *a\n", zh},
      // What else the file holds, around the language.
      {zh_map + "a: b\n  c: d\n", std::nullopt},
      {zh_map + "x: [a, b\n", std::nullopt},
      {zh_map + "- a\n", std::nullopt},
      {"- a\n" + zh_map, std::nullopt},
      {zh_map + "x: a: b\n", std::nullopt},
      {zh_map + "x: [a: b, c]\n", zh},
      {zh_map + "x: {a, b}\n", zh},
      {zh_map + "x: {? a}\n", zh},
      {zh_map + "x: @a\n", std::nullopt},
      {zh_map + "x: `a\n", std::nullopt},
      {zh_map + "x: !<tag:x> y\n", zh},
      {zh_map + "x: ! y\n", zh},
      {zh_map + "x: !! y\n", std::nullopt},
      {zh_map + "x: !a !b c\n", std::nullopt},
      {zh_map + "x: - y\n", std::nullopt},
      {zh_map + "x:\n- y\n", zh},
      {zh_map + "x:\n  - y\n  z: 1\n", std::nullopt},
      {zh_map + "x: |\n  a\n b\n", std::nullopt},
      {zh_map + "x: \"a\n  b\"\n", zh},
      {zh_map + "x: \"\\q\"\n", std::nullopt},
      {zh_map + "x: :a\n", zh},
      {zh_map + "x: ?a\n", zh},
      {zh_map + "? x\n? y\n", zh},
      {zh_map + "x: !!int abc\n", zh},
      {zh_map + "<<: {a: b}\n", zh},
      {zh_map + "x: \t1\n", zh},
      {"locale:\n\tpreference: zh\n", std::nullopt},
      // The language itself.
      {"locale:\n  preference: zh\n  preference:\n", std::nullopt},
      {"locale:\n  preference:\n  preference: zh\n", std::nullopt},
      {"locale: {preference: [zh]}\n", std::nullopt},
      {"locale:\n- preference: zh\n", std::nullopt},
      {"locale: ~\n", std::nullopt},
      {"locale:\nlocale: {preference: zh}\n", std::nullopt},
      {"locale: {preference: zh}\n---\n", std::nullopt},
      // Nesting up to the depth the tree reader took, and one level past it.
      {zh_map + nested_block_maps(497) + "a\n", zh},
      {zh_map + nested_block_maps(498) + "a\n", std::nullopt},
      {zh_map + nested_block_maps(496) + "[a]\n", zh},
      {zh_map + nested_block_maps(497) + "[a]\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_text(testing::yaml_cpp_reader::parse_startup_locale(c.text)), answer_text(c.answer))
        << "the table's answer is not the tree reader's: " << c.text;
    EXPECT_EQ(answer_text(parse_startup_locale(c.text)), answer_text(c.answer)) << c.text;
  }
}

// yaml-cpp took a few texts that YAML 1.1, which libyaml follows, does not allow: control
// characters (outside quoted text, where YAML 1.2 allows some), a next-line character that YAML
// 1.1 counts as a line break, anchors named with other characters than letters, digits, "-" and
// "_", an undeclared tag handle, a line that starts with ":" and flow entries without a node. The
// file is then no YAML document, as for any other error in it.
TEST(SettingsReaderTest, TextsThatOnlyTheTreeReaderTookNoLongerNameALanguage) {
  const std::string zh_map = "locale: {preference: zh}\n";
  for (const std::string& text : {zh_map + "\x01\n", zh_map + "x: \"\x01\"\n", zh_map + "x: a\x7f\n",
                                  zh_map + "# \x7f\n", zh_map + "x: \xC2\x85y\n",
                                  zh_map + "x: &a.b y\n", zh_map + "x: &a/b y\n", zh_map + "x: !a!b y\n",
                                  zh_map + ": x\n", zh_map + "x: [:, :]\n", zh_map + "x: [, ,]\n"}) {
    EXPECT_EQ(answer_text(testing::yaml_cpp_reader::parse_startup_locale(text)), "zh") << text;
    EXPECT_EQ(answer_text(parse_startup_locale(text)), "null") << text;
  }
}

// What the runtime's YAML 1.2 writers save and YAML 1.1 reads otherwise or refuses (the files
// the writers themselves make are in settings_writers_test.cpp): line and paragraph separators
// are ordinary characters, DEL, C1 controls, U+FFFE and U+FFFF may stand as they are in quoted
// text (and nowhere else), and a surrogate may be escaped. None of them is part of a language.
TEST(SettingsReaderTest, TheFormsOfYaml12WritersAreReadAsYaml12ReadsThem) {
  const std::string zh_map = "locale: {preference: zh}\n";
  const std::string ls = "\xE2\x80\xA8";
  const std::string ps = "\xE2\x80\xA9";
  const std::string bom = "\xEF\xBB\xBF";
  const ShapeCase cases[] = {
      // Line and paragraph separators.
      {zh_map + "x: a" + ls + "b\n", zh},
      {"x: a" + ps + "b\n" + zh_map, zh},
      {"a" + ls + "b: 1\n" + zh_map, zh},
      {zh_map + "x: |\n  a" + ls + "b\n", zh},
      {zh_map + "x:\n  - a" + ls + "\n  - b\n", zh},
      {"locale:\n  preference: zh" + ls + "\n", std::nullopt},
      {"locale:\n  preference: \"zh" + ps + "\"\n", std::nullopt},
      {"locale:" + ls + "  preference: zh\n", std::nullopt},
      {"locale: {preference: zh}" + ls + "x: 1\n", std::nullopt},
      {zh_map + "x: \"a\\" + ls + "b\"\n", std::nullopt},  // no escape in YAML 1.2
      // Raw controls: in quoted text, and nowhere else.
      {zh_map + "x: \"a\x7f" "b\"\n", zh},
      {zh_map + "x: 'a\xC2\x90" "b'\n", zh},
      {zh_map + "x: \"\xEF\xBF\xBE\xEF\xBF\xBF\"\n", zh},
      {zh_map + "\"a\x7f\": 1\n", zh},
      {zh_map + "x: [\"\x7f\", '\xC2\x9F']\n", zh},
      {zh_map + "x: &a \"\x7f\"\ny: *a\n", zh},
      {zh_map + "x: \"a\n  \x7f" "b\"\n", zh},
      {"x: \"\x7f\"\r\n" + zh_map, zh},
      {"x: \"\xC3\xA9\x7f\"\ny: \xC3\xA9\n" + zh_map, zh},
      {bom + zh_map + "x: \"\x7f\"\n", zh},
      {zh_map + "x: [\"\x7f\", a\x7f]\n", std::nullopt},
      {zh_map + "x: |\n  a\x7f\n", std::nullopt},
      {zh_map + "x: \"\x7f\" # \x7f\n", std::nullopt},
      {"x: \"\xC3\xA9\"\ny: \xC3\xA9\x7f\n" + zh_map, std::nullopt},
      {bom + zh_map + "x: \"\x7f\"\ny: \x7f\n", std::nullopt},
      {"x: \"\x7f\"\r\ny: \x7f\n" + zh_map, std::nullopt},
      {"locale: {preference: \"zh\x7f\"}\n", std::nullopt},
      // Escapes of surrogates, in either case and length; other escapes are what they were.
      {zh_map + "x: \"\\uD800\"\n", zh},
      {zh_map + "x: \"\\udfff\\uDc00\"\n", zh},
      {zh_map + "x: \"\\U0000DBFF\"\n", zh},
      {zh_map + "x: \"\\U0001D800\"\n", zh},
      {zh_map + "x: \"\\uD7FF\\uE000\"\n", zh},
      {zh_map + "x: '\\uD800'\n", zh},
      {zh_map + "x: \"\\\\uD800\"\n", zh},
      {zh_map + "x: \"\\uD80\"\n", std::nullopt},
      {zh_map + "x: \"\\U1000D800\"\n", std::nullopt},
      {"locale: {preference: \"zh\\uD800\"}\n", std::nullopt},
      {"locale: {preference: \"z\\uDE00h\"}\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_text(parse_startup_locale(c.text)), answer_text(c.answer)) << c.text;
}

// `head`, then `unit` as often as it fits, then `tail`, in exactly `size` bytes (blanks fill
// what is left before the tail).
std::string fill(std::string_view head, std::string_view unit, std::string_view tail,
                 std::size_t size = kRecordReadLimit) {
  std::string text(head);
  while (text.size() + unit.size() + tail.size() <= size) text += unit;
  text += std::string(size - text.size() - tail.size(), ' ');
  return text + std::string(tail);
}

// `count` distinct anchors in a flow sequence, each on a scalar, written again and again.
std::string many_anchors(std::size_t count) {
  std::string units;
  for (std::size_t i = 0; i < count; ++i) units += fmt::format("&a{} x,", i);
  return fill("locale: {preference: en}\nx: [", units, "]\n");
}

std::string tag_directives(std::size_t count, std::string_view before = "", std::string_view line_end = "\n") {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += fmt::format("{}%TAG !t{}! tag:example.com,2000:{}", before, i, line_end);
  }
  return text;
}

// Past the limits of the reader, which no settings file comes near: each is a file the host
// does not read, as one nested past the depth the tree reader took. Each limit keeps the work per
// byte of the file from growing with what came before.
TEST(SettingsReaderTest, FilesPastTheReadersLimitsNameNoLanguage) {
  const std::string zh_map = "locale: {preference: zh}\n";
  struct Case {
    const char* limit;
    std::string within;
    std::string past;
  };
  const Case cases[] = {
      {"flow collections nested 16 deep", zh_map + "x: " + std::string(16, '[') + std::string(16, ']') + "\n",
       zh_map + "x: " + std::string(17, '[') + std::string(17, ']') + "\n"},
      {"64 tag directives", tag_directives(64) + "---\n" + zh_map, tag_directives(65) + "---\n" + zh_map},
      {"10,000 anchors", many_anchors(10000), many_anchors(10001)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_text(parse_startup_locale(c.within)), answer_text(testing::yaml_cpp_reader::parse_startup_locale(c.within)))
        << c.limit;
    EXPECT_NE(answer_text(testing::yaml_cpp_reader::parse_startup_locale(c.past)), "null") << c.limit;
    EXPECT_EQ(answer_text(parse_startup_locale(c.past)), "null") << c.limit;
  }
}

// A "%TAG" is a directive only where it begins a line, after any line break YAML 1.1 knows: in a
// comment, a quoted text or an indented line it is none, however often it comes.
TEST(SettingsReaderTest, TagDirectivesAreCountedOnlyWhereTheyAreDirectives) {
  const std::string zh_map = "locale: {preference: zh}\n";
  for (const std::string line_end : {"\r", "\r\n", "\xC2\x85"}) {
    EXPECT_EQ(answer_text(parse_startup_locale(tag_directives(64, "", line_end) + "---\n" + zh_map)), "zh");
    EXPECT_EQ(answer_text(parse_startup_locale(tag_directives(65, "", line_end) + "---\n" + zh_map)), "null");
  }
  const std::string cases[] = {
      zh_map + tag_directives(100, "# "),
      zh_map + tag_directives(100, "x: 1 # "),
      tag_directives(100, "# ") + zh_map,
      zh_map + "x: |\n" + tag_directives(100, "  "),
      zh_map + "x: '" + tag_directives(100, "", " ") + "'\n",
      zh_map + "x: \"a\n" + tag_directives(100, " ") + "\"\n",
      zh_map + "x: a\xE2\x80\xA8" + tag_directives(100, "", "\xE2\x80\xA8") + "\n",
  };
  for (const auto& text : cases) EXPECT_EQ(answer_text(parse_startup_locale(text)), "zh") << text;
}

// What the reader answers when the memory it may take besides what the process holds already is
// `growth` bytes: data (heap and private mappings) past that fails to be allocated.
std::string answer_within(const std::string& text, std::size_t growth) {
  auto limit_data = [growth] {
    std::ifstream status("/proc/self/status");
    std::string line;
    std::size_t data_kib = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("VmData:")) data_kib = std::stoul(line.substr(7));
    }
    const rlim_t most = static_cast<rlim_t>(data_kib) * 1024 + growth;
    const rlimit limit{most, most};
    return data_kib > 0 && ::setrlimit(RLIMIT_DATA, &limit) == 0;
  };
  auto answer = testing::answer_in_forked_copy(limit_data, [&] { return answer_text(parse_startup_locale(text)); });
  if (!answer) return "(the memory could not be limited)";
  return answer->value_or(answer->error());
}

TEST(SettingsReaderTest, AMebibyteOfEachShapeIsAnsweredAsBeforeInSixteenMegabytes) {
  const std::string zh_map = "locale: {preference: zh}\n";
  struct Case {
    const char* shape;
    std::string text;
    // What the tree reader answered, given the memory; for the writers' forms it refused, what
    // YAML 1.2 reads.
    std::optional<StartupLocale> answer;
  };
  const Case cases[] = {
      {"scalars in a flow sequence", fill(zh_map + "x: [", "a,", "a]\n"), zh},
      {"the language after them", fill("x: [", "a,", "a]\nlocale: {preference: en}\n"), en},
      {"single pairs in a flow sequence", fill(zh_map + "x: [", "a: b,", "a]\n"), zh},
      {"empty flow maps", fill(zh_map + "x: [", "{},", "{}]\n"), zh},
      {"one key again and again", fill(zh_map + "x: {", "a: b, ", "a: b}\n"), zh},
      {"a block sequence", fill(zh_map + "x:\n", "- a\n", "- a\n"), zh},
      {"nested block maps", fill(zh_map + "x:\n", " a:\n", ""), zh},
      {"aliases of one anchor", fill(zh_map + "a: &a x\nb: [", "*a,", "*a]\n"), zh},
      {"thousands of anchors", many_anchors(9000), en},
      {"deep in flow, then wide", fill(zh_map + "x: " + std::string(16, '['), "a,", "a" + std::string(16, ']') + "\n"),
       zh},
      {"deep in blocks, then wide", fill(zh_map + nested_block_maps(400) + "[", "a,", "a]\n"), zh},
      {"tagged nodes under many directives", fill(tag_directives(64) + "---\n" + zh_map + "x: [", "!t63!x a,", "a]\n"),
       zh},
      {"one long text", fill(zh_map + "x: \"", "ab", "\"\n"), zh},
      {"comments", fill(zh_map, "# a comment\n", ""), zh},
      {"tag directives in comments", fill(zh_map, "# %TAG !t! tag:example.com,2000:\n", ""), zh},
      {"raw controls in quoted text", fill(zh_map + "x: \"", "\x7f", "\"\n"), zh},
      {"C1 controls in quoted text", fill(zh_map + "x: \"", "\xC2\x90", "\"\n"), zh},
      {"line separators", fill(zh_map + "x: ", "a\xE2\x80\xA8", "a\n"), zh},
      {"escapes of surrogates", fill(zh_map + "x: \"", "\\uD800", "\"\n"), zh},
      {"a raw control at the end", fill(zh_map + "x: [\"\x7f\",", "a,", "a\x7f]\n"), std::nullopt},
      {"flow entries without a node", fill("x: [", ",", "]\n"), std::nullopt},
      {"empty pairs", fill("x: [", ":,", "]\n"), std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.text.size(), kRecordReadLimit) << c.shape;
    EXPECT_EQ(answer_within(c.text, 16u << 20), answer_text(c.answer)) << c.shape;
  }
}

}  // namespace
}  // namespace brenvo
