// A host process for the download tests: the host's state holders with a full-edition runtime,
// the real control bridge, a test catalog and the fake model hosts' certificate authority.
//
//   brenvo_download_test_host CATALOG_FILE CA_FILE
//
// The Zelk home comes from ZELK_HOME as in the host. Once the bridge listens, one JSON line goes
// to stdout: {"url": ..., "token": ...}. It then serves until it is killed.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/bridge/control_bridge.hpp"
#include "app/bridge/state.hpp"
#include "features/failsafe/failsafe.hpp"
#include "features/local_models/state.hpp"
#include "platform/runtime/state.hpp"
#include "platform/zelk/state.hpp"
#include "support/atomic_file.hpp"
#include "support/catalog_override.hpp"
#include "support/download_trust.hpp"
#include "support/recording_backend.hpp"
#include "support/runtime_manifests.hpp"

int main(int argc, char** argv) {
  using namespace brenvo;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CATALOG_FILE CA_FILE\n", argv[0]);
    return 2;
  }
  auto catalog = read_file(argv[1]);
  auto ca = read_file(argv[2]);
  if (!catalog || !ca) {
    std::fprintf(stderr, "cannot read the catalog or the certificate\n");
    return 2;
  }
  testing::ScopedModelCatalog catalog_override(std::move(*catalog));
  testing::ScopedDownloadTrust trust(std::move(*ca));

  testing::RecordingBackend backend;
  shell::AppHandle app;
  app.core().set_backend(&backend);
  app.manage(std::make_shared<ZelkState>());
  auto runtime = std::make_shared<RuntimeState>();
  auto manifest = testing::test_runtime_manifest(true);
  *runtime->info.lock() = RuntimeInfo{"/nonexistent/runtime", manifest};
  app.manage(runtime);
  app.manage(std::make_shared<LocalModelsState>());
  app.manage(std::make_shared<ControlBridgeState>());
  app.manage(std::make_shared<FailsafeState>());

  auto bridge = start_control_bridge(app);
  if (!bridge) {
    std::fprintf(stderr, "%s\n", bridge.error().text().c_str());
    return 1;
  }
  std::string line = nlohmann::json{{"url", bridge->url}, {"token", bridge->token}}.dump() + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  for (;;) ::pause();
}
