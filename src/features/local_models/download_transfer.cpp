#include "features/local_models/download_transfer.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "features/local_models/progress.hpp"
#include "support/ascii.hpp"
#include "support/atomic_file.hpp"
#include "support/curl_setup.hpp"

namespace brenvo {

// Test code may have the downloads trust a certificate authority of its own (see
// tests/support/download_trust.hpp); nothing in the host itself can.
namespace testing_hooks {
void trust_download_certificates(std::optional<std::string> pem);
}  // namespace testing_hooks

namespace {

using Clock = std::chrono::steady_clock;

std::mutex trust_mutex;
std::optional<std::string> trusted_pem;

std::optional<std::string> test_trust() {
  std::lock_guard lock(trust_mutex);
  return trusted_pem;
}

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kRequestTimeoutSeconds = 43'200;
constexpr long kMaxRedirects = 10;
// Larger reads than libcurl's 16 KiB default: fewer callbacks and writes per gigabyte.
constexpr long kReceiveBuffer = 256 * 1024;

}  // namespace

namespace testing_hooks {
void trust_download_certificates(std::optional<std::string> pem) {
  std::lock_guard lock(trust_mutex);
  trusted_pem = std::move(pem);
}
}  // namespace testing_hooks

struct DownloadClient::Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  ~Handles() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

DownloadClient::DownloadClient(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
DownloadClient::DownloadClient(DownloadClient&&) noexcept = default;
DownloadClient& DownloadClient::operator=(DownloadClient&&) noexcept = default;
DownloadClient::~DownloadClient() = default;

Result<DownloadClient> DownloadClient::create() {
  ensure_curl_initialised();
  auto handles = std::make_unique<Handles>();
  handles->easy = curl_easy_init();
  handles->multi = curl_multi_init();
  auto failed = [] { return fail(DesktopError::http(HttpError{HttpError::Kind::Builder, std::nullopt, 0, {}})); };
  if (handles->easy == nullptr || handles->multi == nullptr) return failed();

  CURL* easy = handles->easy;
  bool configured =
      curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, handles->error) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_USERAGENT, std::string(kDownloadUserAgent).c_str()) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_TIMEOUT, kRequestTimeoutSeconds) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      // Model files come over https only, and a redirect may not step down to http.
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer) == CURLE_OK &&
      // A request abandoned during a name lookup (a cancel) leaves the resolver thread to end
      // on its own instead of waiting for it, which a slow resolver can make take many seconds.
      curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L) == CURLE_OK;
  if (!configured) return failed();
  if (auto pem = test_trust()) {
    curl_blob blob{pem->data(), pem->size(), CURL_BLOB_COPY};
    if (curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK) return failed();
  }
  return DownloadClient(std::move(handles));
}

std::string http_status_text(long status) {
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Content Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {421, "Misdirected Request"},
      {422, "Unprocessable Content"}, {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return fmt::format("{} {}", status, phrase);
  }
  return fmt::format("{} <unknown status code>", status);
}

