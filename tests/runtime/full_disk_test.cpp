// Installations on a disk that fills up: the data directory is a small tmpfs, mounted in a mount
// namespace of a child process of its own (inside a user namespace, so that no privilege is
// needed), where the cases run. The child reports what it saw as JSON lines; the test judges them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "runtime/install_fixture.hpp"
#include "runtime/test_archive.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace brenvo {
namespace {

namespace fs = std::filesystem;
const std::string kId = "linux-x64-lite-0123456789abcdef0123";
constexpr int kSkipped = 77;
// The unpacked runtime with its large file takes about 1.1 MiB; the disk leaves less room than that.
constexpr const char* kDiskSize = "size=2m";
constexpr std::uint64_t kRoom = 256 * 1024;

std::uint64_t free_bytes(const fs::path& dir) {
  struct statvfs info {};
  if (::statvfs(dir.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.f_bfree) * info.f_frsize;
}

// Fills the disk with `path` until `room` bytes are left.
void fill_leaving(const fs::path& path, std::uint64_t room) {
  const std::uint64_t free = free_bytes(path.parent_path());
  if (free <= room) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string chunk(64 * 1024, 'f');
  for (std::uint64_t left = free - room; left > 0 && fd >= 0;) {
    auto n = ::write(fd, chunk.data(), std::min<std::uint64_t>(left, chunk.size()));
    if (n <= 0) break;
    left -= static_cast<std::uint64_t>(n);
  }
  if (fd >= 0) ::close(fd);
}

bool write_proc_file(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// Becomes root of a new user namespace with a mount namespace of its own. A refusal of the
// namespaces is the message; the mounts stay private, so nothing reaches the test's own view.
std::optional<std::string> enter_namespaces() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    return "user and mount namespaces are refused here: " + system_error_text(errno);
  }
  if (!write_proc_file("/proc/self/setgroups", "deny") ||
      !write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return "cannot map the user into its namespace: " + system_error_text(errno);
  }
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "cannot make the mounts private: " + system_error_text(errno);
  }
  return std::nullopt;
}

class FullDiskInstall : public testing::InstallFixture {
 protected:
  // Runs `cases` in a child process with the data directory on a fresh small tmpfs for each; the
  // JSON objects they returned, in order. Skips the test where the namespaces are refused.
  std::vector<json::Json> run_on_small_disks(const std::vector<std::function<json::Json()>>& cases) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return {};
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      auto send = [&](const std::string& line) {
        std::string text = line + "\n";
        (void)::write(report[1], text.data(), text.size());
      };
      if (auto refused = enter_namespaces()) {
        send(*refused);
        ::_exit(kSkipped);
      }
      for (const auto& run_case : cases) {
        fs::remove_all(data_dir());
        fs::create_directories(data_dir());
        if (::mount("tmpfs", data_dir().c_str(), "tmpfs", 0, kDiskSize) != 0) {
          send("mount tmpfs: " + system_error_text(errno));
          ::_exit(1);
        }
        send(json::dump_compact(run_case()));
        ::umount2(data_dir().c_str(), MNT_DETACH);
      }
      ::_exit(0);
    }
    ::close(report[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(raw) && WEXITSTATUS(raw) == kSkipped) {
      skipped_ = output;
      return {};
    }
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << "the child ended badly: " << output;
    std::vector<json::Json> reports;
    std::size_t at = 0;
    for (std::size_t end; (end = output.find('\n', at)) != std::string::npos; at = end + 1) {
      std::string line = output.substr(at, end - at);
      auto parsed = json::Json::parse(line, nullptr, false);
      if (parsed.is_discarded()) {
        ADD_FAILURE() << line;
        continue;
      }
      reports.push_back(std::move(parsed));
    }
    return reports;
  }

  fs::path filler() const { return data_dir() / "filler"; }

  // Names under "runtime", the extraction and removal directories among them.
  json::Json leftovers() const {
    json::Json names = json::Json::array();
    for (const auto& name : runtime_listing()) names.push_back(name);
    return names;
  }

  std::string skipped_;
};

