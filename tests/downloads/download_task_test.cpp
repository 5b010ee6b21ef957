// The download task beyond one file from one source: several files and a source for each,
// files already in place (links followed), cancellation (during a name lookup, a transfer, an
// answer of the other source before its first byte and a checksum), an exception in the task, a
// second request, the gates, files of the wrong kind at the partial file's, the marker's and the
// lock file's names, the marker's writes and a disk that refuses them, and sizes past 4 GiB.

#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "downloads/download_fixture.hpp"
#include "support/fatal.hpp"
#include "support/seccomp.hpp"

// One name whose lookup hangs, as a slow resolver would: this binary's own getaddrinfo holds a
// lookup of it until the test lets it go (or a minute passes) and hands every other name to the
// C library's.
namespace {
constexpr std::string_view kHangingName = "hanging-lookup.test";
std::mutex hanging_mutex;
std::condition_variable hanging_changed;
bool hanging_started = false;
bool hanging_released = false;
}  // namespace

extern "C" int getaddrinfo(const char* name, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result) {
  using Lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const auto real = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (name == nullptr || std::string_view(name) != kHangingName) return real(name, service, hints, result);
  std::unique_lock lock(hanging_mutex);
  hanging_started = true;
  hanging_changed.notify_all();
  hanging_changed.wait_for(lock, std::chrono::seconds(60), [] { return hanging_released; });
  return EAI_AGAIN;
}

namespace brenvo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Json;