namespace {

DownloadProgress downloading_record(const FileTransfer& t, std::uint64_t offset) {
  DownloadProgress record;
  record.model_id = t.model_id;
  record.state = "downloading";
  record.file_role = t.file.role;
  record.downloaded_bytes = t.base + offset;
  record.verified_bytes = t.verified;
  record.total_bytes = t.total;
  record.source = std::string(source_id(t.source));
  record.fallback_reason = t.fallback_reason;
  return record;
}

std::unexpected<DownloadError> source_failed(std::string text) {
  return std::unexpected(DownloadError::source_failed(DesktopError::message(std::move(text))));
}
// "{} 下载大小不符": the source sent, or announced, another length than the file's.
DownloadError size_mismatch(const ModelFile& file) {
  return DownloadError::source_failed(DesktopError::message(fmt::format("{} 下载大小不符", file.source_file_name)));
}
std::unexpected<DownloadError> local_failed(DesktopError error) {
  return std::unexpected(DownloadError::local_failed(std::move(error)));
}

std::expected<std::uint64_t, IoError> partial_size(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(IoError::last());
  if (!S_ISREG(info.st_mode)) return std::unexpected(IoError::custom(std::errc::invalid_argument, "not a regular file"));
  return static_cast<std::uint64_t>(info.st_size);
}

// True for "bytes {offset}-{size - 1}/{size}" (or ".../*"): exactly the rest of this file.
bool content_range_continues(std::string_view value, std::uint64_t offset, std::uint64_t size) {
  if (value.size() < 6 || !ascii_iequals(value.substr(0, 6), "bytes ")) return false;
  value.remove_prefix(6);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  auto first = parse_number<std::uint64_t>(value.substr(0, dash));
  auto last = parse_number<std::uint64_t>(value.substr(dash + 1, slash - dash - 1));
  std::string_view total = value.substr(slash + 1);
  if (!first || !last || *first != offset || size == 0 || *last != size - 1) return false;
  return total == "*" || parse_number<std::uint64_t>(total) == size;
}

std::string seconds_text(std::chrono::milliseconds duration) {
  return fmt::format("{:g}", static_cast<double>(duration.count()) / 1000.0);
}

// One request and the body it brings: everything the libcurl callbacks share with the loop.
struct Request {
  Request(const FileTransfer& transfer, CURL* handle, std::uint64_t resume_at, bool reset_done, bool taken_over)
      : t(transfer), easy(handle), resume(resume_at), range_reset_done(reset_done), foreign(taken_over) {}

  const FileTransfer& t;
  CURL* easy;
  const std::uint64_t resume;  // the partial file's length when the request was built; 0: no range
  const bool range_reset_done;
  const bool foreign;  // the partial file is another source's, still under its marker

  bool answered = false;  // the final answer's status was accepted and the partial file opened
  bool appending = false;  // the accepted answer continues the partial file (else starts it over)
  bool remarked = false;   // the marker of another source's partial file now names this source:
                           // from this answer's first byte on
  bool retry_without_range = false;
  bool ran_over = false;  // the body went on past the size; the partial file holds exactly it
  std::optional<DownloadError> failure;  // decided inside a callback
  // What a callback threw (a fatal condition, an allocation failure): it may not unwind through
  // libcurl's C frames, so it is kept here, the transfer aborted, and thrown again outside.
  std::exception_ptr thrown;
  std::vector<std::pair<std::string, std::string>> headers;  // of the answer being received
  UniqueFd file;
  std::uint64_t offset = 0;
  std::uint64_t bytes_this_request = 0;
  Clock::time_point last_progress{};
  Clock::time_point last_activity{};

