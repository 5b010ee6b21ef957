// Downloads end to end over the real control bridge of a host state with a full-edition runtime:
// POST "/v1/models/download", the progress in GET "/v1/state", POST
// "/v1/models/download/cancel", a resumed download and the model reported installed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/bridge/control_bridge.hpp"
#include "app/bridge/state.hpp"
#include "bridge/bridge_client.hpp"
#include "downloads/download_fixture.hpp"
#include "features/failsafe/failsafe.hpp"
#include "platform/zelk/state.hpp"

namespace brenvo {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::Json;

// Three times the 100,000 bytes that ModelScope sends before stalling, so the cancelled partial
// file holds a third of the model and the resume must fetch the other 200,000 bytes.
constexpr std::uint64_t kSize = 300'000;

// Adds a running control bridge to the download fixture; every request carries the bridge's bearer
// token, and each state read goes through the real "/v1/state" route.
class BridgeDownloadTest : public testing::DownloadFixture {
 protected:
  void SetUp() override {
    DownloadFixture::SetUp();
    // A fatal failure in the base setup, such as fake hosts that would not start, leaves the
    // bridge unstarted.
    if (HasFatalFailure()) return;
    app().manage(std::make_shared<ZelkState>());
    app().manage(std::make_shared<ControlBridgeState>());
    app().manage(std::make_shared<FailsafeState>());
    // The Zelk, bridge and failsafe states are managed first, since the bridge is started against
    // this app handle.
    auto bridge = start_control_bridge(app());
    ASSERT_TRUE(bridge) << bridge.error().text();
    url_ = bridge->url;
    token_ = bridge->token;
  }
  void TearDown() override {
    // The bridge is told to stop through its shared stop flag before the base teardown stops the
    // fake hosts and detaches the recording backend.
    if (auto handle = app().state<ControlBridgeState>().handle.lock(); handle->has_value()) (*handle)->stop->store(true);
    DownloadFixture::TearDown();
  }

