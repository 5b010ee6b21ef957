// One-file downloads against the fake model hosts, one case per behaviour of the hosts: what the
// host asked for (the hosts' request log), the progress records it published, how it ended, and
// what it left on disk.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <regex>
#include <tuple>

#include "downloads/download_fixture.hpp"

namespace brenvo {
namespace {

using namespace std::chrono_literals;
using testing::Json;

constexpr std::uint64_t kSize = 300'000;
constexpr std::uint64_t kPrefix = 100'000;
const std::string kModel = "m";

enum class Partial { None, Prefix, Whole, Longer, ErrorPage };
// What an earlier build kept of ModelScope's answer for a missing file: its JSON error page.
const std::string kErrorPage =
    R"({"Code":10010205001,"Message":"file M.gguf not found at revision master",)"
    R"("RequestId":"5e0c1b52-8d4a-4f0e-a1d2-3b6c7f9e0a41","Success":false})";

struct TransferCase {
  std::string name;
  std::string hf_faults = "-";
  std::string hf_file = "M.gguf";  // the names in the URLs: another one is missing at the host
  std::string hf_repo = "org/repo-GGUF";
  std::string hf_revision = "main";
  std::string ms_faults = "-";
  std::string ms_file = "M.gguf";
  Partial partial = Partial::None;  // a partial file left by an earlier download
  std::optional<std::string> marker;
  DownloadTimings timings = {};
  // What the hosts logged, in order within each host: "service status range" (a regular
  // expression).
  std::vector<std::string> log;
  std::string states;  // state_sequence of the records
  std::optional<std::string> fallback;
  std::string switched_to = "modelscope";  // the source of the "switching" record
  // `downloadedBytes` of the "switching" record: what the partial file keeps (none: not checked).
  std::optional<std::uint64_t> kept_at_switch = 0;
  std::optional<std::string> checked_as;  // the source of the "verifying" records
  // Bytes are thrown away on the way (a wrong digest, an answer given back), so `downloadedBytes`
  // may go back; otherwise it never does.
  bool discards = false;
  std::optional<std::uint64_t> first_downloaded;  // of the first "downloading" record
  std::optional<std::uint64_t> served;            // body bytes the storage hosts sent in all
  // Failures: the final message (or its beginning), and what stays in the download directory.
  std::string message;
  bool message_is_prefix = false;
  std::optional<std::uint64_t> partial_after;  // nullopt with partial_kept false: removed
  bool partial_kept = false;
  std::optional<std::string> marker_after;
  // Every answer was refused: the partial file and the marker are exactly as they were (the same
  // files, not rewritten, the same bytes).
  bool untouched = false;
  // A second download after a failed first one, which completes: the hosts' log of it and its
  // records' states.
  struct Retry {
    std::vector<std::string> log;
    std::string states;
  };
  std::optional<Retry> then;
};

void PrintTo(const TransferCase& c, std::ostream* out) { *out << c.name; }

const std::vector<std::string> kFallbackLog = {"hf 302 -", "hf-storage 200 -", "ms 302 -", "ms-storage 200 -"};
// ModelScope goes on where Hugging Face stopped.
const std::vector<std::string> kResumedLog = {"hf 302 -", "hf-storage 200 -", "ms 302 bytes=50000-",
                                              "ms-storage 206 bytes=50000-"};
const std::string kFallbackStates = "queued downloading switching downloading verifying completed";

const TransferCase kCases[] = {
    {.name = "FromHuggingFace",
     .log = {"hf 302 -", "hf-storage 200 -"},
     .states = "queued downloading verifying completed",
     .first_downloaded = 0,
     .served = kSize},
    {.name = "MissingFileOnHuggingFaceFallsBack",
     .hf_file = "Missing.gguf",
     .log = {"hf 404 -", "ms 302 -", "ms-storage 200 -"},
     .states = "queued switching downloading verifying completed",
     .fallback = "primary-failed"},
    {.name = "MissingRevisionOnHuggingFaceFallsBack",
     .hf_revision = "no-such-branch",
     .log = {"hf 404 -", "ms 302 -", "ms-storage 200 -"},
     .states = "queued switching downloading verifying completed",
     .fallback = "primary-failed"},
    {.name = "PrivateRepositoryOnHuggingFaceFallsBack",
     .hf_repo = "org/private-GGUF",
     .log = {"hf 401 -", "ms 302 -", "ms-storage 200 -"},
     .states = "queued switching downloading verifying completed",
     .fallback = "primary-failed"},
    {.name = "RateLimitOnHuggingFaceFallsBack",
     .hf_faults = "429",
     .log = {"hf 429 -", "ms 302 -", "ms-storage 200 -"},
     .states = "queued switching downloading verifying completed",
     .fallback = "primary-failed"},
    {.name = "ServerErrorOnHuggingFaceFallsBack",
     .hf_faults = "500",
     .log = {"hf 500 -", "ms 302 -", "ms-storage 200 -"},
     .states = "queued switching downloading verifying completed",
     .fallback = "primary-failed"},
    {.name = "RedirectToHttpIsNotFollowed",
     .hf_faults = "http-redirect",
     .log = {"hf 302 -", "ms 302 -", "ms-storage 200 -"},
     .states = "queued switching downloading verifying completed",
     .fallback = "primary-failed"},
    {.name = "ResumesAHuggingFacePartialWithARange",
     .partial = Partial::Prefix,
     .marker = "hugging-face\n",
     .log = {"hf 302 bytes=100000-", "hf-storage 206 bytes=100000-"},
     .states = "queued downloading verifying completed",
     .first_downloaded = kPrefix,
     .served = kSize - kPrefix},
    {.name = "AnAnswerIgnoringTheRangeStartsTheFileOver",
     .hf_faults = "ignore-range",
     .partial = Partial::Prefix,
     .marker = "hugging-face",
     .log = {"hf 302 bytes=100000-", "hf-storage 200 bytes=100000-"},
     .states = "queued downloading verifying completed",
     .first_downloaded = 0,
     .served = kSize},
    // Only the rest of the file continues a partial file; any other answer to a range request
    // leaves it as it was and fails the source.
    {.name = "APartialAnswerFromAnotherOffsetFailsTheSource",
     .hf_faults = "range-from-start",
     .partial = Partial::Prefix,
     .marker = "hugging-face",
     .log = {"hf 302 bytes=100000-", "hf-storage 206 bytes=100000-", "ms 302 bytes=100000-",
             "ms-storage 206 bytes=100000-"},
     .states = "queued switching downloading verifying completed",
     .fallback = "primary-failed",
     .kept_at_switch = kPrefix},
    // Until the other source's answer continues it, the partial file stays marked as the first
    // source's.
    {.name = "APartialAnswerWithAnotherTotalKeepsThePartialFile",
     .hf_faults = "wrong-total",
     .ms_faults = "wrong-total",
     .partial = Partial::Prefix,
     .marker = "modelscope",
     .log = {"ms 302 bytes=100000-", "ms-storage 206 bytes=100000-", "hf 302 bytes=100000-",
             "hf-storage 206 bytes=100000-"},
     .states = "queued switching failed",
     .switched_to = "hugging-face",
     .kept_at_switch = kPrefix,
     .message = "M.gguf 下载大小不符",
     .partial_after = kPrefix,
     .partial_kept = true,
     .marker_after = "modelscope",
     .untouched = true},
    {.name = "AnErrorPageSentWith200ToAResumeKeepsThePartialFile",
     .hf_faults = "429",
     .ms_file = "Missing.gguf",
     .partial = Partial::Prefix,
     .marker = "hugging-face",
     .log = {"hf 429 bytes=100000-", "ms 200 bytes=100000-"},
     .states = "queued switching failed",
     .fallback = "primary-failed",
     .kept_at_switch = kPrefix,
     .message = "M.gguf 下载大小不符",
     .partial_after = kPrefix,
     .partial_kept = true,
     .marker_after = "hugging-face",
     .untouched = true},
    // ModelScope's error page for a missing file (a 200 with a small JSON body) to a resume of its
    // own partial file says nothing about the bytes already there: they stay as they were, and
    // Hugging Face is asked for the rest of them.
    {.name = "AnErrorPageSentWith200ToAResumeOfItsOwnPartialKeepsIt",
     .hf_file = "Missing.gguf",
     .ms_file = "Missing.gguf",
     .partial = Partial::Prefix,
     .marker = "modelscope",
     .log = {"ms 200 bytes=100000-", "hf 404 bytes=100000-"},
     .states = "queued switching failed",
     .switched_to = "hugging-face",
     .kept_at_switch = kPrefix,
     .message = "下载 M.gguf 失败: HTTP 404 Not Found",
     .partial_after = kPrefix,
     .partial_kept = true,
     .marker_after = "modelscope",
     .untouched = true},
    // A 200 of another length than the file's to a resume (a smaller re-upload), or of no
    // declared length, is refused at the source that wrote the partial file too: the other source
    // resumes it.
    {.name = "AShortStartOverOfItsOwnPartialOnHuggingFaceKeepsItForModelScope",
     .hf_faults = "ignore-range,short=1000",
     .partial = Partial::Prefix,
     .marker = "hugging-face",
     .log = {"hf 302 bytes=100000-", "hf-storage 200 bytes=100000-", "ms 302 bytes=100000-",
             "ms-storage 206 bytes=100000-"},
     .states = "queued switching downloading verifying completed",
     .fallback = "primary-failed",
     .kept_at_switch = kPrefix,
     .first_downloaded = kPrefix},
    {.name = "AStartOverWithoutALengthOfItsOwnPartialOnHuggingFaceKeepsItForModelScope",
     .hf_faults = "ignore-range,chunked",
     .partial = Partial::Prefix,
     .marker = "hugging-face",
     .log = {"hf 302 bytes=100000-", "hf-storage 200 bytes=100000-", "ms 302 bytes=100000-",
             "ms-storage 206 bytes=100000-"},
     .states = "queued switching downloading verifying completed",
     .fallback = "primary-failed",
     .kept_at_switch = kPrefix,
     .first_downloaded = kPrefix},
    // Chunks frame a body, not a Content-Length beside them: that length declares nothing, and a
    // short body in chunks that claims the file's length never empties the partial file.
    {.name = "AChunkedStartOverBesideTheFilesLengthKeepsItsOwnPartialForModelScope",
     .hf_faults = "ignore-range,short=1000,chunked-whole-length",
     .partial = Partial::Prefix,
     .marker = "hugging-face",
     .log = {"hf 302 bytes=100000-", "hf-storage 200 bytes=100000-", "ms 302 bytes=100000-",
             "ms-storage 206 bytes=100000-"},
     .states = "queued switching downloading verifying completed",
     .fallback = "primary-failed",
     .kept_at_switch = kPrefix,
     .first_downloaded = kPrefix},
    // A 416 of the source that did not write the partial file says only that its file is not
    // the catalog's.
    {.name = "ARangeRejectedByModelScopeKeepsHuggingFacesPartialFile",
     .hf_faults = "429",
     .ms_faults = "416",
     .partial = Partial::Prefix,
     .marker = "hugging-face",
     .log = {"hf 429 bytes=100000-", "ms 302 bytes=100000-", "ms-storage 416 bytes=100000-"},
     .states = "queued switching failed",
     .fallback = "primary-failed",
     .kept_at_switch = kPrefix,
     .message = "M.gguf 下载大小不符",
     .partial_after = kPrefix,
     .partial_kept = true,
     .marker_after = "hugging-face",
     .untouched = true},
    {.name = "ACompletePartialIsVerifiedWithoutARequest",
     .partial = Partial::Whole,
     .marker = "hugging-face",
     .log = {},
     .states = "queued verifying completed"},
    {.name = "APartialLongerThanTheFileStartsOver",
     .partial = Partial::Longer,
     .marker = "hugging-face",
     .log = {"hf 302 -", "hf-storage 200 -"},
     .states = "queued downloading verifying completed",
     .first_downloaded = 0},
    {.name = "APartialOfAnotherSourceStartsOver",
     .partial = Partial::Prefix,
     .marker = "ModelScope",
     .log = {"hf 302 -", "hf-storage 200 -"},
     .states = "queued downloading verifying completed",
     .first_downloaded = 0},
    {.name = "APartialWithoutMarkerStartsOver",
     .partial = Partial::Prefix,
     .log = {"hf 302 -", "hf-storage 200 -"},
     .states = "queued downloading verifying completed",
     .first_downloaded = 0},
    {.name = "AModelScopePartialResumesThereWithoutAskingHuggingFace",
     .partial = Partial::Prefix,
     .marker = " modelscope\n",
     .log = {"ms 302 bytes=100000-", "ms-storage 206 bytes=100000-"},
     .states = "queued downloading verifying completed",
     .first_downloaded = kPrefix,
     .served = kSize - kPrefix},
    // A ModelScope partial file that ModelScope cannot continue goes on at Hugging Face, once.
    {.name = "AModelScopePartialThatModelScopeLacksIsResumedOnHuggingFace",
     .ms_faults = "404",
     .partial = Partial::Prefix,
     .marker = "modelscope",
     .log = {"ms 404 bytes=100000-", "hf 302 bytes=100000-", "hf-storage 206 bytes=100000-"},
     .states = "queued switching downloading verifying completed",
     .switched_to = "hugging-face",
     .kept_at_switch = kPrefix,
     .first_downloaded = kPrefix,
     .served = kSize - kPrefix},
    // ModelScope's error page to a resume leaves its partial file as it was, and Hugging Face
    // sends the rest of it.
    {.name = "AModelScopePartialThatModelScopeAnswersWithAnErrorPageIsResumedOnHuggingFace",
     .ms_file = "Missing.gguf",
     .partial = Partial::Prefix,
     .marker = "modelscope",
     .log = {"ms 200 bytes=100000-", "hf 302 bytes=100000-", "hf-storage 206 bytes=100000-"},
     .states = "queued switching downloading verifying completed",
     .switched_to = "hugging-face",
     .kept_at_switch = kPrefix,
     .first_downloaded = kPrefix,
     .served = kSize - kPrefix},
    // An error page that an earlier build kept as a partial file is no start of the file: the
    // digest finds it out and resets it, and the next download completes.
    {.name = "AnErrorPageKeptAsAModelScopePartialFailsItsDigestAndTheNextDownloadCompletes",
     .ms_file = "Missing.gguf",
     .partial = Partial::ErrorPage,
     .marker = "modelscope",
     .log = {"ms 200 bytes=" + std::to_string(kErrorPage.size()) + "-",
             "hf 302 bytes=" + std::to_string(kErrorPage.size()) + "-",
             "hf-storage 206 bytes=" + std::to_string(kErrorPage.size()) + "-"},
     .states = "queued switching downloading verifying failed",
     .switched_to = "hugging-face",
     .kept_at_switch = kErrorPage.size(),
     .first_downloaded = kErrorPage.size(),
     .served = kSize - kErrorPage.size(),
     .message = "M.gguf SHA-256 校验失败",
     .then = TransferCase::Retry{.log = {"hf 302 -", "hf-storage 200 -"},
                                 .states = "queued downloading verifying completed"}},
    // With no source left untried, Hugging Face is not put to the speed test.
    {.name = "HuggingFaceAfterModelScopeIsNotPutToTheSpeedTest",
     .hf_faults = "trickle-after=100000,trickle=100000",
     .ms_faults = "404",
     .partial = Partial::Prefix,
     .marker = "modelscope",
     .timings = {.speed_window = 200ms, .speed_threshold = 1e12},
     .log = {"ms 404 bytes=100000-", "hf 302 bytes=100000-", "hf-storage 206 bytes=100000-"},
     .states = "queued switching downloading verifying completed",
     .switched_to = "hugging-face",
     .kept_at_switch = kPrefix,
     .served = kSize - kPrefix},
    {.name = "ARejectedRangeIsAskedForWholeOnceThroughAFreshStorageUrl",
     .hf_faults = "416*1,expire-after-use",
     .partial = Partial::Prefix,
     .marker = "hugging-face",
     .log = {"hf 302 bytes=100000-", "hf-storage 416 bytes=100000-", "hf 302 -", "hf-storage 200 -"},
     .states = "queued downloading verifying completed",
     .first_downloaded = 0,
     .served = kSize},
    {.name = "ARangeRejectedTwiceFallsBack",
     .hf_faults = "416",
     .partial = Partial::Prefix,
     .marker = "hugging-face",
     .log = {"hf 302 bytes=100000-", "hf-storage 416 bytes=100000-", "hf 302 -", "hf-storage 416 -", "ms 302 -",
             "ms-storage 200 -"},
     .states = "queued switching downloading verifying completed",
     .fallback = "primary-failed"},
    // Too slow however fast the machine; the window leaves a busy one time to bring the first
    // bytes in, which the switch keeps.
    {.name = "ATrickleBelowTheThresholdIsTooSlow",
     .hf_faults = "trickle=2000",
     .timings = {.speed_window = 5s},
     .log = {"hf 302 -", "hf-storage 200 -", "ms 302 bytes=[0-9]+-", "ms-storage 206 bytes=[0-9]+-"},
     .states = kFallbackStates,
     .fallback = "slow-primary",
     .kept_at_switch = std::nullopt},
    // 280,000 bytes at once pass the test at 3 s (at least 70,000 a second on average) however
    // slowly a busy machine brings them in, so long as it takes less than those 3 s. The rest
    // comes at 2,500 bytes a second, for 8 s: a second test would fail it, whether made at any
    // time from 4.2 s on (the average is below 70,000 by then) or once more at 6 s.
    {.name = "TheSpeedTestIsMadeOncePerRequest",
     .hf_faults = "trickle-after=280000,trickle=2500",
     .timings = {.speed_window = 3s, .speed_threshold = 70'000.0},
     .log = {"hf 302 -", "hf-storage 200 -"},
     .states = "queued downloading verifying completed",
     .served = kSize},
    {.name = "AnAnswerLaterThanTheSpeedWindowIsTooSlow",
     .hf_faults = "slow-head=3000",
     .timings = {.speed_window = 300ms},
     .log = {"hf - -", "ms 302 -", "ms-storage 200 -"},
     .states = "queued switching downloading verifying completed",
     .fallback = "slow-primary"},
    // A switch of source keeps what Hugging Face brought: both serve the same bytes.
    // A switch of source keeps what Hugging Face brought, and counts it.
    {.name = "ABurstThenAStallOnHuggingFaceIsResumedOnModelScope",
     .hf_faults = "stall-after=50000",
     .timings = {.stall_limit = 2s},
     .log = kResumedLog,
     .states = kFallbackStates,
     .fallback = "primary-failed",
     .kept_at_switch = 50'000,
     .served = kSize},
    {.name = "ADropOnHuggingFaceIsResumedOnModelScope",
     .hf_faults = "drop-after=50000",
     .log = kResumedLog,
     .states = kFallbackStates,
     .fallback = "primary-failed",
     .kept_at_switch = 50'000,
     .served = kSize},
    // The whole file arrived before the connection broke: nothing is asked of ModelScope, and the
    // check names the source whose bytes it reads.
    {.name = "AWholeBodyCutBeforeItsEndOnHuggingFaceIsCheckedAsHuggingFaces",
     .hf_faults = "chunked,long=10,drop-after=300000",
     .log = {"hf 302 -", "hf-storage 200 -"},
     .states = "queued downloading switching verifying completed",
     .fallback = "primary-failed",
     .kept_at_switch = kSize,
     .checked_as = "hugging-face"},
    // A declared length past the file is refused before a byte is written.
    {.name = "ALongBodyOnHuggingFaceFallsBack",
     .hf_faults = "long=1000",
     .log = kFallbackLog,
     .states = "queued switching downloading verifying completed",
     .fallback = "primary-failed"},
    // A body shorter than the file is some other file (a smaller re-upload): its declared length
    // is refused before a byte is written, and one that declares none is given back at its end.
    // ModelScope then sends the whole file; nothing of Hugging Face's body stays.
    {.name = "AShortBodyOnHuggingFaceIsCompletedOnModelScope",
     .hf_faults = "short=1000",
     .log = kFallbackLog,
     .states = "queued switching downloading verifying completed",
     .fallback = "primary-failed",
     .first_downloaded = 0},
    {.name = "AShortChunkedBodyOnHuggingFaceIsGivenBackAndCompletedOnModelScope",
     .hf_faults = "chunked,short=1000",
     .log = kFallbackLog,
     .states = kFallbackStates,
     .fallback = "primary-failed",
     .discards = true},
    {.name = "WrongContentOnHuggingFaceFallsBack",
     .hf_faults = "wrong-content",
     .log = kFallbackLog,
     .states = "queued downloading verifying switching downloading verifying completed",
     .fallback = "primary-failed",
     .discards = true},
    // The other source's answer that ends or stalls before its first body byte leaves the
    // partial file under the marker of the source all of its bytes came from, which the next
    // download asks first.
    {.name = "ModelScopeClosingAfterItsHeadLeavesHuggingFacesMark",
     .hf_faults = "429*1",
     .ms_faults = "close-after-headers",
     .partial = Partial::Prefix,
     .marker = "hugging-face",
     .log = {"hf 429 bytes=100000-", "ms 302 bytes=100000-", "ms-storage 206 bytes=100000-"},
     .states = "queued switching downloading failed",
     .fallback = "primary-failed",
     .kept_at_switch = kPrefix,
     .first_downloaded = kPrefix,
     .served = 0,
     .message = "读取 M.gguf 下载响应失败: ",
     .message_is_prefix = true,
     .partial_after = kPrefix,
     .partial_kept = true,
     .marker_after = "hugging-face",
     .untouched = true,
     .then = TransferCase::Retry{.log = {"hf 302 bytes=100000-", "hf-storage 206 bytes=100000-"},
                                 .states = "queued downloading verifying completed"}},
    {.name = "ModelScopeStallingAfterItsHeadLeavesHuggingFacesMark",
     .hf_faults = "429*1",
     .ms_faults = "stall-after=0",
     .partial = Partial::Prefix,
     .marker = "hugging-face",
     .timings = {.stall_limit = 2s},
     .log = {"hf 429 bytes=100000-", "ms 302 bytes=100000-", "ms-storage 206 bytes=100000-"},
     .states = "queued switching downloading failed",
     .fallback = "primary-failed",
     .kept_at_switch = kPrefix,
     .first_downloaded = kPrefix,
     .served = 0,
     .message = "读取 M.gguf 下载响应失败: no data received for 2 seconds",
     .partial_after = kPrefix,
     .partial_kept = true,
     .marker_after = "hugging-face",
     .untouched = true,
     .then = TransferCase::Retry{.log = {"hf 302 bytes=100000-", "hf-storage 206 bytes=100000-"},
                                 .states = "queued downloading verifying completed"}},
    {.name = "HuggingFaceClosingAfterItsHeadLeavesModelScopesMark",
     .hf_faults = "close-after-headers",
     .ms_faults = "404*1",
     .partial = Partial::Prefix,
     .marker = "modelscope",
     .log = {"ms 404 bytes=100000-", "hf 302 bytes=100000-", "hf-storage 206 bytes=100000-"},
     .states = "queued switching downloading failed",
     .switched_to = "hugging-face",
     .kept_at_switch = kPrefix,
     .first_downloaded = kPrefix,
     .served = 0,
     .message = "读取 M.gguf 下载响应失败: ",
     .message_is_prefix = true,
     .partial_after = kPrefix,
     .partial_kept = true,
     .marker_after = "modelscope",
     .untouched = true,
     .then = TransferCase::Retry{.log = {"ms 302 bytes=100000-", "ms-storage 206 bytes=100000-"},
                                 .states = "queued downloading verifying completed"}},
    // ModelScope is the last source: its failures end the download.
    {.name = "AStallOnModelScopeFails",
     .hf_file = "Missing.gguf",
     .ms_faults = "stall-after=50000",
     .timings = {.stall_limit = 2s},
     .log = {"hf 404 -", "ms 302 -", "ms-storage 200 -"},
     .states = "queued switching downloading failed",
     .fallback = "primary-failed",
     .message = "读取 M.gguf 下载响应失败: no data received for 2 seconds",
     .partial_after = 50'000,
     .partial_kept = true,
     .marker_after = "modelscope"},
    {.name = "ADropOnModelScopeFails",
     .hf_file = "Missing.gguf",
     .ms_faults = "drop-after=50000",
     .log = {"hf 404 -", "ms 302 -", "ms-storage 200 -"},
     .states = "queued switching downloading failed",
     .fallback = "primary-failed",
     .message = "读取 M.gguf 下载响应失败: ",
     .message_is_prefix = true,
     .partial_after = 50'000,
     .partial_kept = true,
     .marker_after = "modelscope"},
    {.name = "AShortBodyOnModelScopeFails",
     .hf_file = "Missing.gguf",
     .ms_faults = "short=1000",
     .log = {"hf 404 -", "ms 302 -", "ms-storage 200 -"},
     .states = "queued switching failed",
     .fallback = "primary-failed",
     .message = "M.gguf 下载大小不符",
     .partial_kept = false,
     .marker_after = "modelscope"},
    {.name = "WrongContentOnModelScopeFailsAndRemovesThePartialFile",
     .hf_file = "Missing.gguf",
     .ms_faults = "wrong-content",
     .log = {"hf 404 -", "ms 302 -", "ms-storage 200 -"},
     .states = "queued switching downloading verifying failed",
     .fallback = "primary-failed",
     .message = "M.gguf SHA-256 校验失败"},
    {.name = "AMissingFileOnModelScopeEndsAsASizeMismatch",
     .hf_file = "Missing.gguf",
     .ms_file = "Missing.gguf",
     .log = {"hf 404 -", "ms 200 -"},
     .states = "queued switching failed",
     .fallback = "primary-failed",
     .message = "M.gguf 下载大小不符",
     .partial_kept = false,
     .marker_after = "modelscope"},
    {.name = "ARedirectToHttpOnModelScopeFails",
     .hf_file = "Missing.gguf",
     .ms_faults = "http-redirect",
     .log = {"hf 404 -", "ms 302 -"},
     .states = "queued switching failed",
     .fallback = "primary-failed",
     .message = "下载 M.gguf 失败: ",
     .message_is_prefix = true,
     .partial_kept = false,
     .marker_after = "modelscope"},
    // Nothing is ever written past the file's size, whatever length the body has or claims. A
    // body that runs over leaves exactly the file's length, and the digest decides.
    {.name = "AChunkedBodyLongerThanTheFileStopsAtItsSize",
     .hf_file = "Missing.gguf",
     .ms_faults = "chunked,long=5000000",
     .log = {"hf 404 -", "ms 302 -", "ms-storage 200 -"},
     .states = "queued switching downloading verifying completed",
     .fallback = "primary-failed"},
    {.name = "AHugeContentLengthIsRefusedBeforeAByteIsWritten",
     .hf_file = "Missing.gguf",
     .ms_faults = "huge-length",
     .log = {"hf 404 -", "ms 302 -", "ms-storage 200 -"},
     .states = "queued switching failed",
     .fallback = "primary-failed",
     .message = "M.gguf 下载大小不符",
     .marker_after = "modelscope"},
    {.name = "AnErrorStatusOnModelScopeNamesIt",
     .hf_file = "Missing.gguf",
     .ms_faults = "500",
     .log = {"hf 404 -", "ms 500 -"},
     .states = "queued switching failed",
     .fallback = "primary-failed",
     .message = "下载 M.gguf 失败: HTTP 500 Internal Server Error",
     .marker_after = "modelscope"},
    {.name = "ARangeRejectedTwiceOnModelScopeNamesTheStatus",
     .hf_faults = "416",
     .ms_faults = "416",
     .partial = Partial::Prefix,
     .marker = "modelscope",
     .log = {"ms 302 bytes=100000-", "ms-storage 416 bytes=100000-", "ms 302 -", "ms-storage 416 -", "hf 302 -",
             "hf-storage 416 -"},
     .states = "queued switching failed",
     .switched_to = "hugging-face",
     .message = "下载 M.gguf 失败: HTTP 416 Range Not Satisfiable",
     .marker_after = "hugging-face"},
};

// The log's entries of each host in their order, hosts in name order.
std::map<std::string, std::vector<std::string>> by_host(const std::vector<std::string>& briefs) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& brief : briefs) out[brief.substr(0, brief.find(' '))].push_back(brief);
  return out;
}

// Each host's requests match the expected ones (regular expressions), in order.
bool log_matches(const std::vector<std::string>& briefs, const std::vector<std::string>& expected) {
  auto actual = by_host(briefs);
  auto wanted = by_host(expected);
  if (actual.size() != wanted.size()) return false;
  for (const auto& [host, patterns] : wanted) {
    const auto& got = actual[host];
    if (got.size() != patterns.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (!std::regex_match(got[i], std::regex(patterns[i]))) return false;
    }
  }
  return true;
}

class TransferTable : public testing::DownloadFixture, public ::testing::WithParamInterface<TransferCase> {
 protected:
  // A file as the file system holds it: inode, modification time and bytes; nothing when it is
  // missing.
  using FileState = std::optional<std::tuple<ino_t, std::int64_t, std::int64_t, std::string>>;
  static FileState file_state(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return std::tuple{info.st_ino, std::int64_t{info.st_mtim.tv_sec}, std::int64_t{info.st_mtim.tv_nsec},
                      Sandbox::read(path)};
  }