  const std::string* header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (ascii_iequals(key, name)) return &value;
    }
    return nullptr;
  }

  void publish() {
    publish_progress(t.app, downloading_record(t, offset));
    last_progress = Clock::now();
  }

  bool refuse(DownloadError error) {
    failure = std::move(error);
    return false;
  }

  // Judges the final answer's status and declared length; false when the transfer must stop
  // here. Nothing is written before an answer is accepted.
  bool accept_answer() {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status == 416 && resume != 0) {
      // A range past the end of this source's file. Of another source's partial file that only
      // says this source's file is not the catalog's (a partial file longer than the file never
      // gets here): the source fails and the bytes stay. This source's own partial file goes,
      // once, and the file is asked for whole.
      if (foreign) return refuse(size_mismatch(t.file));
      if (!range_reset_done) {
        retry_without_range = true;
        return false;
      }
    }
    if (status < 200 || status > 299) {
      return refuse(DownloadError::source_failed(DesktopError::message(
          fmt::format("下载 {} 失败: HTTP {}", t.file.source_file_name, http_status_text(status)))));
    }
    // Only an answer whose declared length completes the file is written: a 206 to a range
    // request must be exactly the rest of this file, any other success is the whole file (a
    // source that ignores the range starts the file over). Anything else, an error page sent
    // with 200 or a smaller re-upload, fails the source before a byte is written, and says
    // nothing about the bytes already in the partial file: they stay as they are. A body that
    // declares no length is judged at its end. A body sent in chunks is framed by them, not by a
    // Content-Length beside them (libcurl ignores that one too), so such a length declares
    // nothing.
    const std::string* length = header("Transfer-Encoding") == nullptr ? header("Content-Length") : nullptr;
    const bool append = status == 206 && resume != 0;
    if (append) {
      const std::string* range = header("Content-Range");
      if (range == nullptr || !content_range_continues(*range, resume, t.file.size) ||
          (length != nullptr && parse_number<std::uint64_t>(*length) != t.file.size - resume)) {
        return refuse(size_mismatch(t.file));
      }
    } else {
      const bool whole = length != nullptr ? parse_number<std::uint64_t>(*length) == t.file.size
                                           : resume == 0;  // a start-over of a partial file must say its length
      if (!whole || (resume != 0 && status != 200)) return refuse(size_mismatch(t.file));
    }
    auto opened = open_regular_file(t.partial, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC));
    if (!opened) {
      failure = DownloadError::local_failed(file_error("open partial model file", t.partial, opened.error()));
      return false;
    }
    file = std::move(*opened);
    appending = append;
    offset = append ? resume : 0;
    bytes_this_request = 0;
    answered = true;
    publish();
    return true;
  }

  // Another source's partial file becomes this source's with the first byte this answer wrote
  // to it, not before: an answer that ends, stalls or is cancelled before its body leaves the
  // file under the marker of the source all of its bytes came from. A marker that cannot be
  // rewritten takes that byte back, so the other source's claim and its bytes stay as they were.
  bool claim() {
    if (auto marked = write_source_marker(t.marker, t.source); !marked) {
      failure = DownloadError::local_failed(file_error("write model download source marker", t.marker, marked.error()));
      const std::uint64_t before = appending ? resume : 0;
      if (::ftruncate(file.get(), static_cast<off_t>(before)) != 0) {
        failure = DownloadError::local_failed(file_error("truncate partial model file", t.partial, IoError::last()));
      }
      return false;
    }
    remarked = true;
    return true;
  }

  template <class Body>
  size_t guarded(Body&& body) noexcept {
    try {
      return body();
    } catch (...) {
      thrown = std::current_exception();
      return 0;
    }
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) noexcept {
    auto& request = *static_cast<Request*>(self);
    return request.guarded([&] { return request.header_line(data, size, count); });
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self) noexcept {
    auto& request = *static_cast<Request*>(self);
    return request.guarded([&] { return request.body_chunk(data, size, count); });
  }

  size_t header_line(char* data, size_t size, size_t count) {
    auto& request = *this;
    std::string_view line(data, size * count);
    request.last_activity = Clock::now();
    if (line.starts_with("HTTP/")) {
      request.headers.clear();
    } else if (line == "\r\n" || line == "\n") {
      // The end of one answer's head: the final one unless libcurl follows it elsewhere.
      long status = 0;
      curl_easy_getinfo(request.easy, CURLINFO_RESPONSE_CODE, &status);
      bool interim = status < 200;
      bool followed = status >= 300 && status < 400 && request.header("Location") != nullptr;
      if (!interim && !followed && !request.answered && !request.accept_answer()) return 0;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
      request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
  }

  size_t body_chunk(char* data, size_t size, size_t count) {
    auto& request = *this;
    const size_t length = size * count;
    request.last_activity = Clock::now();
    if (!request.answered && !request.accept_answer()) return 0;
    // A body without a length (or longer than it said) is cut at the file's size: the partial
    // file never grows past it, whatever the source sends.
    std::string_view chunk(data, length);
    const std::uint64_t room = request.t.file.size - request.offset;
    const bool too_long = chunk.size() > room;
    if (too_long) chunk = chunk.substr(0, static_cast<std::size_t>(room));
    if (auto written = write_all(request.file.get(), chunk); !written) {
      request.failure =
          DownloadError::local_failed(file_error("write partial model file", request.t.partial, written.error()));
      return 0;
    }
    if (request.foreign && !request.remarked && !chunk.empty() && !request.claim()) return 0;
    request.offset += chunk.size();
    request.bytes_this_request += chunk.size();
    if (request.offset == request.t.file.size ||
        Clock::now() - request.last_progress >= request.t.timings.progress_interval) {
      request.publish();
    }
    if (too_long) {
      // The rest is not written and the transfer ends here. The partial file holds exactly the
      // file's length: its digest decides whether it is the file.
      request.ran_over = true;
      return 0;
    }
    return length;
  }
};

