#pragma once
// libcurl's process-wide set-up, shared by every HTTP client of the host.

namespace brenvo {

// Runs curl_global_init once per process, before the first handle of any client is made.
void ensure_curl_initialised();

}  // namespace brenvo
