#pragma once
// The manifest of an installed runtime as tests record it: the full edition carries local
// inference, the lite one does not.

#include "platform/runtime/state.hpp"

namespace brenvo::testing {

inline RuntimeManifest test_runtime_manifest(bool full) {
  RuntimeManifest manifest;
  manifest.schema_version = 2;
  manifest.runtime_id = full ? "zelk-test-full" : "zelk-test-lite";
  manifest.target = "linux-x64";
  manifest.runtime_edition = full ? RuntimeEdition::Full : RuntimeEdition::Lite;
  if (full) manifest.local_inference = LocalInferenceRuntime{"b6000", "llama/llama-server"};
  manifest.versions = RuntimeVersions{"20.0.0", "10.34.10", "0.1.1", "0.1.0"};
  manifest.entries = RuntimeEntries{"bin/node", "zelk/zelk.mjs", "pnpm/bin/pnpm.cjs", "plugins/brenvo"};
  return manifest;
}

}  // namespace brenvo::testing
