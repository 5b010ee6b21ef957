// The runtime archive's reading: the gzip decoder with its checksums feeding the tar reader, which
// unpacks into a destination directory, emptied after every input. Nothing may be written
// anywhere else.
//
// The target runs in a user and mount namespace of its own where every file system is read-only
// but a private tmpfs on the temporary directory, which holds the destination, and the folders
// libFuzzer writes to: a write outside the destination either lands in the tmpfs, where it is
// seen after the input, or fails with EROFS, which the unpacker reports. The tmpfs goes with the
// process, so nothing is ever left in the temporary directory. Where such namespaces are refused,
// each input gets a workspace of its own in the temporary directory, removed after it, and a
// write beside the destination is what can be seen.

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "fuzz_input.hpp"
#include "platform/runtime/extract.hpp"

using namespace brenvo;
namespace fs = std::filesystem;

namespace {

// The decoding the installer does, on this thread and in small chunks: a short archive fills
// them as well as large ones, and a thread per input would cost more than all the rest.
constexpr GzipStream::Options kDecoding{16 * 1024, false};

bool isolated = false;
fs::path temporary;  // the private tmpfs, when isolated
// What the private tmpfs holds besides the inputs' workspace: folders on the way to libFuzzer's.
std::vector<std::string> around_;

std::vector<std::string> names_in(const fs::path& directory);

bool write_text(const char* path, const std::string& text) {
  std::ofstream out(path);
  return static_cast<bool>(out << text) && static_cast<bool>(out.flush());
}

// The folders libFuzzer may write to, from its command line: corpus folders, the artifact
// prefix's folder (the working directory without one) and that of an exact artifact path.
std::vector<fs::path> fuzzer_outputs(int argc, char** argv) {
  std::vector<fs::path> out;
  bool prefix_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto folder_of = [](std::string_view value) {
      fs::path path(value);
      return value.ends_with('/') ? path : path.parent_path();
    };
    if (arg.starts_with("-artifact_prefix=")) {
      prefix_given = true;
      out.push_back(folder_of(arg.substr(17)));
    } else if (arg.starts_with("-exact_artifact_path=")) {
      out.push_back(folder_of(arg.substr(21)));
    } else if (!arg.starts_with('-')) {
      std::error_code ec;
      if (fs::is_directory(arg, ec)) out.emplace_back(arg);
    }
  }
  if (!prefix_given) out.push_back(fs::current_path());
  for (auto& path : out) {
    std::error_code ec;
    path = fs::absolute(path.empty() ? fs::path(".") : path, ec);
  }
  return out;
}

// Makes every file system read-only for this process but a tmpfs on the temporary directory and
// the folders libFuzzer writes to (bound again where they were, also when they lie in the
// temporary directory). False, with nothing changed, where namespaces are refused.
bool isolate(const std::vector<fs::path>& writable) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  // Half isolated, no run would mean what it says: any failure from here on ends the process.
  if (!write_text("/proc/self/setgroups", "deny") || !write_text("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid)) ||
      !write_text("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid))) {
    std::abort();
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) std::abort();
  mount_attr read_only{};
  read_only.attr_set = MOUNT_ATTR_RDONLY;
  if (::mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &read_only, sizeof read_only) != 0) std::abort();
  auto bind_writable = [](const char* source, const fs::path& target) {
    if (::mount(source, target.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr) != 0) {
      std::abort();
    }
  };
  // Each of libFuzzer's folders writable where it is, and held, since the tmpfs may cover it.
  std::vector<std::pair<fs::path, int>> held;
  for (const auto& folder : writable) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    bind_writable(folder.c_str(), folder);
    int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) std::abort();
    held.emplace_back(folder, fd);
  }
  temporary = fs::temp_directory_path();
  if (::mount("brenvo-fuzz", temporary.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256m") != 0) std::abort();
  for (auto& [folder, fd] : held) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {  // covered by the tmpfs: shown again in it
      fs::create_directories(folder, ec);
      bind_writable(fmt::format("/proc/self/fd/{}", fd).c_str(), folder);
    }
    ::close(fd);
  }
  if (::mkdir((temporary / "w").c_str(), 0700) != 0) std::abort();
  around_ = names_in(temporary);
  return true;
}

// The names in a directory, read with a buffer on the stack (an opendir would allocate one per
// call, which costs a sanitised build more than the rest of an input).
std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {"(unreadable)"};
  alignas(8) char buffer[4096];
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      at += entry->d_reclen;
    }
  }
  ::close(fd);
  return names;
}

// What lies under `top` but the destination, the folders leading to it and those to skip: the
// whole tree, in a workspace of the real temporary directory.
std::vector<fs::path> strays(const fs::path& top, const fs::path& destination, const std::vector<fs::path>& skipped) {
  std::vector<fs::path> found;
  auto on_the_way_to = [](const fs::path& path, const fs::path& target) {
    return std::mismatch(path.begin(), path.end(), target.begin(), target.end()).first == path.end();
  };
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    bool kept = path == destination;
    for (const auto& folder : skipped) kept = kept || path == folder;
    if (kept) {
      it.disable_recursion_pending();
      continue;
    }
    bool leads_on = on_the_way_to(path, destination);
    for (const auto& folder : skipped) leads_on = leads_on || on_the_way_to(path, folder);
    if (!leads_on) found.push_back(path);
  }
  return found;
}

std::vector<fs::path> outputs;  // libFuzzer's folders

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  outputs = fuzzer_outputs(*argc, *argv);
  isolated = isolate(outputs);
  if (!isolated) std::fprintf(stderr, "runtime archive target: no namespaces here; only writes beside the destination are seen\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data), size);
  if (!isolated) {
    std::string pattern = (fs::temp_directory_path() / "brenvo-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    const fs::path top = pattern;
    const fs::path destination = top / "a" / "b" / "destination";
    fs::create_directories(destination);
    (void)extract_runtime_archive(input, destination, {}, kDecoding);
    fuzz::require(strays(top, destination, outputs).empty(), "an archive wrote beside its destination");
    std::error_code ec;
    fs::remove_all(top, ec);
    return 0;
  }
  // A fresh tmpfs for each input, below two levels of its own, so that "../x" and "../../x" land
  // where they are seen; it goes as a whole afterwards.
  const fs::path top = temporary / "w";
  if (::mount("brenvo-fuzz-input", top.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=128m") != 0) std::abort();
  const fs::path destination = top / "a" / "b" / "destination";
  fs::create_directories(destination);  // the installer unpacks into a directory it has made
  auto unpacked = extract_runtime_archive(input, destination, {}, kDecoding);
  fuzz::require(unpacked || unpacked.error().text().find("(os error 30)") == std::string::npos,
                "an archive wrote outside its destination (a read-only file system refused it)");
  fuzz::require(names_in(top) == std::vector<std::string>{"a"} && names_in(top / "a") == std::vector<std::string>{"b"} &&
                    names_in(top / "a" / "b") == std::vector<std::string>{"destination"} && names_in(temporary) == around_,
                "an archive wrote beside its destination");
  if (::umount2(top.c_str(), MNT_DETACH) != 0) std::abort();
  return 0;
}