// Wakes the transfer loop from whichever thread cancels the token.
class WakeOnStop {
 public:
  WakeOnStop(std::stop_token token, CURLM* multi) : callback_(std::move(token), Waker{multi}) {}

 private:
  struct Waker {
    CURLM* multi;
    void operator()() const noexcept { curl_multi_wakeup(multi); }
  };
  std::stop_callback<Waker> callback_;
};

// Runs one request to its end or to the first event that ends it.
TransferResult run_request(Request& request, DownloadClient::Handles& handles) {
  const FileTransfer& t = request.t;
  CURL* easy = handles.easy;
  CURLM* multi = handles.multi;
  const std::string range = fmt::format("{}-", request.resume);
  handles.error[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_URL, source_url(t.file, t.source).c_str());
  curl_easy_setopt(easy, CURLOPT_RANGE, request.resume != 0 ? range.c_str() : nullptr);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Request::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &request);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Request::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &request);

  const auto start = Clock::now();
  const auto timer = start + t.timings.speed_window;
  bool timer_armed = t.source == DownloadSource::HuggingFace && t.speed_test;
  request.last_activity = start;

  auto client_text = [&](CURLcode code) {
    return handles.error[0] != '\0' ? std::string(handles.error) : std::string(curl_easy_strerror(code));
  };
  auto broken = [&](const std::string& why) {
    return request.answered ? source_failed(fmt::format("读取 {} 下载响应失败: {}", t.file.source_file_name, why))
                            : source_failed(fmt::format("下载 {} 失败: {}", t.file.source_file_name, why));
  };

  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    return source_failed(fmt::format("下载 {} 失败: {}", t.file.source_file_name, "cannot start the request"));
  }
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }  // abandons a request still in flight
  } detach{multi, easy};
  WakeOnStop wake(t.token, multi);

  for (;;) {
    if (t.token.stop_requested()) return std::unexpected(DownloadError::cancelled());
    const auto now = Clock::now();
    if (timer_armed && now >= timer) {
      // No body before the timer is too slow at once; after it, the average since the request
      // was sent decides, once.
      if (!request.answered) return std::unexpected(DownloadError::slow_primary());
      double elapsed = std::chrono::duration<double>(now - start).count();
      if (elapsed > 0 && static_cast<double>(request.bytes_this_request) / elapsed < t.timings.speed_threshold) {
        return std::unexpected(DownloadError::slow_primary());
      }
      timer_armed = false;
    }
    if (now - request.last_activity >= t.timings.stall_limit) {
      return broken(fmt::format("no data received for {} seconds", seconds_text(t.timings.stall_limit)));
    }

    int running = 0;
    curl_multi_perform(multi, &running);
    if (request.thrown) std::rethrow_exception(request.thrown);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE || message->easy_handle != easy) continue;
      CURLcode code = message->data.result;
      if (request.failure) return std::unexpected(std::move(*request.failure));
      if (request.retry_without_range || request.ran_over) return {};
      if (code != CURLE_OK) return broken(client_text(code));
      // An answer without any body byte is judged at its end.
      if (!request.answered && !request.accept_answer()) {
        if (request.failure) return std::unexpected(std::move(*request.failure));
        return {};
      }
      return {};
    }

    // Sleep until libcurl has work, its own timer is due, the speed test or the stall limit
    // comes, or the token is cancelled.
    auto next = request.last_activity + t.timings.stall_limit;
    if (timer_armed) next = std::min(next, timer);
    long curl_wait = -1;
    curl_multi_timeout(multi, &curl_wait);
    auto until_next = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
    long wait = std::clamp<long>(until_next, 0, 1000);
    if (curl_wait >= 0) wait = std::min(wait, curl_wait);
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
  }
}

}  // namespace

