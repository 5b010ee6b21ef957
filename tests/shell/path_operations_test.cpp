// The shell's path operations on text, and the directories a page may ask for by name.

#include <gtest/gtest.h>

#include <unistd.h>

#include "shell/path_operations.hpp"
#include "support/sandbox.hpp"

namespace brenvo {
namespace {

namespace paths = shell::paths;

// Each row pins one edge of normalize: empty input and "./" give ".", repeated slashes collapse,
// and ".." left over from a relative start is kept ("../a/../../b" gives "../../b"). Above the
// root it is dropped ("/x/../../y" gives "/y"). Three dots and non-ASCII names count as plain
// components.
TEST(PathTextTest, NormalizeJoinAndTheirEdges) {
  struct Case {
    std::string path;
    std::string normal;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"a//b/./c/", "a/b/c"},
      {"a/b/../c", "a/c"},
      {"a/..", "."},
      {"../a/../../b", "../../b"},
      {"/../a/..", "/"},
      {"/x/../../y", "/y"},
      {"a/b/../../..", ".."},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {"é/ü/../ß", "é/ß"},
  };
  // The input path is streamed into the failure message so that a mismatch names its own row.
  for (const auto& c : cases) EXPECT_EQ(paths::normalize(c.path), c.normal) << c.path;

