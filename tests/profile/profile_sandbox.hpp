#pragma once
// A fresh Zelk home per test and a fake installed runtime holding the plugin packages that the
// profile links lead to.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/runtime/state.hpp"
#include "support/sandbox.hpp"

namespace brenvo::testing {

namespace fs = std::filesystem;

inline const std::vector<std::string> kLinkedPackages = {"@brenvo/brenvo", "@zelk-fish/hub", "zelkmarket"};

class ProfileSandbox : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    home_ = root() / "zelk-home";
    set_env("ZELK_HOME", home_.string());
    runtimes_ = root() / "data" / "runtime";
    runtime_ = make_runtime("rt-1");
  }

  // A runtime directory under the runtimes directory with the three linked packages.
  RuntimeInfo make_runtime(const std::string& id) {
    RuntimeInfo info;
    info.root = runtimes_ / id;
    for (const auto& package : kLinkedPackages) {
      write(info.root / "lib" / "node_modules" / package / "package.json", fmt::format("{{\"name\":\"{}\"}}", package));
    }
    info.manifest.schema_version = 2;
    info.manifest.runtime_id = id;
    info.manifest.target = "linux-x64";
    info.manifest.entries = {"bin/node", "lib/node_modules/@orvane-ai/zelk/lib/bin.js",
                             "lib/node_modules/pnpm/bin/pnpm.cjs", "lib/node_modules/@brenvo/brenvo"};
    return info;
  }

  fs::path module_dir(const RuntimeInfo& info, std::string_view package) const {
    return info.root / "lib" / "node_modules" / package;
  }
  fs::path profile() const { return home_ / "profiles" / "brenvo"; }
  fs::path link_path(std::string_view package) const { return home_ / "profiles" / "node_modules" / package; }
  fs::path legacy_scope() const { return profile() / "node_modules" / "@brenvo"; }

  static bool is_link(const fs::path& path) { return fs::is_symlink(fs::symlink_status(path)); }
  static fs::path target_of(const fs::path& path) { return fs::read_symlink(path); }

  // Every entry under `top` by its own metadata (links not followed): type, inode, modification
  // time, size and link target. Two equal snapshots mean nothing was created, removed, replaced
  // or written in between.
  static std::map<std::string, std::string> snapshot(const fs::path& top) {
    std::map<std::string, std::string> entries;
    std::vector<fs::path> pending{top};
    while (!pending.empty()) {
      fs::path dir = pending.back();
      pending.pop_back();
      for (const auto& entry : fs::directory_iterator(dir)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        std::string record = fmt::format("mode={:o} ino={} mtime={}.{} size={}", st.st_mode, st.st_ino,
                                         st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size);
        if (S_ISLNK(st.st_mode)) record += " -> " + fs::read_symlink(entry.path()).string();
        if (S_ISDIR(st.st_mode)) pending.push_back(entry.path());
        entries[fs::relative(entry.path(), top).string()] = record;
      }
    }
    return entries;
  }

  // Names in a directory that look like temporary files or links left behind.
  static std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      std::string name = entry.path().filename().string();
      if (name.find(".part-") != std::string::npos || name.find(".link-") != std::string::npos) {
        names.push_back(entry.path().string());
      }
    }
    return names;
  }

  fs::path home_;
  fs::path runtimes_;
  RuntimeInfo runtime_;
};

}  // namespace brenvo::testing