class DownloadTaskTest : public testing::DownloadFixture {
 protected:
  // One model "m" of one file "M.gguf" of `size` bytes, served by both hosts (with these faults).
  std::string serve_one_file(std::size_t size, const std::string& hf_faults = "-", const std::string& ms_faults = "-") {
    std::string content = testing::test_bytes(size, 11);
    hosts.put_file("M.gguf", content);
    use_catalog({{"m",
                  {{.source_file_name = "M.gguf",
                    .hugging_face = hosts.hf_url(hf_faults, "M.gguf"),
                    .model_scope = hosts.ms_url(ms_faults, "M.gguf"),
                    .size = size,
                    .sha256 = testing::sha256_hex(content)}}}});
    return content;
  }
  // One model "two" of two files: "A.gguf" (200,000 bytes) trickles from Hugging Face, so a
  // short speed window sends the task to ModelScope; "B.gguf" (150,000 bytes) is served by both
  // hosts, ModelScope with `b_ms_faults`. Gives both contents.
  std::pair<std::string, std::string> serve_two_files(const std::string& b_ms_faults) {
    std::string a = testing::test_bytes(200'000, 1);
    std::string b = testing::test_bytes(150'000, 2);
    hosts.put_file("A.gguf", a);
    hosts.put_file("B.gguf", b);
    use_catalog({{"two",
                  {{.role = "model", .file_name = "model.gguf", .source_file_name = "A.gguf",
                    .hugging_face = hosts.hf_url("trickle=2000", "A.gguf"), .model_scope = hosts.ms_url("-", "A.gguf"),
                    .size = a.size(), .sha256 = testing::sha256_hex(a)},
                   {.role = "projector", .file_name = "mmproj.gguf", .source_file_name = "B.gguf",
                    .hugging_face = hosts.hf_url("-", "B.gguf"), .model_scope = hosts.ms_url(b_ms_faults, "B.gguf"),
                    .size = b.size(), .sha256 = testing::sha256_hex(b)}}}});
    return {std::move(a), std::move(b)};
  }
  static std::vector<std::string> briefs(const std::vector<testing::LoggedRequest>& log) {
    std::vector<std::string> out;
    for (const auto& request : log) out.push_back(request.brief());
    return out;
  }

  // The marker as the file system holds it: inode, modification time and content.
  std::tuple<ino_t, std::int64_t, std::int64_t, std::string> marker_identity() {
    struct stat info {};
    EXPECT_EQ(::lstat(marker("m").c_str(), &info), 0);
    return {info.st_ino, info.st_mtim.tv_sec, info.st_mtim.tv_nsec, Sandbox::read(marker("m"))};
  }

  // The final record of one download of "m" in a forked copy of the test in which `refuse`
  // has made a system call fail (a seccomp filter cannot be taken back); nothing where seccomp
  // filters are not available.
  std::optional<Json> download_in_child(const std::function<bool()>& refuse) {
    auto trouble = [](const std::string& why) { return Json{{"state", "none"}, {"message", why}}; };
    auto answer = testing::answer_in_forked_copy(refuse, [&] {
      auto all = download("m");
      return all.empty() ? trouble("no record").dump() : all.back().dump();
    });
    if (!answer) return std::nullopt;
    if (!answer->has_value()) return trouble(answer->error());
    Json record = Json::parse(**answer, nullptr, false);
    return record.is_object() ? record : trouble(**answer);
  }
};

TEST_F(DownloadTaskTest, aSlowFirstFileSendsTheWholeRestOfTheTaskToModelScope) {
  const auto [a, b] = serve_two_files("-");
  DownloadTimings timings;
  // About 10,000 bytes by then (2,000 a second): too slow, however fast the machine. Its first
  // bytes must have come by then, which a busy machine may take a good while to bring in.
  timings.speed_window = 5s;

  auto records = download("two", timings);
  EXPECT_EQ(testing::state_sequence(records), "queued downloading switching downloading verifying downloading verifying completed");
  auto switching = std::find_if(records.begin(), records.end(), [](const Json& r) { return r["state"] == "switching"; });
  ASSERT_NE(switching, records.end());
  // What Hugging Face sent stays counted, and ModelScope goes on from there.
  auto resumed = std::find_if(switching, records.end(), [](const Json& r) { return r["state"] == "downloading"; });
  ASSERT_NE(resumed, records.end());
  const auto kept = (*switching)["downloadedBytes"].get<std::uint64_t>();
  EXPECT_GT(kept, 0u);
  EXPECT_EQ((*resumed)["downloadedBytes"], kept);
  EXPECT_EQ(*switching, Json::parse(R"({"modelId":"two","state":"switching","fileRole":"model","downloadedBytes":)" +
                                    std::to_string(kept) +
                                    R"(,"verifiedBytes":0,"totalBytes":350000,"source":"modelscope","fallbackReason":"slow-primary"})"));
  // The second file's records count the first one as finished and keep the reason.
  for (const auto& record : records) {
    if (record.value("fileRole", "") != "projector") continue;
    EXPECT_EQ(record["source"], "modelscope");
    EXPECT_EQ(record["fallbackReason"], "slow-primary");
    EXPECT_GE(record["downloadedBytes"].get<std::uint64_t>(), 200'000u);
    EXPECT_GE(record["verifiedBytes"].get<std::uint64_t>(), 200'000u);
  }
  auto log = hosts.wait_for_requests(6);
  EXPECT_EQ(briefs(log).size(), 6u);
  for (const auto& request : log) {
    // Hugging Face is never asked for the second file.
    if (request.service.starts_with("hf")) EXPECT_THAT(request.path, HasSubstr("A.gguf"));
  }
  EXPECT_EQ(Sandbox::read(installed("two", "model.gguf")), a);
  EXPECT_EQ(Sandbox::read(installed("two", "mmproj.gguf")), b);
  auto model = find_model("two");
  ASSERT_TRUE(model);
  EXPECT_TRUE(is_model_installed(home(), *model));
}

TEST_F(DownloadTaskTest, aLaterFileThatModelScopeLacksIsTakenFromHuggingFaceOnceKeepingTheReason) {
  const auto [a, b] = serve_two_files("404");
  DownloadTimings timings;
  timings.speed_window = 5s;

  auto records = download("two", timings);
  EXPECT_EQ(testing::state_sequence(records),
            "queued downloading switching downloading verifying switching downloading verifying completed");
  std::vector<Json> switches;
  std::copy_if(records.begin(), records.end(), std::back_inserter(switches),
               [](const Json& r) { return r["state"] == "switching"; });
  ASSERT_EQ(switches.size(), 2u);
  // Hugging Face was left for slowness at the first file; the second file goes back to it after
  // ModelScope failed, and the records still say why it had been left.
  EXPECT_EQ(switches[1], Json::parse(R"({"modelId":"two","state":"switching","fileRole":"projector",)"
                                     R"("downloadedBytes":200000,"verifiedBytes":200000,"totalBytes":350000,)"
                                     R"("source":"hugging-face","fallbackReason":"slow-primary"})"));
  EXPECT_EQ(Sandbox::read(installed("two", "mmproj.gguf")), b);
  auto model = find_model("two");
  ASSERT_TRUE(model);
  EXPECT_TRUE(is_model_installed(home(), *model));
}

TEST_F(DownloadTaskTest, aFileAlreadyInPlaceIsOnlyVerified) {
  const std::string content = serve_one_file(120'000);
  write(installed("m"), content);

  auto records = download("m");
  EXPECT_EQ(testing::state_sequence(records), "queued verifying completed");
  // No source is chosen yet when a file in place is checked.
  EXPECT_EQ(records[1], Json::parse(R"({"modelId":"m","state":"verifying","fileRole":"model","downloadedBytes":120000,)"
                                    R"("verifiedBytes":0,"totalBytes":120000})"));
  EXPECT_EQ(records.back(), Json::parse(R"({"modelId":"m","state":"completed","downloadedBytes":120000,)"
                                        R"("verifiedBytes":120000,"totalBytes":120000})"));
  EXPECT_TRUE(hosts.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(partial("m")));
  EXPECT_FALSE(std::filesystem::exists(marker("m")));
  EXPECT_TRUE(std::filesystem::exists(installation_record_path(home(), "m")));
}

TEST_F(DownloadTaskTest, aFileInPlaceIsJudgedThroughLinksAndOnlyAWrongOneIsDownloadedAnew) {
  const std::string content = serve_one_file(120'000);
  write(installed("m"), testing::test_bytes(120'000, 99));
  auto seen = download("m");
  EXPECT_EQ(testing::state_sequence(seen), "queued verifying downloading verifying completed");
  EXPECT_TRUE(Sandbox::read(installed("m")) == content);
  const auto requests = hosts.wait_for_requests(2).size();

  // A link to a file of the right content is a file in place, as the state reply counts it: it
  // is checked through the link, neither downloaded nor replaced.
  const auto elsewhere = root() / "elsewhere.gguf";
  write(elsewhere, content);
  std::filesystem::remove(installed("m"));
  std::filesystem::create_symlink(elsewhere, installed("m"));
  auto count = records.of("m").size();
  seen = download("m");
  seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(count));
  EXPECT_EQ(testing::state_sequence(seen), "queued verifying completed");
  EXPECT_TRUE(std::filesystem::is_symlink(installed("m")));
  EXPECT_EQ(hosts.requests().size(), requests);
  auto model = find_model("m");
  ASSERT_TRUE(model);
  EXPECT_TRUE(is_model_installed(home(), *model));

  // A link to a file of other content is replaced by the downloaded file; its target stays.
  write(elsewhere, testing::test_bytes(120'000, 98));
  count = records.of("m").size();
  seen = download("m");
  seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(count));
  EXPECT_EQ(testing::state_sequence(seen), "queued verifying downloading verifying completed");
  EXPECT_FALSE(std::filesystem::is_symlink(installed("m")));
  EXPECT_TRUE(Sandbox::read(installed("m")) == content);
  EXPECT_TRUE(Sandbox::read(elsewhere) == testing::test_bytes(120'000, 98));
}

TEST_F(DownloadTaskTest, cancellingAStalledTransferEndsItAtOnceAndKeepsThePartialFile) {
  // Hugging Face is missing the file; ModelScope (no speed test) sends 50,000 bytes and then
  // nothing, and the stall limit is the designed two minutes: only the cancellation ends it.
  serve_one_file(200'000, "404", "stall-after=50000");
  DownloadTimings timings;
  timings.progress_interval = 0ms;  // a record for every piece, so the test sees the stall's
  ASSERT_TRUE(start_download(app(), "m", timings));
  records.wait_for("m", [](const Json& r) { return r["state"] == "downloading" && r["downloadedBytes"] == 50'000; });
  ASSERT_TRUE(std::filesystem::exists(partial("m")));
  cancel_download(app(), "m");
  cancel_download(app(), "m");  // twice is once

  auto all = records.wait_for_end("m");
  EXPECT_EQ(all.back(), Json::parse(R"({"modelId":"m","state":"cancelled","fileRole":"model","downloadedBytes":50000,)"
                                    R"("verifiedBytes":0,"totalBytes":200000,"source":"modelscope",)"
                                    R"("fallbackReason":"primary-failed","message":"模型下载已取消"})"));
  EXPECT_EQ(std::filesystem::file_size(partial("m")), 50'000u);
  EXPECT_EQ(Sandbox::read(marker("m")), "modelscope");
  EXPECT_FALSE(std::filesystem::exists(installed("m")));
  EXPECT_FALSE(registered("m"));
  // No fallback on a cancellation, and nothing asked after it.
  auto log = hosts.wait_for_requests(3);
  EXPECT_EQ(briefs(log), (std::vector<std::string>{"hf 404 -", "ms 302 -", "ms-storage 200 -"}));
}

// ModelScope's answer to the rest of Hugging Face's partial file is accepted and then sends
// nothing: a cancel there leaves the file Hugging Face's, and the next task resumes it there.
TEST_F(DownloadTaskTest, cancellingBeforeTheOtherSourcesFirstByteLeavesThePartialFileToItsSource) {
  const std::string content = serve_one_file(200'000, "429*1", "stall-after=0*1");
  write(partial("m"), content.substr(0, 50'000));
  write(marker("m"), "hugging-face");
  const auto before = marker_identity();
  records.on_record([&](const Json& record) {
    if (record["state"] == "downloading" && record["source"] == "modelscope") cancel_download(app(), "m");
  });
  auto all = download("m");
  records.on_record(nullptr);
  ASSERT_EQ(testing::state_sequence(all), "queued switching downloading cancelled");
  EXPECT_EQ(marker_identity(), before);
  EXPECT_TRUE(Sandbox::read(partial("m")) == content.substr(0, 50'000));

  const auto count = all.size();
  all = download("m");
  ASSERT_GT(all.size(), count);
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
  EXPECT_EQ(testing::state_sequence(all), "queued downloading verifying completed");
  EXPECT_TRUE(Sandbox::read(installed("m")) == content);
  // Each host's requests in order: Hugging Face was asked for the rest of its partial file.
  std::vector<std::string> hugging_face, model_scope;
  for (const auto& brief : briefs(hosts.wait_for_requests(5))) {
    (brief.starts_with("hf") ? hugging_face : model_scope).push_back(brief);
  }
  EXPECT_EQ(hugging_face, (std::vector<std::string>{"hf 429 bytes=50000-", "hf 302 bytes=50000-",
                                                    "hf-storage 206 bytes=50000-"}));
  EXPECT_EQ(model_scope, (std::vector<std::string>{"ms 302 bytes=50000-", "ms-storage 206 bytes=50000-"}));
}

TEST_F(DownloadTaskTest, cancellingDuringAHangingNameLookupEndsTheTaskWithoutWaitingForIt) {
  const std::string content = serve_one_file(50'000);
  std::string url = hosts.hf_url("-", "M.gguf");
  url.replace(url.find("127.0.0.1"), 9, kHangingName);
  use_catalog({{"m",
                {{.source_file_name = "M.gguf", .hugging_face = url, .model_scope = hosts.ms_url("-", "M.gguf"),
                  .size = content.size(), .sha256 = testing::sha256_hex(content)}}}});
  struct Release {
    ~Release() {
      std::lock_guard lock(hanging_mutex);
      hanging_released = true;
      hanging_changed.notify_all();
    }
  } release;

  ASSERT_TRUE(start_download(app(), "m", {}));
  {
    std::unique_lock lock(hanging_mutex);
    ASSERT_TRUE(hanging_changed.wait_for(lock, 10s, [] { return hanging_started; }));
  }
  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel_download(app(), "m");
  auto all = records.wait_for_end("m");
  // Not a speed check: without it the task would wait for the lookup, a minute here. The bound
  // is far beyond the moment a busy machine takes to end the task, and far below that minute.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 10s);
  EXPECT_EQ(all.back()["state"], "cancelled");
  EXPECT_EQ(all.back().value("message", ""), "模型下载已取消");
  EXPECT_FALSE(registered("m"));
  EXPECT_TRUE(hosts.requests().empty());
}

TEST_F(DownloadTaskTest, cancellingDuringAChecksumEndsItBeforeTheNextRead) {
  // A file in place of 3 MiB: the check reads it in 1 MiB pieces and is cancelled at its first
  // record, before its first read.
  const std::string content = serve_one_file(3 * 1024 * 1024);
  write(installed("m"), content);
  records.on_record([&](const Json& record) {
    if (record["state"] == "verifying") cancel_download(app(), "m");
  });
  auto all = download("m");
  EXPECT_EQ(testing::state_sequence(all), "queued verifying cancelled");
  EXPECT_EQ(all.back()["message"], "模型校验已取消");
  EXPECT_EQ(all.back()["verifiedBytes"], 0);
  EXPECT_EQ(all.back()["downloadedBytes"], 3 * 1024 * 1024);

  // The check after a transfer: the cancellation is the transfer's ("模型下载已取消").
  std::filesystem::remove(installed("m"));
  auto count = records.of("m").size();
  all = download("m");
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
  EXPECT_EQ(testing::state_sequence(all), "queued downloading verifying cancelled");
  EXPECT_EQ(all.back()["message"], "模型下载已取消");
  EXPECT_EQ(all.back()["source"], "hugging-face");
  // The downloaded file stays for the next download, unverified and not installed.
  EXPECT_EQ(Sandbox::read(partial("m")), content);
  EXPECT_FALSE(std::filesystem::exists(installed("m")));
}

TEST_F(DownloadTaskTest, whateverStopsTheTaskItsEndingRunsAndTheModelCanBeDownloadedAgain) {
  serve_one_file(120'000);
  struct Case {
    const char* name;
    const char* state;  // the record whose publication throws
    void (*raise)();
    const char* message;
  };
  const Case cases[] = {
      // Published from inside libcurl's header callback.
      {"a fatal condition inside a transfer", "downloading", [] { fatal("the pages are gone"); }, "the pages are gone"},
      {"an allocation failure in a checksum", "verifying", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> thrown = false;
    records.on_record([&](const Json& record) {
      if (record["state"] == c.state && !thrown.exchange(true)) c.raise();
    });
    auto all = download("m");
    records.on_record(nullptr);
    ASSERT_TRUE(thrown);
    EXPECT_EQ(all.back()["state"], "failed");
    EXPECT_EQ(all.back().value("message", ""), c.message);
    EXPECT_FALSE(registered("m"));
  }
  EXPECT_EQ(download("m").back()["state"], "completed");
}

TEST_F(DownloadTaskTest, aSecondRequestForARunningDownloadIsRefusedAndChangesNothing) {
  serve_one_file(200'000, "404", "stall-after=50000");
  ASSERT_TRUE(start_download(app(), "m", {}));
  records.wait_for("m", [](const Json& r) { return r["state"] == "downloading"; });

  auto second = start_download(app(), "m", {});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is<DesktopError::Message>());
  EXPECT_EQ(second.error().text(), "模型 m 已在下载");
  auto queued = records.of("m");
  EXPECT_EQ(std::count_if(queued.begin(), queued.end(), [](const Json& r) { return r["state"] == "queued"; }), 1);
  EXPECT_TRUE(registered("m"));

  // Cancelling a model that is not downloading is no error and publishes nothing.
  const auto before = records.of("other").size();
  cancel_download(app(), "other");
  EXPECT_EQ(records.of("other").size(), before);

  cancel_download(app(), "m");
  auto all = records.wait_for_end("m");
  EXPECT_EQ(all.back()["state"], "cancelled");
  // Once the task has ended the model can be asked for again.
  EXPECT_TRUE(start_download(app(), "m", {}));
  cancel_download(app(), "m");
  EXPECT_EQ(records.wait_for_end("m", 2).back()["state"], "cancelled");
}

TEST_F(DownloadTaskTest, aLateCancelAfterTheEndChangesNothing) {
  serve_one_file(50'000);
  auto all = download("m");
  ASSERT_EQ(all.back()["state"], "completed");
  cancel_download(app(), "m");
  EXPECT_EQ(records.of("m").size(), all.size());
  EXPECT_EQ(records.of("m").back()["state"], "completed");
}

TEST_F(DownloadTaskTest, theGatesComeBeforeAnything) {
  serve_one_file(50'000);
  auto unknown = start_download(app(), "M", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unknown model: M");

  record_runtime(false);
  auto lite = start_download(app(), "m", {});
  ASSERT_FALSE(lite);
  EXPECT_TRUE(lite.error().is<DesktopError::LocalInferenceUnavailable>());
  EXPECT_TRUE(records.of("m").empty());
  EXPECT_TRUE(records.of("M").empty());
  EXPECT_FALSE(std::filesystem::exists(home() / "models"));
}

TEST_F(DownloadTaskTest, aFailureBeforeAnyFileKeepsTheQueuedRecordsSourceAndZeroCounters) {
  serve_one_file(50'000);
  write(home() / "models", "a file where the models directory goes");
  auto all = download("m");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.back()["state"], "failed");
  EXPECT_THAT(all.back()["message"].get<std::string>(),
              StartsWith("create model directory (" + (home() / "models" / "m").string() + "): "));
  EXPECT_EQ(all.back()["source"], "hugging-face");
  EXPECT_EQ(all.back()["downloadedBytes"], 0);
  EXPECT_FALSE(all.back().contains("fileRole"));
  EXPECT_FALSE(registered("m"));
}

TEST_F(DownloadTaskTest, aFifoOrALinkAtThePartialFilesNameIsRemovedAndTheFileDownloadedAnew) {
  const std::string content = serve_one_file(50'000);
  std::filesystem::create_directories(model_download_dir(home(), "m"));
  ASSERT_EQ(::mkfifo(partial("m").c_str(), 0644), 0);
  write(marker("m"), "hugging-face");
  auto all = download("m");
  EXPECT_EQ(all.back()["state"], "completed") << all.back();
  EXPECT_TRUE(Sandbox::read(installed("m")) == content);

  // The link goes, never its target, even with a marker that would have it resumed.
  std::filesystem::remove(installed("m"));
  std::filesystem::remove(installation_record_path(home(), "m"));
  const auto target = root() / "target.bin";
  write(target, "someone else's file");
  std::filesystem::create_symlink(target, partial("m"));
  write(marker("m"), "hugging-face");
  all = download("m");
  EXPECT_EQ(all.back()["state"], "completed") << all.back();
  EXPECT_TRUE(Sandbox::read(installed("m")) == content);
  EXPECT_EQ(Sandbox::read(target), "someone else's file");
  EXPECT_FALSE(std::filesystem::exists(partial("m")));
  // Both were asked for whole, without a range.
  EXPECT_EQ(briefs(hosts.wait_for_requests(4)),
            (std::vector<std::string>{"hf 302 -", "hf-storage 200 -", "hf 302 -", "hf-storage 200 -"}));
}

TEST_F(DownloadTaskTest, aFifoOrALinkAtTheMarkersNameIsRemovedNeverWrittenThrough) {
  const std::string content = serve_one_file(50'000);
  std::filesystem::create_directories(model_download_dir(home(), "m"));
  ASSERT_EQ(::mkfifo(marker("m").c_str(), 0644), 0);
  auto all = download("m");
  EXPECT_EQ(all.back()["state"], "completed");

  // A link in place of the marker, beside a partial file: both go, the link's target stays.
  std::filesystem::remove(installed("m"));
  std::filesystem::remove(installation_record_path(home(), "m"));
  const auto target = root() / "target.txt";
  write(target, "modelscope");
  write(partial("m"), content.substr(0, 1000));
  std::filesystem::create_symlink(target, marker("m"));
  all = download("m");
  EXPECT_EQ(all.back()["state"], "completed");
  EXPECT_EQ(Sandbox::read(target), "modelscope");
  EXPECT_EQ(Sandbox::read(installed("m")), content);
  // The link was not read as a ModelScope marker: Hugging Face served the whole file.
  auto log = hosts.wait_for_requests(4);
  EXPECT_EQ(briefs(log).back(), "hf-storage 200 -");
}

TEST_F(DownloadTaskTest, aLinkOrFifoAtTheLockFilesNameEndsTheTaskAndIsNeverFollowed) {
  serve_one_file(50'000);
  const auto lock = model_download_lock_path(home(), "m");
  std::filesystem::create_directories(lock.parent_path());
  const auto target = root() / "created-through-the-link";
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "FIFO" : "dangling link");
    std::filesystem::remove(lock);
    if (fifo) {
      ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0);
    } else {
      std::filesystem::create_symlink(target, lock);
    }
    auto all = download("m");
    EXPECT_EQ(all.back()["state"], "failed");
    EXPECT_THAT(all.back().value("message", ""), StartsWith("lock model download (" + lock.string() + "): "));
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(std::filesystem::exists(installed("m")));
    EXPECT_FALSE(registered("m"));
  }
  EXPECT_TRUE(hosts.requests().empty());
}

// A copy-on-write disk needs new blocks even to rewrite the same bytes: a marker rewritten in
// place would be emptied first, and lost when the write then fails.
TEST_F(DownloadTaskTest, aMarkerThatNamesItsSourceIsLeftAloneAndASwitchReplacesItByANewFile) {
  std::string content = serve_one_file(200'000);
  // A resume of Hugging Face's partial file reads its marker and never writes it.
  write(partial("m"), content.substr(0, 50'000));
  write(marker("m"), "hugging-face");
  const timespec long_ago[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, marker("m").c_str(), long_ago, 0), 0);
  const auto claimed = marker_identity();
  std::optional<decltype(marker_identity())> resuming;
  records.on_record([&](const Json& record) {
    if (record["state"] == "downloading" && !resuming) resuming = marker_identity();
  });
  auto all = download("m");
  records.on_record(nullptr);
  EXPECT_EQ(all.back()["state"], "completed");
  ASSERT_TRUE(resuming);
  EXPECT_EQ(*resuming, claimed);
  EXPECT_EQ(briefs(hosts.wait_for_requests(2)),
            (std::vector<std::string>{"hf 302 bytes=50000-", "hf-storage 206 bytes=50000-"}));

  // A switch: the marker stays Hugging Face's until ModelScope's answer has written a byte to
  // the partial file (its first record comes when the answer is accepted, before any), and is
  // then a new file.
  std::filesystem::remove(installed("m"));
  std::filesystem::remove(installation_record_path(home(), "m"));
  content = serve_one_file(200'000, "429");
  write(partial("m"), content.substr(0, 50'000));
  write(marker("m"), "hugging-face");
  const auto before = marker_identity();
  std::optional<decltype(marker_identity())> switching, accepted, continued;
  records.on_record([&](const Json& record) {
    if (record["state"] == "switching") switching = marker_identity();
    if (record["state"] == "downloading" && !accepted) accepted = marker_identity();
    if (record["state"] == "downloading" && record["downloadedBytes"] > 50'000 && !continued) {
      continued = marker_identity();
    }
  });
  const auto count = records.of("m").size();
  all = download("m");
  records.on_record(nullptr);
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
  EXPECT_EQ(testing::state_sequence(all), "queued switching downloading verifying completed");
  ASSERT_TRUE(switching && accepted && continued);
  EXPECT_EQ(*switching, before);
  EXPECT_EQ(*accepted, before);
  EXPECT_NE(std::get<0>(*continued), std::get<0>(before));
  EXPECT_EQ(std::get<3>(*continued), "modelscope");
  EXPECT_EQ(Sandbox::read(installed("m")), content);
}

// The new marker of a switch cannot be written, or not be synced: the old one stays, and with it
// the partial file, which the next task resumes with a range. A marker that already names its
// source is never written, so a write that would fail is never made.
TEST_F(DownloadTaskTest, aMarkerWriteThatFailsKeepsTheOldMarkerAndTheNextTaskResumes) {
  struct Case {
    std::string name;
    std::string file;  // served under its own name, so that each case has its own faults
    std::string hf_faults;
    std::function<bool()> refuse;
    std::optional<int> error;  // the failed task's system error; none: the first task completes
  };
  const Case cases[] = {
      {"no room left for the new marker of a switch", "Full.gguf", "429*1",
       [] { return testing::refuse_system_call_with(SYS_write, 2, std::string_view("modelscope").size(), ENOSPC); },
       ENOSPC},
      {"an I/O error syncing the new marker of a switch", "Sync.gguf", "429*1",
       [] { return testing::refuse_system_call(SYS_fsync, EIO); }, EIO},
      {"an I/O error on any write of the marker's own word", "Same.gguf", "-",
       [] { return testing::refuse_system_call_with(SYS_write, 2, std::string_view("hugging-face").size(), EIO); },
       std::nullopt},
  };
  constexpr std::uint64_t kSize = 200'000;
  constexpr std::uint64_t kKept = 100'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = testing::test_bytes(kSize, 5);
    hosts.put_file(c.file, content);
    use_catalog({{"m",
                  {{.source_file_name = c.file,
                    .hugging_face = hosts.hf_url(c.hf_faults, c.file),
                    .model_scope = hosts.ms_url("-", c.file),
                    .size = kSize,
                    .sha256 = testing::sha256_hex(content)}}}});
    std::filesystem::remove(installed("m"));
    std::filesystem::remove(installation_record_path(home(), "m"));
    write(partial("m"), content.substr(0, kKept));
    write(marker("m"), "hugging-face");

    auto first = download_in_child(c.refuse);
    if (!first) GTEST_SKIP() << "seccomp filters are not available";
    if (c.error) {
      EXPECT_EQ((*first)["state"], "failed") << *first;
      EXPECT_EQ(first->value("message", ""), "write model download source marker (" + marker("m").string() +
                                                 "): " + system_error_text(*c.error));
      EXPECT_EQ(std::filesystem::file_size(partial("m")), kKept);
      EXPECT_EQ(Sandbox::read(marker("m")), "hugging-face");
    } else {
      EXPECT_EQ((*first)["state"], "completed") << *first;
    }

    auto all = download("m");
    EXPECT_EQ(all.back()["state"], "completed");
    EXPECT_EQ(Sandbox::read(installed("m")), content);
    // Hugging Face was only ever asked for the rest of its partial file.
    std::vector<std::string> storage;
    for (const auto& request : hosts.requests()) {
      if (request.service == "hf-storage" && request.path.find(c.file) != std::string::npos) {
        storage.push_back(request.brief());
      }
    }
    EXPECT_EQ(storage, (std::vector<std::string>{"hf-storage 206 bytes=100000-"}));
  }
}

TEST_F(DownloadTaskTest, sizesPastFourGibibytesResumeWithA64BitRange) {
  // A sparse file of 4 GiB + 64 KiB at the host, and the first 4 GiB already in the partial file:
  // only the last 64 KiB travel. The check is cancelled at its first record, which already shows
  // the whole size arrived.
  constexpr std::uint64_t kFour = 4ull * 1024 * 1024 * 1024;
  constexpr std::uint64_t kSize = kFour + 65'536;
  {
    std::ofstream(hosts.files_dir() / "Big.gguf").close();
    std::filesystem::resize_file(hosts.files_dir() / "Big.gguf", kSize);
  }
  use_catalog({{"big",
                {{.source_file_name = "Big.gguf",
                  .hugging_face = hosts.hf_url("-", "Big.gguf"),
                  .model_scope = hosts.ms_url("-", "Big.gguf"),
                  .size = kSize,
                  .sha256 = std::string(64, '0')}}}});
  write(partial("big"), "");
  std::filesystem::resize_file(partial("big"), kFour);
  write(marker("big"), "hugging-face");
  records.on_record([&](const Json& record) {
    if (record["state"] == "verifying") cancel_download(app(), "big");
  });

  auto all = download("big");
  auto log = hosts.wait_for_requests(2);
  EXPECT_EQ(briefs(log), (std::vector<std::string>{"hf 302 bytes=4294967296-", "hf-storage 206 bytes=4294967296-"}));
  EXPECT_EQ(log.back().bytes, 65'536u);
  auto first = std::find_if(all.begin(), all.end(), [](const Json& r) { return r["state"] == "downloading"; });
  ASSERT_NE(first, all.end());
  EXPECT_EQ((*first)["downloadedBytes"], kFour);
  EXPECT_EQ((*first)["totalBytes"], kSize);
  auto verifying = std::find_if(all.begin(), all.end(), [](const Json& r) { return r["state"] == "verifying"; });
  ASSERT_NE(verifying, all.end());
  EXPECT_EQ((*verifying)["downloadedBytes"], kSize);
  EXPECT_EQ(all.back()["state"], "cancelled");
  EXPECT_EQ(std::filesystem::file_size(partial("big")), kSize);
}

}  // namespace
}  // namespace brenvo
