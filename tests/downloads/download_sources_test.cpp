// The download's shared pieces on real files: the SHA-256 check and its "verifying" records,
// the ModelScope partial-file test, the removal of partial files and markers, and the texts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "features/local_models/download_sources.hpp"
#include "features/local_models/download_transfer.hpp"
#include "features/local_models/state.hpp"
#include "support/fake_model_host.hpp"
#include "support/recording_backend.hpp"
#include "support/sandbox.hpp"

namespace brenvo {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::StartsWith;

// Each test gets its own sandbox (root(), write and read come from Sandbox) and a RecordingApp
// whose backend keeps every published event; LocalModelsState is managed first because
// verify_model_file is handed the app.
class DownloadSourcesTest : public testing::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    rec.app.manage(std::make_shared<LocalModelsState>());
  }
  // Parses every "model-download-progress" payload the backend has kept, oldest first, so a test
  // can compare whole records or count the ones added since an earlier call.
  std::vector<Json> records() const {
    std::vector<Json> out;
    for (const auto& payload : rec.backend.payloads("model-download-progress")) out.push_back(Json::parse(payload));
    return out;
  }
  // Fixed counters (5000 downloaded, 1000 verified before this file, 9000 in all) and a ModelScope
  // source with reason "slow-primary", so the opening record's fields are known in advance; a
  // default stop token has no stop state and never asks to stop.
  FileCheck check_of(const ModelFile& file, const std::filesystem::path& path, std::stop_token token = {}) const {
    return FileCheck{.model_id = "m",
                     .file = file,
                     .path = path,
                     .token = std::move(token),
                     .downloaded = 5000,
                     .verified_base = 1000,
                     .total = 9000,
                     .source = DownloadSource::ModelScope,
                     .fallback_reason = "slow-primary"};
  }

  testing::RecordingApp rec;
};

// The content is 3,145,745 bytes. With an interval of an hour, only the opening record and the
// final one appear. The final record's verifiedBytes is the base plus the bytes hashed: 1000 +
// 3,145,745 = 3,146,745.
TEST_F(DownloadSourcesTest, theChecksumIsTheFilesSha256AndReportsItsStartAndTheCatalogSize) {
  const std::string content = testing::test_bytes(3 * 1024 * 1024 + 17, 4);
  write(root() / "f", content);
  ModelFile file{"model", "f", "F", {}, content.size(), ""};
  FileCheck check = check_of(file, root() / "f");
  check.progress_interval = std::chrono::hours(1);  // only the records that are always due

  auto digest = verify_model_file(rec.app, check);
  ASSERT_TRUE(digest) << digest.error().text();
  EXPECT_EQ(*digest, testing::sha256_hex(content));
  auto list = records();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], Json::parse(R"({"modelId":"m","state":"verifying","fileRole":"model","downloadedBytes":5000,)"
                                 R"("verifiedBytes":1000,"totalBytes":9000,"source":"modelscope","fallbackReason":"slow-primary"})"));
  EXPECT_EQ(list[1]["verifiedBytes"], 1000 + content.size());

  // A file shorter than its catalog size is hashed whole, without a record at the catalog size;
  // with no interval, every 1 MiB read has its record.
  const auto before = records().size();
  // The catalog size is now one byte past the file. The hash still covers all 3,145,745 bytes:
  // three full reads of 1,048,576 bytes and a last read of 17.
  file.size = content.size() + 1;
  check.progress_interval = 0ms;
  // With no source and no reason, the records leave out those keys entirely rather than writing
  // them empty, as the checks below show.
  check.source.reset();
  check.fallback_reason.reset();
  digest = verify_model_file(rec.app, check);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, testing::sha256_hex(content));
  list = records();
  ASSERT_EQ(list.size() - before, 5u);  // the first record and one per read (four reads)
  EXPECT_FALSE(list[before].contains("source"));
  EXPECT_FALSE(list[before].contains("fallbackReason"));
  EXPECT_EQ(list.back()["verifiedBytes"], 1000 + content.size());
}

