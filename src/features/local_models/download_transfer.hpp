#pragma once
// The transfer of one model file from one source into its partial file: claiming the partial
// file with a source marker, resuming with a byte range, streaming the body with progress,
// cancellation, the speed test of Hugging Face and the stall limit, then the size and SHA-256
// checks. The only code of the downloads that knows libcurl.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "features/local_models/catalog.hpp"
#include "features/local_models/download_sources.hpp"
#include "shell/app.hpp"
#include "support/error.hpp"

namespace brenvo {

// The time limits of a download. Tests shorten them; the host always uses the defaults.
struct DownloadTimings {
  // Hugging Face must have delivered `speed_threshold` bytes per second (strictly less fails)
  // by this long after a request was sent; the test is made once per request.
  std::chrono::milliseconds speed_window{20'000};
  double speed_threshold = 20'480.0;
  // Least time between two progress records of one file, besides its first record and the
  // record at the catalog size.
  std::chrono::milliseconds progress_interval{100};
  // A request that brings no byte for this long fails like a broken read.
  std::chrono::milliseconds stall_limit{120'000};
};

inline constexpr std::string_view kDownloadUserAgent = "Brenvo/0.1.0";

// The HTTP client of one download task, reused for every request of the task: user agent
// "Brenvo/0.1.0", connect timeout 30 s, 12 hours for a whole request, TLS verification always
// on, redirects followed to https only.
class DownloadClient {
 public:
  // Fails with the `Http` case when the client cannot be built.
  static Result<DownloadClient> create();
  DownloadClient(DownloadClient&&) noexcept;
  DownloadClient& operator=(DownloadClient&&) noexcept;
  ~DownloadClient();

  // libcurl's handles, known only to the transfer's own source.
  struct Handles;
  Handles& handles() { return *handles_; }

 private:
  explicit DownloadClient(std::unique_ptr<Handles> handles);
  std::unique_ptr<Handles> handles_;
};

// One call's inputs; nothing flows back but the result.
struct FileTransfer {
  const shell::AppHandle& app;
  DownloadClient& client;
  std::string model_id;
  const ModelFile& file;
  std::filesystem::path partial;
  std::filesystem::path marker;
  std::stop_token token;
  std::uint64_t base = 0;      // bytes of the model's files finished before this one
  std::uint64_t verified = 0;  // the task's verified counter
  std::uint64_t total = 0;
  std::optional<std::string> fallback_reason;
  DownloadSource source = DownloadSource::HuggingFace;
  // At a switch of source that kept the partial file: the source that wrote it, whose marker it
  // still carries. This source takes the partial file over and marks it as its own only when the
  // first byte of its answer is written; an answer refused before then (a 416 included) leaves
  // both files as they were, since it says nothing about bytes another source wrote, and one that
  // ends, stalls or is cancelled before its body leaves the marker too.
  std::optional<DownloadSource> taken_over_from;
  // Whether Hugging Face's speed test may end the transfer (only while another source is left).
  bool speed_test = true;
  const DownloadTimings& timings;
};

// Brings the file into its partial file and proves it: success only when the partial file holds
// exactly the catalog size and its SHA-256 is the catalog's. Publishes "downloading" records
// (and, through the checksum, "verifying" ones); never changes the task's counters.
TransferResult download_file_from_source(const FileTransfer& transfer);

// "404 Not Found": the code, a blank and the standard reason phrase.
std::string http_status_text(long status);

// The check of a 206 answer's "Content-Range" to a request for the rest of a file: true for
// "bytes {offset}-{size - 1}/{size}" (or ".../*") only.
bool content_range_is_rest(std::string_view value, std::uint64_t offset, std::uint64_t size);

}  // namespace brenvo
