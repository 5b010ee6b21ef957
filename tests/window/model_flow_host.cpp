// The program itself, with two test seams set before it runs: a model catalog of the test's own
// and the certificate authority of the fake model hosts, which the downloads then trust in place
// of the system's. The shipped program has neither switch.
//
//   brenvo_model_flow_host CATALOG_FILE CA_FILE

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib.hpp"
#include "support/atomic_file.hpp"
#include "support/catalog_override.hpp"
#include "support/download_trust.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CATALOG_FILE CA_FILE\n", argv[0]);
    return 2;
  }
  auto catalog = brenvo::read_file(argv[1]);
  auto ca = brenvo::read_file(argv[2]);
  if (!catalog || !ca) {
    std::fprintf(stderr, "cannot read the catalog or the certificate\n");
    return 2;
  }
  // Kept for the whole run: the process ends with _Exit, never by unwinding.
  new brenvo::testing::ScopedModelCatalog(std::move(*catalog));
  new brenvo::testing::ScopedDownloadTrust(std::move(*ca));
  std::_Exit(brenvo::run_program());
}