// The stop is requested before the call. The opening record is still published, then the check
// ends before its first read with the cancellation text.
TEST_F(DownloadSourcesTest, aCancelledChecksumStopsBeforeItsNextRead) {
  write(root() / "f", testing::test_bytes(4 * 1024 * 1024, 1));
  ModelFile file{"model", "f", "F", {}, 4 * 1024 * 1024, ""};
  std::stop_source token;
  token.request_stop();
  auto digest = verify_model_file(rec.app, check_of(file, root() / "f", token.get_token()));
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().text(), "模型校验已取消");
  EXPECT_EQ(records().size(), 1u);  // the opening record only
}

// A missing path gives the system's text for errno 2, and a FIFO is refused as not a regular file.
// A link fails with a text that begins "Too many", even though its target is a regular file. No
// record is published in any of the three cases, so each open fails before the opening record.
TEST_F(DownloadSourcesTest, theChecksumOpensOnlyRegularFilesAndNeverFollowsALink) {
  ModelFile file{"model", "f", "F", {}, 1, ""};
  auto missing = verify_model_file(rec.app, check_of(file, root() / "missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "open file for checksum (" + (root() / "missing").string() + "): No such file or directory (os error 2)");

  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0644), 0);
  auto fifo = verify_model_file(rec.app, check_of(file, root() / "fifo"));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text(), "open file for checksum (" + (root() / "fifo").string() + "): not a regular file");

  write(root() / "target", "x");
  std::filesystem::create_symlink(root() / "target", root() / "link");
  auto link = verify_model_file(rec.app, check_of(file, root() / "link"));
  ASSERT_FALSE(link);
  EXPECT_THAT(link.error().text(), StartsWith("open file for checksum (" + (root() / "link").string() + "): Too many"));
  EXPECT_TRUE(records().empty());
}

// The result is true only for a non-empty partial file together with a marker holding exactly
// "modelscope". Surrounding white space is ignored, but case is not, and a marker that is not
// valid UTF-8 does not count.
TEST_F(DownloadSourcesTest, aPartialFileIsFromModelScopeOnlyWithLengthAndTheExactWord) {
  struct Case {
    const char* name;
    std::optional<std::string> partial;
    std::optional<std::string> marker;
    bool expected;
  };
  const Case cases[] = {
      {"marker word", "abc", "modelscope", true},
      {"white space around it", "abc", " \tmodelscope\r\n", true},
      {"another case", "abc", "ModelScope", false},
      {"the other source", "abc", "hugging-face", false},
      {"empty partial file", "", "modelscope", false},
      {"no partial file", std::nullopt, "modelscope", false},
      {"no marker", "abc", std::nullopt, false},
      {"marker not UTF-8", "abc", "modelscope\xff", false},
  };
  // Each case starts clean. Removing a path that is not there just returns false, and only the
  // files the case names are then written.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root() / "p");
    std::filesystem::remove(root() / "s");
    if (c.partial) write(root() / "p", *c.partial);
    if (c.marker) write(root() / "s", *c.marker);
    EXPECT_EQ(partial_from_modelscope(root() / "p", root() / "s"), c.expected);
  }
  // A directory or a link at the partial file's name, a link at the marker's.
  write(root() / "s", "modelscope");
  std::filesystem::remove(root() / "p");
  std::filesystem::create_directory(root() / "p");
  EXPECT_FALSE(partial_from_modelscope(root() / "p", root() / "s"));
  std::filesystem::remove(root() / "p");
  write(root() / "real", "abc");
  std::filesystem::create_symlink(root() / "real", root() / "p");
  EXPECT_FALSE(partial_from_modelscope(root() / "p", root() / "s"));
  std::filesystem::remove(root() / "p");
  write(root() / "p", "abc");
  std::filesystem::remove(root() / "s");
  // The link is made while its target is still missing, and the target then gets the right word.
  // The result is false even though reading through the link would give "modelscope".
  std::filesystem::create_symlink(root() / "real-marker", root() / "s");
  write(root() / "real-marker", "modelscope");
  EXPECT_FALSE(partial_from_modelscope(root() / "p", root() / "s"));
}

