/*
 * Runs libcurl's process-wide initialisation once, even when several threads ask at the same time.
 */
#include "support/curl_setup.hpp"

#include <curl/curl.h>

#include <mutex>

namespace brenvo {

void ensure_curl_initialised() {
  static std::once_flag ready;
  std::call_once(ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace brenvo
