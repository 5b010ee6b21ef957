// A second host for the installation tests: runs one installation in its own process, so that
// tests can make it wait on the install lock, stop it half-way, or kill it.
//
//   runtime_install_child ARCHIVE OUTER [pause STEP REACHED_FILE [GO_FILE]]
//
// The data directory comes from XDG_DATA_HOME. STEP is "lock", "entry:N", "extracted", "marked" or
// "discard:N" (the Nth entry deleted from a runtime directory being removed): on reaching it the
// child creates REACHED_FILE and waits until GO_FILE exists (for ever without one, until it is
// killed). It prints "installing=N root=PATH" or "error=TEXT".

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/install.hpp"
#include "platform/zelk/state.hpp"
#include "support/atomic_file.hpp"
#include "support/recording_backend.hpp"

namespace {

void touch(const std::string& path) { std::fclose(std::fopen(path.c_str(), "w")); }

}  // namespace

int main(int argc, char** argv) {
  using namespace brenvo;
  if (argc != 3 && argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: runtime_install_child ARCHIVE OUTER [pause STEP REACHED_FILE [GO_FILE]]\n");
    return 2;
  }
  auto archive = read_file(argv[1]);
  auto outer = read_file(argv[2]);
  if (!archive || !outer) {
    std::fprintf(stderr, "cannot read the archive or its manifest\n");
    return 2;
  }
  std::string pause_at = argc >= 6 ? argv[4] : "";
  std::string reached = argc >= 6 ? argv[5] : "";
  std::string go = argc == 7 ? argv[6] : "";
  long entries = 0;
  long discarded = 0;

  testing::RecordingApp recording;
  recording.app.manage(std::make_shared<ZelkState>());
  recording.app.manage(std::make_shared<RuntimeState>());
  InstallProbe probe = [&](InstallStep step) {
    std::string name;
    switch (step) {
      case InstallStep::LockTaken: name = "lock"; break;
      case InstallStep::EntryUnpacked: name = "entry:" + std::to_string(++entries); break;
      case InstallStep::Extracted: name = "extracted"; break;
      case InstallStep::MarkerWritten: name = "marked"; break;
      case InstallStep::DiscardedEntryRemoved: name = "discard:" + std::to_string(++discarded); break;
    }
    if (name != pause_at) return;
    touch(reached);
    while (go.empty() || !std::filesystem::exists(go)) ::usleep(10000);
  };
  EmbeddedRuntime embedded{*outer, std::as_bytes(std::span<const char>(archive->data(), archive->size()))};
  auto info = ensure_runtime_installed(recording.app, embedded, probe);
  if (!info) {
    std::printf("error=%s\n", info.error().text().c_str());
    return 1;
  }
  std::printf("installing=%zu root=%s\n", recording.backend.payloads("zelk-status").size(), info->root.c_str());
  return 0;
}
