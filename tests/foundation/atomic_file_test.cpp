/*
 * Tests the atomic writer, the write-if-changed helper, the bounded regular-file reader and the
 * log opener, each inside a Sandbox fixture whose root() is a scratch directory with read and
 * write helpers. Writer tests check the final content, that no temporary ".name.part-pid-n" file
 * is left after success or failure, error text that carries the OS message, and permission bits
 * kept from the old file or derived from the umask. Reader tests run a table of paths, size limits
 * and link policies against the expected content or error text. Log tests inspect the flags and
 * mode of the descriptor returned.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "support/atomic_file.hpp"
#include "support/sandbox.hpp"

namespace brenvo {
namespace {

class AtomicFileTest : public testing::Sandbox {
 protected:
  // Sorted so the comparison against a fixed vector does not depend on directory order; names
  // starting with "." are listed too, so a leftover temporary file would show up.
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
  // Exactly two names: any temporary file left behind by one of the three writes would add a
  // third.
  EXPECT_EQ(entries(), (std::vector<std::string>{"empty", "package.json"}));
}

TEST_F(AtomicFileTest, WriteIfChangedLeavesEqualContentUntouched) {
  auto target = root() / "f";
  write(target, "same");
  struct stat before{};
  ::stat(target.c_str(), &before);
  // The inode and nanosecond mtime are saved so the test can show the file was neither renamed
  // over nor rewritten in place when the content is equal.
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
  // The target is a non-empty directory, so moving a file onto it fails; the test expects the
  // directory to survive and no temporary file beside it.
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
  // Fills ".t.part-<pid>-0" through "-199", which is more names than the 128 attempts the writer
  // makes.
  for (int i = 0; i < 200; ++i) {
    write(root() / (".t.part-" + std::to_string(::getpid()) + "-" + std::to_string(i)), "taken");
  }
  auto result = write_file_atomically(target, "x");
  // Either the counter is already past the occupied names, or all 128 attempts met one.
  if (result) {
    EXPECT_EQ(read(target), "x");
  } else {
    EXPECT_EQ(result.error().text(), "cannot allocate a temporary file beside " + target.string());
    // On failure the probe content must be intact, so a failed allocation never touches the
    // target.
    EXPECT_EQ(read(target), "probe");
  }
}

// Keeps permission, setuid, setgid and sticky bits and drops the file type; if stat fails, the
// zeroed struct yields 0 after the failure is recorded.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST_F(AtomicFileTest, AReplacedFileKeepsItsPermissionBitsAndANewOneIsNoWiderThan0644) {
  struct Case {
    mode_t before;
    mode_t after;
  };
  // A file the user made private stays private; a wider one is not narrowed either.
  for (auto [before, after] : {Case{0600, 0600}, Case{0640, 0640}, Case{0644, 0644}, Case{0664, 0664},
                               Case{0400, 0400}, Case{04755, 0755}}) {
    // The name holds the mode in decimal, e.g. 0600 gives "kept-384", so each case has its own
    // file.
    auto target = root() / ("kept-" + std::to_string(before));
    write(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), before), 0);
    ASSERT_TRUE(write_file_atomically(target, "new"));
    // The 04755 case expects 0755: the setuid bit is dropped while the permission bits are kept.
    EXPECT_EQ(mode_of(target), after) << std::oct << before;
    ASSERT_TRUE(write_file_if_changed(target, "newer"));
    EXPECT_EQ(mode_of(target), after) << std::oct << before;
    EXPECT_EQ(read(target), "newer");
  }
  // umask returns the old mask, which is restored before the checks; a new file gets 0644 filtered
  // by the mask, e.g. 0644 & ~077 = 0600.
  mode_t mask = ::umask(022);
  ASSERT_TRUE(write_file_atomically(root() / "new-022", "x"));
  ::umask(077);
  ASSERT_TRUE(write_file_atomically(root() / "new-077", "x"));
  ::umask(mask);
  EXPECT_EQ(mode_of(root() / "new-022"), 0644);
  EXPECT_EQ(mode_of(root() / "new-077"), 0600);
}

TEST_F(AtomicFileTest, AFileReachedThroughALinkLendsItsBitsToTheReplacement) {
  write(root() / "private", "secret");
  ASSERT_EQ(::chmod((root() / "private").c_str(), 0600), 0);
  std::filesystem::create_symlink("private", root() / "link");
  ASSERT_TRUE(write_file_atomically(root() / "link", "replaced"));
  // stat follows the link, so this reads the bits of whatever "link" names after the write.
  EXPECT_EQ(mode_of(root() / "link"), 0600);
}

class ReadRegularFileTest : public testing::Sandbox {};

TEST_F(ReadRegularFileTest, ReadsRegularFilesWithinTheLimitAndRefusesEverythingElse) {
  write(root() / "small", "12345");
  write(root() / "empty", "");
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directories(root() / "dir");
  std::filesystem::create_symlink("small", root() / "link");
  std::filesystem::create_symlink("fifo", root() / "link-to-fifo");
  struct Case {
    std::filesystem::path path;
    std::size_t limit;
    LinkPolicy links;
    std::string expected;  // content, or "error: " and the error's text
  };
  // A limit equal to the size passes and one byte less fails; directory, loop and missing-file
  // errors carry the system text, while FIFOs and /dev/zero get "not a regular file".
  const Case cases[] = {
      {root() / "small", 5, LinkPolicy::Follow, "12345"},
      {root() / "small", 4, LinkPolicy::Follow, "error: file is larger than 4 bytes"},
      {root() / "empty", 0, LinkPolicy::Follow, ""},
      {root() / "link", 5, LinkPolicy::Follow, "12345"},
      {root() / "link", 5, LinkPolicy::Refuse, "error: Too many levels of symbolic links (os error 40)"},
      {root() / "fifo", 5, LinkPolicy::Follow, "error: not a regular file"},
      {root() / "link-to-fifo", 5, LinkPolicy::Follow, "error: not a regular file"},
      {root() / "dir", 5, LinkPolicy::Follow, "error: Is a directory (os error 21)"},
      {"/dev/zero", 5, LinkPolicy::Follow, "error: not a regular file"},
      {root() / "missing", 5, LinkPolicy::Follow, "error: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto got = read_regular_file(c.path, c.limit, c.links);
    // Folds both outcomes into one string so a single expected column covers content and errors.
    EXPECT_EQ(got ? *got : "error: " + got.error().text(), c.expected) << c.path;
  }
}

TEST_F(ReadRegularFileTest, AFifoWithAWriterIsStillRefusedAndLogsAreNeverOpenedOnOne) {
  auto fifo = root() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A writer that keeps the FIFO open: a blocking reader would wait for it forever.
  int reader_end = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Opening a FIFO write-only waits for a reader, so the non-blocking reader_end opened first lets
  // this open return.
  int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  auto got = read_regular_file(fifo, 100);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "not a regular file");
  auto log = open_log_for_append(fifo, 0600);
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().text(), "not a regular file");
  ::close(writer);
  ::close(reader_end);
  // Without a reader, opening the FIFO for writing fails at once instead of waiting for one.
  EXPECT_FALSE(open_log_for_append(fifo, 0600));
}

TEST_F(ReadRegularFileTest, LogsAreAppendedWithTheirModeAndInheritNoNonBlockingFlag) {
  auto path = root() / "logs.log";
  auto fd = open_log_for_append(path, 0600);
  ASSERT_TRUE(fd);
  // Only the non-blocking and append bits are kept, and exactly O_APPEND must remain.
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & (O_NONBLOCK | O_APPEND), O_APPEND);
  EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_EQ(::write(fd->get(), "a", 1), 1);
  fd->reset();
  // Group and other bits must be clear, as asked by the 0600 mode.
  EXPECT_EQ(mode_of(path) & 0077, 0);
  EXPECT_EQ(read(path), "a");
}

}  // namespace
}  // namespace brenvo
