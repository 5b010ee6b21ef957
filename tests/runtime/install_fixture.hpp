/*
 * SetUp points XDG_DATA_HOME at root()/xdg, so data_dir() names the directory the installation
 * uses, then registers a ZelkState and runtime_state with the recording app. The fixture keeps its
 * own handle to runtime_state, so tests can read and reset what an installation records.
 */
#pragma once
// A fresh data directory per test, an application handle that records the pages' events, and
// the two state holders that the installation uses.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "os/paths.hpp"
#include "platform/runtime/install.hpp"
#include "platform/zelk/state.hpp"
#include "support/recording_backend.hpp"
#include "support/sandbox.hpp"

namespace brenvo::testing {

// installing_events() counts only exact copies of this text, so a payload with other spacing or
// key order would not be counted.
inline constexpr const char* kInstallingPayload = R"({"state":"installing","message":null,"url":null})";

class InstallFixture : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    set_env("XDG_DATA_HOME", (root() / "xdg").string());
    recording.app.manage(std::make_shared<ZelkState>());
    recording.app.manage(runtime_state);
  }

  std::filesystem::path data_dir() const { return root() / "xdg" / kAppIdentifier; }
  std::filesystem::path runtime_dir() const { return data_dir() / "runtime"; }
  const shell::AppHandle& app() const { return recording.app; }

  // Names in "runtime", sorted; empty when it does not exist.
  std::vector<std::string> runtime_listing() const {
    std::vector<std::string> names;
    std::error_code ec;
    // Any error ends the loop quietly, so a runtime directory that is missing or unreadable gives
    // an empty list rather than a failure.
    for (auto it = std::filesystem::directory_iterator(runtime_dir(), ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::size_t status_events() const { return recording.backend.payloads("zelk-status").size(); }
  std::size_t installing_events() const {
    auto payloads = recording.backend.payloads("zelk-status");
    return static_cast<std::size_t>(std::count(payloads.begin(), payloads.end(), kInstallingPayload));
  }

  static unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    // Keeps the permission bits together with setuid, setgid and sticky; a path that cannot be
    // stat'ed gives 0.
    return st.st_mode & 07777;
  }

  RecordingApp recording;
  std::shared_ptr<RuntimeState> runtime_state = std::make_shared<RuntimeState>();
};

}  // namespace brenvo::testing
