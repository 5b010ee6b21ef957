// Installation of the built-in runtime against `tar -xzf` of the same archive, in the same run,
// and the reuse path of a second start on its own.
//
//   brenvo_install_bench [--rounds N] [--dir SCRATCH]
//
// Each round installs into a fresh data directory and unpacks with tar into a fresh empty
// directory, in alternating order; every run starts with the page cache's dirty data written
// out (sync), so that neither pays for the other's writes. The installation includes its own
// flush to disk (the files are synced before the install marker is written); tar's figure is
// given without and with a following `sync`, for comparison.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "measure.hpp"
#include "os/process.hpp"
#include "platform/runtime/embedded_runtime.hpp"
#include "platform/runtime/install.hpp"
#include "platform/zelk/state.hpp"

namespace {

namespace fs = std::filesystem;

using brenvo::bench::seconds_of;
using brenvo::bench::Series;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "install bench: %s\n", message.c_str());
  std::exit(1);
}

void run_or_die(std::vector<std::string> argv) {
  auto child = brenvo::spawn_process({.argv = std::move(argv), .output = brenvo::OutputMode::Inherit});
  if (!child || !child->wait().success()) die("a reference command failed");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brenvo;
  int rounds = 5;
  fs::path scratch = fs::temp_directory_path() / ("brenvo-install-bench-" + std::to_string(::getpid()));
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (key == "--dir") scratch = fs::path(argv[i + 1]) / ("brenvo-install-bench-" + std::to_string(::getpid()));
    else die("unknown option " + key);
  }
  fs::create_directories(scratch);
  const EmbeddedRuntime embedded = embedded_runtime();
  const fs::path archive_file = scratch / "runtime.tar.gz";
  {
    std::ofstream out(archive_file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(embedded.archive.data()), static_cast<std::streamsize>(embedded.archive.size()));
  }
  std::printf("archive: %.1f MB compressed, %d rounds, scratch %s\n", embedded.archive.size() / 1e6, rounds,
              scratch.c_str());

  shell::AppHandle app;
  app.manage(std::make_shared<ZelkState>());
  app.manage(std::make_shared<RuntimeState>());

  Series install{"install (first start)", {}};
  Series tar{"tar -xzf", {}};
  Series tar_sync{"tar -xzf; sync", {}};
  Series reuse{"reuse (second start)", {}};
  for (int round = 0; round < rounds; ++round) {
    const fs::path data = scratch / ("data-" + std::to_string(round));
    const fs::path untar = scratch / ("tar-" + std::to_string(round));
    const fs::path untar_sync = scratch / ("tar-sync-" + std::to_string(round));
    fs::create_directories(untar);
    fs::create_directories(untar_sync);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    auto ours = [&] {
      install.values.push_back(seconds_of([&] {
        auto info = ensure_runtime_installed(app, embedded);
        if (!info) die(info.error().text());
      }));
    };
    auto theirs = [&] {
      tar.values.push_back(seconds_of([&] { run_or_die({"/usr/bin/tar", "-xzf", archive_file, "-C", untar}); }));
      tar_sync.values.push_back(seconds_of([&] {
        run_or_die({"/usr/bin/tar", "-xzf", archive_file, "-C", untar_sync});
        ::sync();
      }));
    };
    if (round % 2 == 0) {
      ours();
      theirs();
    } else {
      theirs();
      ours();
    }
    for (int i = 0; i < 5; ++i) {
      reuse.values.push_back(seconds_of([&] {
        auto info = ensure_runtime_installed(app, embedded);
        if (!info) die(info.error().text());
      }));
    }
    fs::remove_all(data);
    fs::remove_all(untar);
    fs::remove_all(untar_sync);
  }
  fs::remove_all(scratch);

  for (const Series* s : {&install, &tar, &tar_sync}) {
    std::printf("%-24s median %7.3f s   min %7.3f s\n", s->name.c_str(), s->median(), s->min());
  }
  std::printf("%-24s median %7.3f ms  min %7.3f ms\n", reuse.name.c_str(), reuse.median() * 1e3, reuse.min() * 1e3);
  std::printf("install / tar -xzf: %.2f (medians)   install / (tar -xzf; sync): %.2f\n", install.median() / tar.median(),
              install.median() / tar_sync.median());
  return 0;
}