  // The model is installed with this content, and nothing is left in the download directory.
  void expect_installed(const std::string& content, const std::string& digest) {
    EXPECT_EQ(Sandbox::read(installed(kModel)), content);
    auto model = find_model(kModel);
    ASSERT_TRUE(model);
    EXPECT_TRUE(is_model_installed(home(), *model));
    std::string record = Sandbox::read(installation_record_path(home(), kModel));
    EXPECT_EQ(std::regex_replace(record, std::regex(R"("installedAtUnix": [0-9]+)"), R"("installedAtUnix": T)"),
              "{\n  \"schemaVersion\": 1,\n  \"modelId\": \"m\",\n  \"installedAtUnix\": T,\n  \"files\": [\n    {\n"
              "      \"role\": \"model\",\n      \"fileName\": \"model.gguf\",\n      \"size\": 300000,\n"
              "      \"sha256\": \"" + digest + "\"\n    }\n  ]\n}");
    EXPECT_FALSE(std::filesystem::exists(partial(kModel)));
    EXPECT_FALSE(std::filesystem::exists(marker(kModel)));
  }
};

TEST_P(TransferTable, endsAsTheHostsBehaviourDemands) {
  const TransferCase& c = GetParam();
  const std::string content = testing::test_bytes(kSize, 7);
  const std::string digest = testing::sha256_hex(content);
  hosts.put_file("M.gguf", content);
  use_catalog({{kModel,
                {{.source_file_name = "M.gguf",
                  .hugging_face = hosts.hf_url(c.hf_faults, c.hf_file, c.hf_repo, c.hf_revision),
                  .model_scope = hosts.ms_url(c.ms_faults, c.ms_file),
                  .size = kSize,
                  .sha256 = digest}}}});
  switch (c.partial) {
    case Partial::None: break;
    case Partial::Prefix: write(partial(kModel), content.substr(0, kPrefix)); break;
    case Partial::Whole: write(partial(kModel), content); break;
    case Partial::Longer: write(partial(kModel), content + "0123456789"); break;
    case Partial::ErrorPage: write(partial(kModel), kErrorPage); break;
  }
  if (c.marker) write(marker(kModel), *c.marker);
  const FileState partial_before = file_state(partial(kModel));
  const FileState marker_before = file_state(marker(kModel));

  auto records = download(kModel, c.timings);
  ASSERT_FALSE(records.empty());

  // The requests.
  auto log = hosts.wait_for_requests(c.log.size());
  std::vector<std::string> briefs;
  std::uint64_t served = 0;
  for (const auto& request : log) {
    briefs.push_back(request.brief());
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.user_agent, "Brenvo/0.1.0") << request.brief();
    if (request.service.ends_with("-storage")) served += request.bytes;
  }
  EXPECT_TRUE(log_matches(briefs, c.log)) << ::testing::PrintToString(briefs);
  if (c.served) EXPECT_EQ(served, *c.served);