// A missing path, even one under a missing directory, counts as removed. A directory is refused
// with a File error that carries the label, the path and the text for errno 21, and the directory
// is left in place.
TEST_F(DownloadSourcesTest, removingAFileThatIsNotThereSucceedsAndADirectoryIsNeverRemoved) {
  EXPECT_TRUE(remove_file_if_exists(root() / "missing", "label"));
  EXPECT_TRUE(remove_file_if_exists(root() / "missing" / "deeper", "label"));
  write(root() / "file", "x");
  EXPECT_TRUE(remove_file_if_exists(root() / "file", "label"));
  EXPECT_FALSE(std::filesystem::exists(root() / "file"));

  std::filesystem::create_directory(root() / "dir");
  auto refused = remove_file_if_exists(root() / "dir", "reset partial model file");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<DesktopError::File>());
  EXPECT_EQ(refused.error().text(), "reset partial model file (" + (root() / "dir").string() + "): Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::is_directory(root() / "dir"));

  // A link goes, its target stays.
  write(root() / "target", "kept");
  std::filesystem::create_symlink(root() / "target", root() / "link");
  EXPECT_TRUE(remove_file_if_exists(root() / "link", "label"));
  EXPECT_FALSE(std::filesystem::is_symlink(root() / "link"));
  EXPECT_EQ(read(root() / "target"), "kept");
}

// The reset removes both files and succeeds again when neither exists. If the marker's name holds
// a directory, the error is LocalFailed and its text names the marker step.
TEST_F(DownloadSourcesTest, resettingAPartialFileRemovesItAndItsMarkerAndNamesTheStepThatFailed) {
  write(root() / "p", "abc");
  write(root() / "s", "modelscope");
  EXPECT_TRUE(reset_partial(root() / "p", root() / "s"));
  EXPECT_FALSE(std::filesystem::exists(root() / "p"));
  EXPECT_FALSE(std::filesystem::exists(root() / "s"));
  EXPECT_TRUE(reset_partial(root() / "p", root() / "s"));

  std::filesystem::create_directory(root() / "s");
  auto failed = reset_partial(root() / "p", root() / "s");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), DownloadError::Kind::LocalFailed);
  EXPECT_THAT(download_error_text(failed.error()).text(), StartsWith("reset model download source marker ("));
}

// Cancellation and a slow primary each have a fixed text. Source and local failures hand back
// their own DesktopError with its kind, so the message and the file text keep their variants.
TEST(DownloadErrorText, eachKindHasItsText) {
  EXPECT_EQ(download_error_text(DownloadError::cancelled()).text(), "模型下载已取消");
  EXPECT_EQ(download_error_text(DownloadError::slow_primary()).text(), "Hugging Face 下载速度过慢");
  auto source = download_error_text(DownloadError::source_failed(DesktopError::message("下载 M.gguf 失败: HTTP 404 Not Found")));
  EXPECT_TRUE(source.is<DesktopError::Message>());
  EXPECT_EQ(source.text(), "下载 M.gguf 失败: HTTP 404 Not Found");
  auto local = download_error_text(DownloadError::local_failed(file_error("write partial model file", "/x", IoError::from_errno(28))));
  EXPECT_TRUE(local.is<DesktopError::File>());
  EXPECT_EQ(local.text(), "write partial model file (/x): No space left on device (os error 28)");
}

// The result is the code followed by its standard reason phrase. A code with no phrase, such as
// 599, gets the placeholder shown.
TEST(HttpStatusText, aStatusReadsWithItsStandardPhrase) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(416), "416 Range Not Satisfiable");
  EXPECT_EQ(http_status_text(429), "429 Too Many Requests");
  EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace brenvo
