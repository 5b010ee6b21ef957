#pragma once
// A runtime of the test's own in place of the unpacked archive: the manifest the stand-in's
// archive carries, and on request its files from the machine's node and the stand-in's packages.

#include <filesystem>

#include "platform/runtime/state.hpp"

#ifndef BRENVO_SOURCE_DIR
#error "BRENVO_SOURCE_DIR must name the source tree"
#endif
#ifndef BRENVO_NODE_EXECUTABLE
#error "BRENVO_NODE_EXECUTABLE must name the machine's node"
#endif

namespace brenvo::testing {

// The stand-in's manifest for a runtime at `root`; nothing is written.
inline RuntimeInfo standin_runtime_info(std::filesystem::path root) {
  RuntimeInfo runtime;
  runtime.root = std::move(root);
  runtime.manifest.schema_version = 2;
  runtime.manifest.runtime_id = "linux-x64-lite-test";
  runtime.manifest.target = "linux-x64";
  runtime.manifest.entries = {"bin/node", "lib/node_modules/@orvane-ai/zelk/lib/bin.js",
                              "lib/node_modules/pnpm/bin/pnpm.cjs", "lib/node_modules/@brenvo/brenvo"};
  return runtime;
}

// The real node and the stand-in runtime's packages under `root`, as the archive lays them out.
inline void lay_out_standin_runtime(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  fs::create_directories(root / "bin");
  fs::create_symlink(BRENVO_NODE_EXECUTABLE, root / "bin" / "node");
  fs::create_directories(root / "lib");
  fs::copy(fs::path(BRENVO_SOURCE_DIR) / "runtime-standin" / "node_modules", root / "lib" / "node_modules",
           fs::copy_options::recursive);
}

}  // namespace brenvo::testing