// The runtime with a large file among its first entries, incompressible so that the archive stays
// small while the file fills the disk.
testing::TestRuntime runtime_with_large_file(std::string& content) {
  content.assign(1 << 20, '\0');
  std::uint32_t x = 2024;
  for (char& c : content) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  auto entries = testing::runtime_entries(testing::manifest_text(testing::lite_manifest(kId)));
  // "./", "./bin/", "./bin/node", "./bin/zelk", then the large file as the fifth entry.
  entries.insert(entries.begin() + 4, testing::file_entry("./bin/large", content));
  return testing::make_runtime(kId, entries);
}
constexpr long kLargeEntry = 5;

TEST_F(FullDiskInstall, AFullDiskFailsTheInstallationNamesTheCauseAndGivesTheSpaceBack) {
  std::string large;
  const testing::TestRuntime runtime = runtime_with_large_file(large);
  const auto outer = parse_outer_manifest(runtime.outer);
  ASSERT_TRUE(outer);

  // One installation with the disk filled but for a little room; `during` may free it again.
  auto install_on_full_disk = [&](const std::function<void(long entry)>& during) {
    json::Json seen;
    fill_leaving(filler(), kRoom);
    seen["freeBefore"] = free_bytes(data_dir());
    long entries = 0;
    auto info = ensure_runtime_installed(app(), runtime.view(), [&](InstallStep step) {
      if (step == InstallStep::EntryUnpacked) during(++entries);
    });
    seen["error"] = info ? "" : info.error().text();
    seen["leftovers"] = leftovers();
    seen["recorded"] = current_runtime(*runtime_state).has_value();
    seen["marked"] = installed_marker_matches(runtime_dir() / kId, *outer);
    // Measured with the filler in place, as before the installation.
    seen["freeAfter"] = fs::exists(filler()) ? free_bytes(data_dir()) : 0;
    return seen;
  };

  std::vector<json::Json> reports = run_on_small_disks({
      // The disk stays full.
      [&] { return install_on_full_disk([](long) {}); },
      // Another program's file goes once the large file has been unpacked: the rest would fit.
      [&] {
        json::Json seen = install_on_full_disk([&](long entry) {
          if (entry == kLargeEntry) fs::remove(filler());
        });
        fs::remove(filler());
        const std::size_t installs_before = installing_events();
        auto again = ensure_runtime_installed(app(), runtime.view());
        seen["next"] = again ? "" : again.error().text();
        seen["nextInstalled"] = installing_events() == installs_before + 1;
        seen["nextLarge"] = read(runtime_dir() / kId / "bin" / "large") == large;
        seen["nextLeftovers"] = leftovers();
        return seen;
      },
  });
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  ASSERT_EQ(reports.size(), 2u);

  for (const auto& [name, seen] : {std::pair{"full throughout", reports[0]}, std::pair{"full for one file", reports[1]}}) {
    SCOPED_TRACE(name);
    const std::string error = seen["error"];
    EXPECT_TRUE(error.starts_with("unpack runtime entry ./bin/large: ")) << error;
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    // Neither the extraction directory nor a directory on its way out stays.
    EXPECT_EQ(seen["leftovers"], json::Json::array());
    EXPECT_FALSE(seen["marked"].get<bool>());
    EXPECT_FALSE(seen["recorded"].get<bool>());
  }
  EXPECT_EQ(reports[0]["freeAfter"], reports[0]["freeBefore"]);
  // The next start, with room again, installs anew and whole.
  EXPECT_EQ(reports[1]["next"], "");
  EXPECT_TRUE(reports[1]["nextInstalled"].get<bool>());
  EXPECT_TRUE(reports[1]["nextLarge"].get<bool>());
  EXPECT_EQ(reports[1]["nextLeftovers"], json::Json::array({kId}));
}

}  // namespace
}  // namespace brenvo
