#pragma once
// Has the model downloads of this process trust a throw-away certificate authority (the fake
// model hosts' own) in place of the system's, until the guard goes. The host has no switch of
// its own for this: only test code reaches it, through this header.

#include <optional>
#include <string>

namespace brenvo::testing_hooks {
void trust_download_certificates(std::optional<std::string> pem);
}  // namespace brenvo::testing_hooks

namespace brenvo::testing {

class ScopedDownloadTrust {
 public:
  explicit ScopedDownloadTrust(std::string pem) { testing_hooks::trust_download_certificates(std::move(pem)); }
  ~ScopedDownloadTrust() { testing_hooks::trust_download_certificates(std::nullopt); }
  ScopedDownloadTrust(const ScopedDownloadTrust&) = delete;
  ScopedDownloadTrust& operator=(const ScopedDownloadTrust&) = delete;
};

}  // namespace brenvo::testing
