#pragma once
// A cgroup of its own for a child's whole process tree, where the system delegates one: a new
// directory beside nothing else, inside this process's own cgroup of the cgroup v2 hierarchy
// (found through /proc/self/mountinfo and /proc/self/cgroup, never at an assumed path). Every
// process the child starts is born in it, whatever it does with its process group, session,
// environment, user or dumpable flag; only a move to another cgroup takes a process out, and
// that takes write access to the cgroup files of this process's own cgroup. Ending the cgroup
// (cgroup.kill) kills every process in it at once, so that none can start another meanwhile.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace brenvo {

class ProcessCgroup {
 public:
  // A new, empty cgroup under this process's own. An error when no cgroup v2 hierarchy is
  // mounted, this process's cgroup is not in it, or the system does not let this process make a
  // cgroup there. Also tries once more to remove what earlier cgroups of this kind left behind.
  static std::expected<ProcessCgroup, IoError> create();

  ProcessCgroup() = default;
  ProcessCgroup(ProcessCgroup&& other) noexcept;
  ProcessCgroup& operator=(ProcessCgroup&& other) noexcept;
  ProcessCgroup(const ProcessCgroup&) = delete;
  ProcessCgroup& operator=(const ProcessCgroup&) = delete;
  // Removes the directory; one that still holds a process (a killed one the kernel has not let
  // end yet) is removed by a later `create` of this program, or of the next one to run.
  ~ProcessCgroup();

  bool valid() const { return !path_.empty(); }
  // The cgroup's directory.
  const std::filesystem::path& path() const { return path_; }

  // Kills (SIGKILL) every process in the cgroup, whatever user it runs as: through cgroup.kill,
  // or on a kernel without it (before 5.14), each process it lists, held through a pidfd, look
  // after look until a look finds none it has not killed yet.
  void kill_all() const;
  // Whether process `pid` is in the cgroup.
  bool holds(pid_t pid) const;
  // Whether any process is in the cgroup.
  bool populated() const;

  // Gives the directory up without removing it.
  void release();

 private:
  ProcessCgroup(std::filesystem::path path, std::string relative)
      : path_(std::move(path)), relative_(std::move(relative)) {}
  void remove();
  std::filesystem::path path_;
  std::string relative_;  // its path in the hierarchy, as /proc/<pid>/cgroup names it
};

// The readers of the /proc texts on their own, apart from the files they come from.
namespace cgroup_text {

struct Mount {
  std::string root;                  // the directory of the hierarchy mounted there
  std::filesystem::path mount_point;  // where it is mounted
};

// The cgroup v2 mounts that a /proc/<pid>/mountinfo text lists, in its order.
std::vector<Mount> cgroup2_mounts(std::string_view mountinfo);
// The path of the unified hierarchy's entry ("0::PATH") of a /proc/<pid>/cgroup text.
std::optional<std::string> unified_path(std::string_view proc_cgroup);
// Where cgroup `path` is seen through the first of `mounts` that shows it.
std::optional<std::filesystem::path> directory_of(const std::vector<Mount>& mounts, std::string_view path);

}  // namespace cgroup_text

}  // namespace brenvo