  // The records.
  EXPECT_EQ(testing::state_sequence(records), c.states);
  EXPECT_EQ(records.front(), Json::parse(R"({"modelId":"m","state":"queued","downloadedBytes":0,"verifiedBytes":0,)"
                                         R"("totalBytes":300000,"source":"hugging-face"})"));
  bool switched = false;
  std::uint64_t progress = 0;
  for (const auto& record : records) {
    if (record["state"] == "switching") {
      // The reason is why Hugging Face was left: none when it is the one switched to. What the
      // partial file keeps stays counted.
      Json expected = {{"modelId", "m"}, {"state", "switching"}, {"fileRole", "model"},
                       {"downloadedBytes", c.kept_at_switch ? Json(*c.kept_at_switch) : record["downloadedBytes"]},
                       {"verifiedBytes", 0}, {"totalBytes", kSize}, {"source", c.switched_to}};
      if (c.fallback) expected["fallbackReason"] = *c.fallback;
      EXPECT_EQ(record, expected);
      switched = true;
    }
    if (record["state"] == "downloading" || record["state"] == "verifying") {
      // After a fallback every record names it.
      EXPECT_EQ(record.contains("fallbackReason"), c.fallback && switched) << record;
      EXPECT_LE(record["downloadedBytes"].get<std::uint64_t>(), kSize);
    }
    if (record["state"] == "verifying" && c.checked_as) EXPECT_EQ(record["source"], *c.checked_as) << record;
    if (!c.discards) EXPECT_GE(record["downloadedBytes"].get<std::uint64_t>(), progress) << record;
    progress = record["downloadedBytes"].get<std::uint64_t>();
  }
  if (c.first_downloaded) {
    auto first = std::find_if(records.begin(), records.end(), [](const Json& r) { return r["state"] == "downloading"; });
    ASSERT_NE(first, records.end());
    EXPECT_EQ((*first)["downloadedBytes"], *c.first_downloaded);
  }

