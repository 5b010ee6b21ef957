/*
 * Reserves a loopback port and asks a loopback HTTP server for its status or its answer through
 * libcurl. `LoopbackProbe::build` makes one easy handle with fixed options, and `status` and `get`
 * reuse it. Each request first resets `stop_at_status_` and `status_` and points the header data
 * at the probe and the write data at a `BodySink` on its own stack. `on_header_line` records the
 * first final status and, for `status`, aborts there; `keep_body` keeps body bytes up to the
 * sink's limit and aborts past it. So both requests must accept a transfer that ends in a write
 * error.
 */
#include "support/loopback_http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <utility>

#include "os/unique_fd.hpp"
#include "support/curl_setup.hpp"

namespace brenvo {
namespace {

// Both a failed handle allocation and a failed option give this one error; no libcurl code is
// carried.
DesktopError builder_error() {
  HttpError error;
  error.kind = HttpError::Kind::Builder;
  return DesktopError::http(std::move(error));
}

struct BodySink {
  std::string* body;
  std::size_t limit;
};

// With a limit of 5, 3 bytes kept so far and a chunk of 4, two bytes are appended and 0 is
// returned, which libcurl reports as a write error; `status`, whose limit is 0, aborts on the
// first body byte.
std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  std::size_t bytes = size * count;
  // The sink's body starts empty and is grown only here, never past the limit, so this subtraction
  // does not wrap.
  std::size_t room = sink->limit - sink->body->size();
  sink->body->append(data, std::min(bytes, room));
  // Returning less than given ends the transfer: nothing past the limit is read.
  return bytes <= room ? bytes : 0;
}

// The status of a status line ("HTTP/1.1 200 OK"), or 0 for any other line.
long status_of(std::string_view line) {
  // For "HTTP/1.1 200 OK" the first space is at index 8 and the next three characters give 200;
  // "HTTP/2 404" works the same way, while fewer than three characters after the space, or a
  // non-digit among them, gives 0.
  if (!line.starts_with("HTTP/")) return 0;
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  long status = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

}  // namespace

Result<std::uint16_t> reserve_loopback_port(std::string_view reserve_failed, std::string_view read_failed) {
  // Formats errno when called, so each use must come straight after the call that failed.
  auto failed = [](std::string_view what) { return fail_message(fmt::format("{}: {}", what, system_error_text(errno))); };
  // SOCK_CLOEXEC keeps the socket out of any child started meanwhile, where it would stay open and
  // keep the port bound.
  UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket_fd.get() < 0) return failed(reserve_failed);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which `getsockname` then reads back.
  address.sin_port = 0;
  if (::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return failed(reserve_failed);
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return failed(read_failed);
  }
  return ntohs(bound.sin_port);
}

Result<LoopbackProbe> LoopbackProbe::build(std::chrono::milliseconds timeout) {
  ensure_curl_initialised();
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return fail(builder_error());
  // The probe owns the handle from here, so returning early on a failed option frees it through
  // the destructor.
  LoopbackProbe probe(handle, timeout);
  // An empty proxy together with a no-proxy list of "*" keeps libcurl from using any proxy named
  // in the environment; NOSIGNAL keeps its timeouts from relying on signals, which matters off the
  // main thread.
  bool configured = curl_easy_setopt(handle, CURLOPT_PROXY, "") == CURLE_OK &&
                    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*") == CURLE_OK &&
                    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK &&
                    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
                    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())) == CURLE_OK &&
                    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &LoopbackProbe::on_header_line) == CURLE_OK &&
                    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &keep_body) == CURLE_OK;
  if (!configured) return fail(builder_error());
  return probe;
}

// The source is left with a null handle, so only one of the two destructors cleans the handle up.
LoopbackProbe::LoopbackProbe(LoopbackProbe&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      timeout_(other.timeout_),
      stop_at_status_(other.stop_at_status_), status_(other.status_) {}

// Notes the first final status line; an interim 1xx answer goes on to the next. When only the
// status is asked for, the transfer stops right there.
std::size_t LoopbackProbe::on_header_line(char* data, std::size_t size, std::size_t count, void* self) {
  auto* probe = static_cast<LoopbackProbe*>(self);
  long status = status_of(std::string_view(data, size * count));
  // Interim 1xx lines are below 200 and passed over; `status_` is reset to 0 before each request,
  // so only that request's first final line counts. Returning 0 makes libcurl abort with a write
  // error.
  if (status >= 200 && probe->status_ == 0) {
    probe->status_ = status;
    if (probe->stop_at_status_) return 0;
  }
  return size * count;
}

std::optional<long> LoopbackProbe::status(const std::string& url, std::optional<std::chrono::milliseconds> at_most) {
  stop_at_status_ = true;
  status_ = 0;
  std::string ignored;
  // A limit of 0: should any body byte arrive, `keep_body` aborts at once.
  BodySink sink{&ignored, 0};
  // A timeout of 0 would mean none at all: at least one millisecond.
  const auto timeout = std::max(std::min(timeout_, at_most.value_or(timeout_)), std::chrono::milliseconds(1));
  // With a timeout of 2000 ms and `at_most` of 0 ms, 1 ms is set; the value stays on the handle
  // until the next request sets its own. Headers left by an earlier request are cleared.
  if (curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())) != CURLE_OK ||
      curl_easy_setopt(handle_, CURLOPT_URL, url.c_str()) != CURLE_OK ||
      curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr) != CURLE_OK ||
      curl_easy_setopt(handle_, CURLOPT_HEADERDATA, this) != CURLE_OK ||
      curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &sink) != CURLE_OK) {
    return std::nullopt;
  }
  // Ends with a write error at the status line; only the status it carried counts.
  (void)curl_easy_perform(handle_);
  // A request that ended before any final status line (refused, timed out) leaves `status_` at 0.
  if (status_ == 0) return std::nullopt;
  return status_;
}

LoopbackProbe::~LoopbackProbe() {
  if (handle_ != nullptr) curl_easy_cleanup(handle_);
}

std::optional<LoopbackProbe::Answer> LoopbackProbe::get(const std::string& url, const std::vector<std::string>& headers,
                                                        std::size_t body_limit) {
  Answer answer;
  BodySink sink{&answer.body, body_limit};
  stop_at_status_ = false;
  status_ = 0;
  // Each append returns the new list head or null; on null the list built so far is freed and
  // nothing is sent.
  curl_slist* list = nullptr;
  for (const auto& header : headers) {
    curl_slist* longer = curl_slist_append(list, header.c_str());
    if (longer == nullptr) {
      curl_slist_free_all(list);
      return std::nullopt;
    }
    list = longer;
  }
  bool sent = curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count())) == CURLE_OK &&
              curl_easy_setopt(handle_, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, list) == CURLE_OK &&
              curl_easy_setopt(handle_, CURLOPT_HEADERDATA, this) == CURLE_OK &&
              curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
  // A failed option skips the transfer but still reaches the header cleanup below, then returns
  // nothing.
  CURLcode result = sent ? curl_easy_perform(handle_) : CURLE_FAILED_INIT;
  // The list must outlive the transfer, and the handle must not keep pointing at it.
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  // A body cut at the limit still came with its status line.
  if (result != CURLE_OK && result != CURLE_WRITE_ERROR) return std::nullopt;
  // A response code of 0 means no status line was received.
  if (curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &answer.status) != CURLE_OK || answer.status == 0) {
    return std::nullopt;
  }
  return answer;
}

}  // namespace brenvo
