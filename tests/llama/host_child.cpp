// Another host for the ownership tests: asks for llama-server in its own process and then stays
// (until it is killed, or until the file GO_FILE appears, when it stops llama-server and ends).
//
//   llama_host_child RUNTIME_ROOT CATALOG_FILE MODEL_ID OWNERSHIP_WAIT_MS [GO_FILE]
//
// The data directory and the Zelk home come from XDG_DATA_HOME and ZELK_HOME. It prints one line:
// "status {llama status as JSON}" or "error {code or -} {text}", then "stopped" after a stop.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "features/local_models/llama.hpp"
#include "features/local_models/state.hpp"
#include "llama/llama_fixture.hpp"

int main(int argc, char** argv) {
  using namespace brenvo;
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: llama_host_child RUNTIME_ROOT CATALOG_FILE MODEL_ID OWNERSHIP_WAIT_MS [GO_FILE]\n");
    return 2;
  }
  std::string go = argc == 6 ? argv[5] : "";
  LlamaTimings timings;
  timings.ownership_wait = std::chrono::milliseconds(std::stol(argv[4]));

  brenvo::testing::RecordingApp recording;
  auto runtime = std::make_shared<RuntimeState>();
  *runtime->info.lock() = brenvo::testing::full_runtime(argv[1]);
  recording.app.manage(runtime);
  recording.app.manage(std::make_shared<LocalModelsState>(timings));
  std::ifstream catalog_file(argv[2], std::ios::binary);
  brenvo::testing::ScopedModelCatalog catalog(std::string(std::istreambuf_iterator<char>(catalog_file), {}));

  auto status = ensure_llama(recording.app, argv[3]);
  if (status) {
    std::printf("status %s\n", json::dump_compact(to_event_json(*status)).c_str());
  } else {
    const char* code = status.error().is<DesktopError::LlamaOwnerConflict>() ? "llama_owner_conflict" : "-";
    std::printf("error %s %s\n", code, status.error().text().c_str());
  }
  std::fflush(stdout);
  while (go.empty() || !std::filesystem::exists(go)) ::usleep(10000);
  stop_llama(recording.app);
  std::printf("stopped\n");
  return 0;
}