  const Json& last = records.back();
  if (c.message.empty()) {
    EXPECT_EQ(last, Json::parse(R"({"modelId":"m","state":"completed","downloadedBytes":300000,)"
                                R"("verifiedBytes":300000,"totalBytes":300000})"));
    expect_installed(content, digest);
  } else {
    EXPECT_EQ(last["state"], "failed");
    if (c.message_is_prefix) {
      EXPECT_THAT(last["message"].get<std::string>(), ::testing::StartsWith(c.message));
    } else {
      EXPECT_EQ(last["message"], c.message);
    }
    // The final record carries the previous one's counters, role, source and reason.
    const Json& before = records[records.size() - 2];
    for (const char* member : {"fileRole", "downloadedBytes", "verifiedBytes", "source", "fallbackReason"}) {
      EXPECT_EQ(last.contains(member), before.contains(member)) << member;
      if (before.contains(member)) EXPECT_EQ(last[member], before[member]) << member;
    }
    // Unverified bytes are never installed.
    EXPECT_FALSE(std::filesystem::exists(installed(kModel)));
    EXPECT_FALSE(std::filesystem::exists(installation_record_path(home(), kModel)));
    EXPECT_EQ(std::filesystem::exists(partial(kModel)), c.partial_kept);
    if (c.partial_after) EXPECT_EQ(std::filesystem::file_size(partial(kModel)), *c.partial_after);
    if (c.marker_after) {
      EXPECT_EQ(Sandbox::read(marker(kModel)), *c.marker_after);
    } else {
      EXPECT_FALSE(std::filesystem::exists(marker(kModel)));
    }
  }
  if (c.untouched) {
    EXPECT_EQ(file_state(partial(kModel)), partial_before);
    EXPECT_EQ(file_state(marker(kModel)), marker_before);
  }
  EXPECT_FALSE(registered(kModel));

  if (!c.then) return;
  auto again = download(kModel, c.timings);
  ASSERT_GT(again.size(), records.size());
  again.erase(again.begin(), again.begin() + static_cast<std::ptrdiff_t>(records.size()));
  auto all = hosts.wait_for_requests(c.log.size() + c.then->log.size());
  std::vector<std::string> then_briefs;
  for (std::size_t i = c.log.size(); i < all.size(); ++i) then_briefs.push_back(all[i].brief());
  EXPECT_TRUE(log_matches(then_briefs, c.then->log)) << ::testing::PrintToString(then_briefs);
  EXPECT_EQ(testing::state_sequence(again), c.then->states);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.back(), Json::parse(R"({"modelId":"m","state":"completed","downloadedBytes":300000,)"
                                      R"("verifiedBytes":300000,"totalBytes":300000})"));
  expect_installed(content, digest);
}

INSTANTIATE_TEST_SUITE_P(Hosts, TransferTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brenvo