  HttpReply post(const std::string& path, const std::string& body) const {
    return testing::http_call(url_, {"POST", path, {"Authorization: Bearer " + token_}, body});
  }
  // The catalog in these tests holds one model, so entry zero is it; a failed read gives a null
  // Json, which poll_state treats as not there yet.
  Json model_entry() const {
    auto reply = testing::http_call(url_, {"GET", "/v1/state", {"Authorization: Bearer " + token_}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.status == 200 ? Json::parse(reply.body)["models"][0] : Json();
  }
  // Asks GET "/v1/state" until the model's entry satisfies `done` (a hang guard, not a timing check).
  Json poll_state(const std::function<bool(const Json&)>& done) const {
    Json entry;
    // At most 1200 tries 50 ms apart, about one minute.
    for (int attempt = 0; attempt < 1200; ++attempt) {
      entry = model_entry();
      if (entry.is_object() && done(entry)) return entry;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the state never got there; last: " << entry;
    return entry;
  }

  std::string url_;
  std::string token_;
};

TEST_F(BridgeDownloadTest, aModelDownloadsWithFallbackIsCancelledResumesAndIsReportedInstalled) {
  // Hugging Face fails; ModelScope's first transfer sends 100,000 bytes and then holds on.
  const std::string content = testing::test_bytes(kSize, 3);
  hosts.put_file("M.gguf", content);
  use_catalog({{"m",
                {{.source_file_name = "M.gguf",
                  .hugging_face = hosts.hf_url("500", "M.gguf"),
                  .model_scope = hosts.ms_url("stall-after=100000*1", "M.gguf"),
                  .size = kSize,
                  .sha256 = testing::sha256_hex(content)}}}});

  HttpReply accepted = post("/v1/models/download", R"({"modelId":"m"})");
  EXPECT_EQ(accepted.status, 202);
  EXPECT_EQ(accepted.body, R"({"ok":true})");
  EXPECT_EQ(accepted.content_type, "application/json; charset=utf-8");

  // Also waiting for 100,000 bytes on disk makes the cancel arrive after the stalled transfer has
  // written its part; with an error_code, file_size gives -1 instead of throwing while the file is
  // missing.
  Json entry = poll_state([&](const Json& e) {
    std::error_code ec;
    return e.contains("progress") && e["progress"]["state"] == "downloading" && e["progress"]["source"] == "modelscope" &&
           std::filesystem::file_size(partial("m"), ec) == 100'000;
  });
  EXPECT_EQ(entry["downloading"], true);
  EXPECT_EQ(entry["installed"], false);
  EXPECT_EQ(entry["progress"]["fallbackReason"], "primary-failed");
  EXPECT_EQ(entry["progress"]["totalBytes"], kSize);

  // A second start while the first still runs is refused, not queued.
  HttpReply again = post("/v1/models/download", R"({"modelId":"m"})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, R"({"code":null,"error":"模型 m 已在下载"})");

  HttpReply cancelled = post("/v1/models/download/cancel", R"({"modelId":"m"})");
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.body, R"({"ok":true})");
  entry = poll_state([](const Json& e) { return e["downloading"] == false && e["progress"]["state"] == "cancelled"; });
  EXPECT_EQ(entry["progress"]["state"], "cancelled");
  EXPECT_EQ(entry["progress"]["message"], "模型下载已取消");
  EXPECT_EQ(entry["installed"], false);

  // Asked again, the host resumes the ModelScope partial file there, without Hugging Face.
  EXPECT_EQ(post("/v1/models/download", R"({"modelId":"m"})").status, 202);
  // The completed record carries no source or fallbackReason, as the exact comparison below shows.
  entry = poll_state([](const Json& e) { return e["installed"] == true && e["progress"]["state"] == "completed"; });
  EXPECT_EQ(entry["downloading"], false);
  EXPECT_EQ(entry["progress"], Json::parse(R"({"downloadedBytes":300000,"modelId":"m","state":"completed",)"
                                           R"("totalBytes":300000,"verifiedBytes":300000})"));
  EXPECT_EQ(Sandbox::read(installed("m")), content);

  // Five requests are expected in order: Hugging Face fails, ModelScope redirects to storage for
  // the first full transfer, and the resume sends "bytes=100000-" to both, storage answering 206.
  auto log = hosts.wait_for_requests(5);
  std::vector<std::string> briefs;
  for (const auto& request : log) briefs.push_back(request.brief());
  EXPECT_EQ(briefs, (std::vector<std::string>{"hf 500 -", "ms 302 -", "ms-storage 200 -", "ms 302 bytes=100000-",
                                              "ms-storage 206 bytes=100000-"}));

  // Cancelling a model that is not downloading, or that the catalog lacks, is no error.
  EXPECT_EQ(post("/v1/models/download/cancel", R"({"modelId":"m"})").body, R"({"ok":true})");
  EXPECT_EQ(post("/v1/models/download/cancel", R"({"modelId":"nope"})").body, R"({"ok":true})");
  HttpReply unknown = post("/v1/models/download", R"({"modelId":"nope"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, R"({"code":null,"error":"unknown model: nope"})");
}

TEST_F(BridgeDownloadTest, aLiteRuntimeRefusesBothRoutesTheCancelBeforeReadingItsBody) {
  // Swaps the recorded manifest for a lite one, so local inference is absent for the routes below.
  record_runtime(false);
  const std::string unavailable = R"({"code":"local_inference_unavailable","error":"精简版不包含本地模型服务。"})";
  HttpReply download = post("/v1/models/download", R"({"modelId":"m"})");
  EXPECT_EQ(download.status, 409);
  EXPECT_EQ(download.body, unavailable);
  // A body that is not JSON still gives 409, which shows the cancel route checks the edition
  // before parsing.
  HttpReply cancel = post("/v1/models/download/cancel", "not json");
  EXPECT_EQ(cancel.status, 409);
  EXPECT_EQ(cancel.body, unavailable);
  // The download route reads its body first.
  HttpReply malformed = post("/v1/models/download", "{}");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_THAT(malformed.body, ::testing::HasSubstr("modelId"));
}

}  // namespace
}  // namespace brenvo
