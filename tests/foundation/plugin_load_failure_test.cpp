/*
 * Tests the npm-style package name check, and the parser that finds, in a process's output, the
 * first line reporting a loader entry that failed to import or a profile bundle that cannot be
 * resolved.
 */
#include <gtest/gtest.h>

#include "features/failsafe/plugin_load_failure.hpp"

namespace brenvo {
namespace {

TEST(PackageNameTest, AcceptsNpmStyleNamesOnly) {
  // Names are accepted bare or as @scope/name, built from letters, digits, '.', '-' and '_'.
  for (const char* name : {"a", "A.B-C_D", "@s/n", "@zelk-fish/hub", "zelkmarket", "0x"}) {
    EXPECT_TRUE(is_valid_package_name(name)) << name;
  }
  // Refused: an empty scope or name, a first character of '-', '.' or '_', a second slash, a
  // blank, non-ASCII, and a trailing newline.
  for (const char* name : {"", "@", "@/n", "@s/", "@s", "@s/n/x", "-a", ".a", "_a", "a/b", "a b", "ä", "@@s/n",
                           "@s/-n", "a\n"}) {
    EXPECT_FALSE(is_valid_package_name(name)) << name;
  }
}

struct ParseCase {
  const char* name;
  std::string output;
  std::optional<PluginLoadFailure> expected;
};

TEST(PluginLoadFailureTest, RecognisesFailedLoaderEntriesAndUnresolvableBundles) {
  const PluginLoadFailure hub{"market", "@zelk-fish/hub", "Error: boom"};
  // Loader lines give entry, package and reason, each trimmed. The package must be a valid name
  // and the reason non-empty, and an entry holding "(" is refused. Bundle lines use the trimmed
  // quoted name as both entry and package. Their reason runs from "cannot resolve" to the line's
  // end and needs exactly one blank before "from". Text before either pattern is skipped, and a
  // line failing the first pattern may still match the second. The first matching line wins, and
  // its trailing CR is dropped.
  const ParseCase cases[] = {
      {"plain", "failed to import loader entry market (@zelk-fish/hub): Error: boom", hub},
      {"blanks and CRLF", "failed to import loader entry   market  (  @zelk-fish/hub  ):   Error: boom  \r\n", hub},
      {"prefix text", "[zelk] ERROR failed to import loader entry market (@zelk-fish/hub): Error: boom\n", hub},
      {"package with blanks", "failed to import loader entry x (not a package): y", std::nullopt},
      {"empty entry", "failed to import loader entry  (@s/n): y", std::nullopt},
      {"empty reason", "failed to import loader entry e (@s/n):    ", std::nullopt},
      {"no colon", "failed to import loader entry e (@s/n) y", std::nullopt},
      {"entry with open paren", "failed to import loader entry a (b) (@s/n): y", std::nullopt},
      {"bundle", "cannot resolve profile bundle \"hub\" from /p/profiles/brenvo",
       PluginLoadFailure{"hub", "hub", "cannot resolve profile bundle \"hub\" from /p/profiles/brenvo"}},
      {"bundle trimmed name", "x cannot resolve profile bundle \" hub \" from here\r\n",
       PluginLoadFailure{"hub", "hub", "cannot resolve profile bundle \"hub\" from here"}},
      {"bundle two blanks", "cannot resolve profile bundle \"hub\"  from /p", std::nullopt},
      {"bundle nothing after quote", "cannot resolve profile bundle \"hub\"", std::nullopt},
      {"bundle invalid name", "cannot resolve profile bundle \"a b\" from /p", std::nullopt},
      {"first pattern fails, second matches",
       "failed to import loader entry x (not a package): y cannot resolve profile bundle \"hub\" from /p",
       PluginLoadFailure{"hub", "hub", "cannot resolve profile bundle \"hub\" from /p"}},
      {"first matching line wins",
       "start\nfailed to import loader entry e (a): r1\nx\ny\nfailed to import loader entry f (b): r2\n",
       PluginLoadFailure{"e", "a", "r1"}},
      {"lone CR kept in last line", "failed to import loader entry e (a): r\r", PluginLoadFailure{"e", "a", "r"}},
      {"nothing", "listening on 127.0.0.1:3000\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_plugin_load_failure(c.output), c.expected) << c.name;
}

}  // namespace
}  // namespace brenvo
