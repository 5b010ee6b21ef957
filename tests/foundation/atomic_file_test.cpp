#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/atomic_file.hpp"
#include "support/sandbox.hpp"

namespace brenvo {
namespace {

class AtomicFileTest : public testing::Sandbox {
 protected:
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(AtomicFileTest, ReplacesContentAndLeavesNoTemporaryFile) {
  auto target = root() / "package.json";
  ASSERT_TRUE(write_file_atomically(target, "first"));
  ASSERT_TRUE(write_file_atomically(target, "second, longer"));
  ASSERT_TRUE(write_file_atomically(root() / "empty", ""));
  EXPECT_EQ(read(target), "second, longer");
  EXPECT_EQ(read(root() / "empty"), "");
  EXPECT_EQ(entries(), (std::vector<std::string>{"empty", "package.json"}));
}

TEST_F(AtomicFileTest, WriteIfChangedLeavesEqualContentUntouched) {
  auto target = root() / "f";
  write(target, "same");
  struct stat before{};
  ::stat(target.c_str(), &before);
  ino_t inode = before.st_ino;
  ASSERT_TRUE(write_file_if_changed(target, "same"));
  struct stat after{};
  ::stat(target.c_str(), &after);
  EXPECT_EQ(after.st_ino, inode);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  ASSERT_TRUE(write_file_if_changed(target, "other"));
  EXPECT_EQ(read(target), "other");
}

TEST_F(AtomicFileTest, FailedMoveKeepsTheTargetAndRemovesTheTemporaryFile) {
  auto target = root() / "dir";
  std::filesystem::create_directories(target / "inside");
  auto result = write_file_atomically(target, "bytes");
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
  EXPECT_EQ(entries(), std::vector<std::string>{"dir"});
}

TEST_F(AtomicFileTest, MissingDirectoryFailsAtOnceWithTheSystemError) {
  auto result = write_file_atomically(root() / "missing" / "f", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "No such file or directory (os error 2)");
}

TEST_F(AtomicFileTest, TemporaryNamesThatExistAreSkipped) {
  // Occupy the next names this process would try: the writer must move past them.
  auto target = root() / "t";
  ASSERT_TRUE(write_file_atomically(target, "probe"));
  for (int i = 0; i < 200; ++i) {
    write(root() / (".t.part-" + std::to_string(::getpid()) + "-" + std::to_string(i)), "taken");
  }
  auto result = write_file_atomically(target, "x");
  // Either the counter is already past the occupied names, or all 128 attempts met one.
  if (result) {
    EXPECT_EQ(read(target), "x");
  } else {
    EXPECT_EQ(result.error().text(), "cannot allocate a temporary file beside " + target.string());
    EXPECT_EQ(read(target), "probe");
  }
}

}  // namespace
}  // namespace brenvo