TransferResult download_file_from_source(const FileTransfer& t) {
  const std::string_view id = source_id(t.source);

  // Claim the partial file for this source. Anything but a regular file at its name (a link, a
  // FIFO) is no partial download: the entry itself goes, like a partial file too long to be one.
  struct stat entry {};
  const bool not_a_file = ::lstat(t.partial.c_str(), &entry) == 0 && !S_ISREG(entry.st_mode);
  const std::uint64_t found = regular_file_length(t.partial).value_or(0);
  auto marker = read_source_marker(t.marker);
  const bool marker_matches = marker == id;
  // A partial file kept at a switch stays under the other source's marker until this source's
  // answer continues it.
  bool taken_over = !not_a_file && found != 0 && found <= t.file.size && !marker_matches && t.taken_over_from &&
                    marker == source_id(*t.taken_over_from);
  if (not_a_file || found > t.file.size || (found != 0 && !marker_matches && !taken_over)) {
    if (auto reset = reset_partial(t.partial, t.marker); !reset) return reset;
  } else if (found == 0 && !marker_matches) {
    if (auto removed = remove_file_if_exists(t.marker, "remove stale model source marker"); !removed) {
      return local_failed(removed.error());
    }
  }
  if (!taken_over) {
    if (auto written = write_source_marker(t.marker, t.source); !written) {
      return local_failed(file_error("write model download source marker", t.marker, written.error()));
    }
  }

  if (regular_file_length(t.partial).value_or(0) != t.file.size) {
    bool range_reset_done = false;
    UniqueFd file;
    for (;;) {
      Request request(t, t.client.handles().easy, regular_file_length(t.partial).value_or(0), range_reset_done,
                      taken_over);
      auto result = run_request(request, t.client.handles());
      if (request.remarked) taken_over = false;
      if (!result) return result;
      if (request.answered && !request.ran_over && request.offset < t.file.size) {
        // The answer ended cleanly short of the size: it was some other, smaller file (a body
        // without a declared length), so what it wrote is given back. Only bytes cut off by a
        // broken transfer are kept for a resume.
        const std::uint64_t before = request.appending ? request.resume : 0;
        if (::ftruncate(request.file.get(), static_cast<off_t>(before)) != 0) {
          return local_failed(file_error("truncate partial model file", t.partial, IoError::last()));
        }
        if (request.remarked && before != 0) {
          if (auto written = write_source_marker(t.marker, *t.taken_over_from); !written) {
            return local_failed(file_error("write model download source marker", t.marker, written.error()));
          }
        }
        return source_failed(fmt::format("{} 下载大小不符", t.file.source_file_name));
      }
      if (request.retry_without_range) {
        // A range past the end: the partial file goes, once, and the file is asked for whole.
        if (auto removed = remove_file_if_exists(t.partial, "reset rejected partial model file"); !removed) {
          return local_failed(removed.error());
        }
        range_reset_done = true;
        continue;
      }
      file = std::move(request.file);
      break;
    }
    // Writes went straight to the file; closing it is where a late write error shows.
    if (file.get() >= 0 && file.close() != 0) {
      return local_failed(file_error("flush partial model file", t.partial, IoError::last()));
    }
  }

  // Check the file.
  auto length = partial_size(t.partial);
  if (!length) return local_failed(file_error("inspect downloaded model", t.partial, length.error()));
  if (*length != t.file.size) return source_failed(fmt::format("{} 下载大小不符", t.file.source_file_name));
  // The records name the source whose bytes are checked: the one that wrote them when this one
  // sent none.
  const DownloadSource checked = taken_over ? *t.taken_over_from : t.source;
  auto digest = verify_model_file(t.app, FileCheck{
                                             .model_id = t.model_id,
                                             .file = t.file,
                                             .path = t.partial,
                                             .token = t.token,
                                             .downloaded = t.base + t.file.size,
                                             .verified_base = t.verified,
                                             .total = t.total,
                                             .source = checked,
                                             .fallback_reason = t.fallback_reason,
                                             .progress_interval = t.timings.progress_interval,
                                         });
  if (!digest) {
    if (t.token.stop_requested()) return std::unexpected(DownloadError::cancelled());
    return local_failed(digest.error());
  }
  if (*digest == t.file.sha256) return {};
  if (auto reset = reset_partial(t.partial, t.marker); !reset) return reset;
  return source_failed(fmt::format("{} SHA-256 校验失败", t.file.source_file_name));
}

bool content_range_is_rest(std::string_view value, std::uint64_t offset, std::uint64_t size) {
  return content_range_continues(value, offset, size);
}

}  // namespace brenvo