  struct JoinCase {
    std::vector<std::string> parts;
    std::string joined;
  };
  // An empty list joins to ".", and an empty part adds nothing. The result is normalized, so
  // {"/a", "../..", "b"} climbs to the root, stops there and gives "/b".
  const JoinCase joins[] = {
      {{}, "."},
      {{"a", "b"}, "a/b"},
      {{"a/", "/b", "c"}, "/b/c"},  // an absolute part starts over
      {{"/a", "", "b"}, "/a/b"},
      {{"/a", "../..", "b"}, "/b"},
      {{"a", ".."}, "."},
  };
  // PrintToString renders the vector of parts so that a failure shows which list was joined.
  for (const auto& j : joins) EXPECT_EQ(paths::join(j.parts), j.joined) << ::testing::PrintToString(j.parts);
}

TEST(PathTextTest, DirnameBasenameExtnameAndIsAbsolute) {
  struct Case {
    std::string path;
    std::string dirname;
    std::string basename;
  };
  // Trailing slashes are dropped before splitting, so "/a//b//" gives dirname "/a" and basename
  // "b". A path of only slashes keeps "/" for both, and the empty path has dirname "." but an
  // empty basename.
  const Case cases[] = {
      {"", ".", ""},
      {"/", "/", "/"},
      {"///", "/", "/"},
      {"a", ".", "a"},
      {"a/", ".", "a"},
      {"/a", "/", "a"},
      {"/a/b/", "/a", "b"},
      {"/a//b//", "/a", "b"},
      {"a/b.tar.gz", "a", "b.tar.gz"},
      {"..", ".", ".."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths::dirname(c.path), c.dirname) << c.path;
    EXPECT_EQ(paths::basename(c.path), c.basename) << c.path;
  }
  // A suffix is cut only when it ends the name and leaves something behind, so "txt" leaves "b.".
  EXPECT_EQ(paths::basename("/a/b.txt", ".txt"), "b");
  EXPECT_EQ(paths::basename("/a/b.txt", "txt"), "b.");
  EXPECT_EQ(paths::basename("/a/.txt", ".txt"), ".txt");  // never the whole name
  EXPECT_EQ(paths::basename("/a/b.txt", ".md"), "b.txt");
  EXPECT_EQ(paths::basename("/a/b.txt", ""), "b.txt");

  struct ExtCase {
    std::string path;
    std::optional<std::string> ext;
  };
  // The extension is what follows the last dot of the basename, so "b." has an empty extension
  // rather than none. A lone leading dot (".profile") or ".." gives none, and a dot in a directory
  // ("/x.y/b") does not count.
  const ExtCase exts[] = {
      {"a/b.tar.gz", "gz"}, {"b.", ""},         {"/x.y/b", std::nullopt}, {".profile", std::nullopt},
      {"a/.b.c", "c"},      {"..", std::nullopt}, {"/", std::nullopt},    {"", std::nullopt},
  };
  for (const auto& e : exts) {
    auto answer = paths::extname(e.path);
    EXPECT_EQ(answer.has_value(), e.ext.has_value()) << e.path;
    if (answer && e.ext) EXPECT_EQ(*answer, *e.ext);
    // The error repeats the path exactly as given, the empty one included.
    if (!answer) EXPECT_EQ(answer.error(), "the path has no extension: " + e.path);
  }
  // Only a leading slash makes a path absolute, so "./a" and "" are relative.
  EXPECT_TRUE(paths::is_absolute("/a"));
  EXPECT_FALSE(paths::is_absolute("a/b"));
  EXPECT_FALSE(paths::is_absolute(""));
  EXPECT_FALSE(paths::is_absolute("./a"));
}

class PathDirectoryTest : public testing::Sandbox {};

TEST_F(PathDirectoryTest, ResolvesAgainstTheWorkingDirectory) {
  // A null buffer with size zero makes getcwd allocate the buffer, and free must release it.
  auto cwd = ::getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  std::string here(cwd);
  std::free(cwd);
  // resolve builds on the working directory: an absolute part drops everything before it, and an
  // empty list resolves to the working directory itself.
  EXPECT_EQ(paths::resolve(std::vector<std::string>{"a", "../b"}), paths::normalize(here + "/b"));
  EXPECT_EQ(paths::resolve(std::vector<std::string>{"x", "/etc", "."}), std::string("/etc"));
  EXPECT_EQ(paths::resolve(std::vector<std::string>{}), paths::normalize(here));
}

TEST_F(PathDirectoryTest, NamedDirectoriesFollowTheEnvironmentAsTheHostDoes) {
  std::string home = (root() / "home").string();
  // The trailing slash on HOME must not show up in any of the expected paths below.
  set_env("HOME", home + "/");
  set_env("XDG_DATA_HOME", (root() / "data").string());
  set_env("XDG_CONFIG_HOME", "relative/config");  // not absolute: ignored
  // With XDG_CACHE_HOME unset, cache falls back to HOME/.cache, as config does when its value is
  // relative.
  set_env("XDG_CACHE_HOME", std::nullopt);
  set_env("TMPDIR", (root() / "tmp").string());
  const std::string data = (root() / "data").string();
  struct Case {
    std::string name;
    std::string path;
  };
  const Case cases[] = {
      {"home", home},
      {"data", data},
      {"localData", data},
      {"config", home + "/.config"},
      {"cache", home + "/.cache"},
      {"temp", (root() / "tmp").string()},
      {"appData", data + "/com.brenvo.app"},
      {"appLocalData", data + "/com.brenvo.app"},
      {"appConfig", home + "/.config/com.brenvo.app"},
      {"appCache", home + "/.cache/com.brenvo.app"},
      {"appLog", data + "/com.brenvo.app/logs"},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::resolve_directory(c.name), c.path) << c.name;

  // The second argument is normalized inside the directory, so "x/.." and "" both resolve to the
  // directory itself.
  EXPECT_EQ(paths::resolve_directory("appLocalData", "models/./a.gguf"), data + "/com.brenvo.app/models/a.gguf");
  EXPECT_EQ(paths::resolve_directory("appLocalData", "x/.."), data + "/com.brenvo.app");
  EXPECT_EQ(paths::resolve_directory("appLocalData", ""), data + "/com.brenvo.app");
  // Anything that climbs above the directory, or any absolute path, is refused, and the message
  // quotes the argument as given.
  for (std::string outside : {"..", "../other", "a/../../b", "/etc/passwd"}) {
    auto answer = paths::resolve_directory("appLocalData", outside);
    ASSERT_FALSE(answer) << outside;
    EXPECT_EQ(answer.error(), "the path must stay inside the directory: " + outside);
  }
  // Names must match exactly, so a different case, a trailing slash or the empty name is unknown.
  for (std::string unknown : {"Home", "desktop", "", "appLocalData/"}) {
    auto answer = paths::resolve_directory(unknown);
    ASSERT_FALSE(answer) << unknown;
    EXPECT_EQ(answer.error(), "unknown directory " + unknown);
  }
}

}  // namespace
}  // namespace brenvo
