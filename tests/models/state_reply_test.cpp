/*
 * Tests the control snapshot reply and the models snapshot, both built from the states managed on
 * the app. The recorded runtime manifest decides whether models appear at all. For each model, the
 * catalog and the files on disk decide installed, the stored progress map gives progress, and the
 * download registry gives downloading. The llama status and the legacy selection file add their
 * own members. The fixture registers the states in host order and points ZELK_HOME at the sandbox
 * home. Tests must record a runtime manifest before building a reply, or building fails.
 */
#include <gtest/gtest.h>

#include "app/bridge/state.hpp"
#include "app/bridge/state_reply.hpp"
#include "features/failsafe/failsafe.hpp"
#include "features/local_models/installation.hpp"
#include "features/local_models/progress.hpp"
#include "features/local_models/snapshot.hpp"
#include "features/local_models/state.hpp"
#include "platform/runtime/state.hpp"
#include "platform/zelk/state.hpp"
#include "support/catalog_override.hpp"
#include "support/recording_backend.hpp"
#include "support/sandbox.hpp"

namespace brenvo {
namespace {

namespace fs = std::filesystem;

// A lite runtime has no local inference, so replies list no models and report llamaCpp as null;
// the brenvo version appears in replies with a "v" prefix.
RuntimeManifest lite_manifest() {
  RuntimeManifest manifest;
  manifest.schema_version = 2;
  manifest.runtime_id = "zelk-0.1.1-rc.2-linux-x64-lite";
  manifest.target = "linux-x64";
  manifest.runtime_edition = RuntimeEdition::Lite;
  manifest.versions = RuntimeVersions{"24.19.0", "11.22.0", "0.1.1-rc.2", "0.1.3"};
  manifest.entries = RuntimeEntries{"bin/node", "zelk/zelk.mjs", "pnpm/bin/pnpm.cjs", "plugins/brenvo"};
  return manifest;
}

// Same versions as lite but the full edition; its local inference build "b6500" becomes
// versions.llamaCpp.
RuntimeManifest full_manifest() {
  RuntimeManifest manifest = lite_manifest();
  manifest.runtime_id = "zelk-0.1.1-rc.2-linux-x64-full";
  manifest.runtime_edition = RuntimeEdition::Full;
  manifest.local_inference = LocalInferenceRuntime{"b6500", "llama/llama-server"};
  return manifest;
}

// Three models: one installed, one being downloaded, one never touched. The matrix has tiers,
// which this host's assessment does not use.
constexpr const char* kTestCatalog = R"({
  "schemaVersion": 2,
  "models": [
    {"id": "m-installed", "label": "Installed", "description": "Done.", "alias": "inst",
     "files": [
       {"role": "model", "fileName": "model.gguf", "sourceFileName": "Inst.gguf",
        "sources": {"huggingFace": "http://127.0.0.1:1/hf/Inst.gguf", "modelScope": "http://127.0.0.1:1/ms/Inst.gguf"},
        "size": 12, "sha256": "1111111111111111111111111111111111111111111111111111111111111111"},
       {"role": "projector", "fileName": "mmproj.gguf", "sourceFileName": "Proj.gguf",
        "sources": {"huggingFace": "http://127.0.0.1:1/hf/Proj.gguf", "modelScope": "http://127.0.0.1:1/ms/Proj.gguf"},
        "size": 5, "sha256": "2222222222222222222222222222222222222222222222222222222222222222"}]},
    {"id": "m-partial", "label": "Partial", "description": "Half.", "alias": "part",
     "files": [
       {"role": "model", "fileName": "model.gguf", "sourceFileName": "Part.gguf",
        "sources": {"huggingFace": "http://127.0.0.1:1/hf/Part.gguf", "modelScope": "http://127.0.0.1:1/ms/Part.gguf"},
        "size": 20, "sha256": "3333333333333333333333333333333333333333333333333333333333333333"}]},
    {"id": "m-new", "label": "New", "description": "Never.", "alias": "new", "files": []}
  ],
  "hardwareMatrix": {
    "macos": {"metal": {"capacityMetric": "unifiedMemoryGiB", "tiers": [
      {"minCapacityGiB": 8, "recommendedModelId": "m-installed", "models": {"m-installed": {"contextWindow": 4096}}}]}},
    "windows": {},
    "linux": {"cuda": {"capacityMetric": "dedicatedVramGiB", "tiers": [
      {"minCapacityGiB": 8, "recommendedModelId": "m-partial", "models": {"m-partial": {"contextWindow": 4096}}}]}}
  }
})";

class StateReplyTest : public testing::Sandbox {
 protected:
  // ZELK_HOME is set before any state is managed, so every path the reply reads resolves inside
  // the sandbox.
  void SetUp() override {
    Sandbox::SetUp();
    set_env("ZELK_HOME", home().string());
    // Registered as the host does, in its order.
    rec.app.manage(std::make_shared<ZelkState>());
    rec.app.manage(runtime);
    rec.app.manage(models);
    rec.app.manage(std::make_shared<ControlBridgeState>());
    rec.app.manage(std::make_shared<FailsafeState>());
  }

  fs::path home() const { return root() / "zelk"; }
  // Until this runs, the runtime info is empty and build_control_snapshot fails.
  void record_runtime(RuntimeManifest manifest) {
    *runtime->info.lock() = RuntimeInfo{root() / "runtime" / manifest.runtime_id, std::move(manifest)};
  }
  // EXPECT rather than ASSERT: a failed build yields an empty string, so the caller's comparison
  // also fails and shows the error text.
  std::string reply_text() {
    auto reply = build_control_snapshot(rec.app);
    EXPECT_TRUE(reply) << reply.error().text();
    return reply ? json::dump_compact(*reply) : std::string();
  }

  testing::RecordingApp rec;
  std::shared_ptr<RuntimeState> runtime = std::make_shared<RuntimeState>();
  std::shared_ptr<LocalModelsState> models = std::make_shared<LocalModelsState>();
};

TEST_F(StateReplyTest, NoRuntimeRecordedYetIsAnError) {
  auto reply = build_control_snapshot(rec.app);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().is<DesktopError::Message>());
  // The missing runtime is reported as a plain message error with this fixed text.
  EXPECT_EQ(reply.error().text(), "Brenvo runtime is unavailable");
}

TEST_F(StateReplyTest, TheLiteRuntimeAnswersWithoutModels) {
  record_runtime(lite_manifest());
  // Installed-looking files change nothing on a runtime without local inference.
  write(model_dir(home(), "qwen3.5-2b-q4-k-m") / "installation.json", "{}");
  EXPECT_EQ(reply_text(),
            R"({"hardware":{"platform":"unavailable"},"llama":{"state":"stopped"},"models":[],)"
            R"("runtime":{"edition":"lite"},)"
            R"("versions":{"brenvo":"v0.1.3","llamaCpp":null,"node":"24.19.0","pnpm":"11.22.0","zelk":"0.1.1-rc.2"}})");
  // Building the reply emits no events.
  EXPECT_TRUE(rec.backend.events().empty());
}

TEST_F(StateReplyTest, ALegacySelectionStandsBetweenHardwareAndLlama) {
  record_runtime(lite_manifest());
  write(models_dir(home()) / "brenvo-selection.json", R"({"schemaVersion":1,"modelId":"m"})");
  // Compact output sorts members by key, which is why legacySelectedModelId lands between hardware
  // and llama.
  EXPECT_EQ(reply_text(),
            R"({"hardware":{"platform":"unavailable"},"legacySelectedModelId":"m","llama":{"state":"stopped"},)"
            R"("models":[],"runtime":{"edition":"lite"},)"
            R"("versions":{"brenvo":"v0.1.3","llamaCpp":null,"node":"24.19.0","pnpm":"11.22.0","zelk":"0.1.1-rc.2"}})");
}

TEST_F(StateReplyTest, TheFullRuntimeReportsEveryCatalogModel) {
  testing::ScopedModelCatalog catalog(kTestCatalog);
  record_runtime(full_manifest());

  // m-installed: both files of their catalog sizes and a matching record; its download finished.
  auto installed = find_model("m-installed");
  ASSERT_TRUE(installed);
  write(model_dir(home(), "m-installed") / "model.gguf", std::string(12, 'x'));
  write(model_dir(home(), "m-installed") / "mmproj.gguf", std::string(5, 'y'));
  // Both files have their catalog sizes, 12 and 5, before the record is written, so the model
  // reports installed with a totalSize of 17.
  ASSERT_TRUE(write_installation(home(), *installed));
  DownloadProgress completed{"m-installed", "completed", {}, 17, 17, 17, {}, {}, {}};
  publish_progress(rec.app, completed);

  // m-partial: a running download with a partial file, and a short file where the model goes.
  write(model_download_dir(home(), "m-partial") / "model.gguf.part", std::string(8, 'z'));
  // An 8-byte file where 20 bytes are expected, so m-partial is not installed even though a file
  // exists.
  write(model_dir(home(), "m-partial") / "model.gguf", std::string(8, 'z'));
  // An entry in the downloads registry is what makes the reply report downloading as true.
  models->downloads.lock()->emplace("m-partial", std::stop_source());
  publish_progress(rec.app, DownloadProgress{"m-partial", "downloading", "model", 8, 0, 20, "modelscope",
                                             "slow-primary", {}});

  *models->current_status.lock() =
      LlamaStatus{"ready", "m-installed", "inst", "Installed", "http://127.0.0.1:4100", 8192, {}};
  write(models_dir(home()) / "brenvo-selection.json", R"({"schemaVersion":1,"modelId":"m-installed"})");

  const std::string expected =
      R"({"hardware":{"platform":"linux"},"legacySelectedModelId":"m-installed",)"
      R"("llama":{"contextWindow":8192,"endpoint":"http://127.0.0.1:4100","modelAlias":"inst","modelId":"m-installed",)"
      R"("modelLabel":"Installed","state":"ready"},)"
      R"("models":[)"
      R"({"alias":"inst","description":"Done.","downloading":false,"files":[)"
      R"({"fileName":"model.gguf","role":"model","sha256":"1111111111111111111111111111111111111111111111111111111111111111",)"
      R"("size":12,"sourceFileName":"Inst.gguf","sources":{"huggingFace":"http://127.0.0.1:1/hf/Inst.gguf",)"
      R"("modelScope":"http://127.0.0.1:1/ms/Inst.gguf"}},)"
      R"({"fileName":"mmproj.gguf","role":"projector","sha256":"2222222222222222222222222222222222222222222222222222222222222222",)"
      R"("size":5,"sourceFileName":"Proj.gguf","sources":{"huggingFace":"http://127.0.0.1:1/hf/Proj.gguf",)"
      R"("modelScope":"http://127.0.0.1:1/ms/Proj.gguf"}}],)"
      R"("hardwareStatus":"unknown","id":"m-installed","installed":true,"label":"Installed",)"
      R"("progress":{"downloadedBytes":17,"modelId":"m-installed","state":"completed","totalBytes":17,"verifiedBytes":17},)"
      R"("totalSize":17},)"
      R"({"alias":"part","description":"Half.","downloading":true,"files":[)"
      R"({"fileName":"model.gguf","role":"model","sha256":"3333333333333333333333333333333333333333333333333333333333333333",)"
      R"("size":20,"sourceFileName":"Part.gguf","sources":{"huggingFace":"http://127.0.0.1:1/hf/Part.gguf",)"
      R"("modelScope":"http://127.0.0.1:1/ms/Part.gguf"}}],)"
      R"("hardwareStatus":"unknown","id":"m-partial","installed":false,"label":"Partial",)"
      R"("progress":{"downloadedBytes":8,"fallbackReason":"slow-primary","fileRole":"model","modelId":"m-partial",)"
      R"("source":"modelscope","state":"downloading","totalBytes":20,"verifiedBytes":0},)"
      R"("totalSize":20},)"
      R"({"alias":"new","description":"Never.","downloading":false,"files":[],"hardwareStatus":"unknown",)"
      R"("id":"m-new","installed":false,"label":"New","totalSize":0}],)"
      R"("runtime":{"edition":"full"},)"
      R"("versions":{"brenvo":"v0.1.3","llamaCpp":"b6500","node":"24.19.0","pnpm":"11.22.0","zelk":"0.1.1-rc.2"}})";
  // Models follow catalog order; m-new has no files, so its totalSize is 0 and it has no progress
  // member; hardwareStatus is unknown for all three.
  EXPECT_EQ(reply_text(), expected);

  // The download ends: the registry entry goes, the last record stays and is still reported.
  models->downloads.lock()->erase("m-partial");
  auto reply = build_control_snapshot(rec.app);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["models"][1]["downloading"], false);
  EXPECT_EQ((*reply)["models"][1]["progress"]["state"], "downloading");
}

TEST_F(StateReplyTest, AFullRuntimeWithABrokenCatalogAnswersWithTheCatalogError) {
  // A schema the catalog reader does not accept makes the whole reply fail with the catalog's own
  // error text.
  testing::ScopedModelCatalog catalog(R"({"schemaVersion":3,"models":[],"hardwareMatrix":{"macos":{},"windows":{},"linux":{}}})");
  record_runtime(full_manifest());
  auto reply = build_control_snapshot(rec.app);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "unsupported model catalog schema 3");
}

TEST_F(StateReplyTest, TheBuiltInCatalogOnAFullRuntimeListsItsFourModels) {
  record_runtime(full_manifest());
  auto reply = build_control_snapshot(rec.app);
  ASSERT_TRUE(reply) << reply.error().text();
  // The built-in catalog has four models, the last with a totalSize of 16464440224.
  ASSERT_EQ((*reply)["models"].size(), 4u);
  EXPECT_EQ((*reply)["models"][3]["id"], "qwen3.8-27b-ud-q4-k-m");
  EXPECT_EQ((*reply)["models"][3]["totalSize"], 16464440224u);
  for (const auto& model : (*reply)["models"]) {
    EXPECT_EQ(model["installed"], false);
    EXPECT_FALSE(model.contains("progress"));
    EXPECT_FALSE(model.contains("minimumCapacityGiB"));
  }
  // With no selection file, the member is left out rather than set to null.
  EXPECT_FALSE(reply->contains("legacySelectedModelId"));
}

TEST_F(StateReplyTest, TheModelsSnapshotIsGatedOnLocalInference) {
  // With no runtime recorded, the error is the LocalInferenceUnavailable variant.
  auto before = models_snapshot(rec.app);
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().is<DesktopError::LocalInferenceUnavailable>());
  record_runtime(lite_manifest());
  auto lite = models_snapshot(rec.app);
  ASSERT_FALSE(lite);
  // The lite runtime fails with a fixed user-facing message.
  EXPECT_EQ(lite.error().text(), "精简版不包含本地模型服务。");
  record_runtime(full_manifest());
  auto full = models_snapshot(rec.app);
  ASSERT_TRUE(full) << full.error().text();
  // On a full runtime the hardware carries only the platform; the other members are empty.
  EXPECT_EQ(full->hardware, (HardwareRecommendation{"linux", {}, {}, {}, {}}));
}

TEST(HardwareVerdictTest, AnAssessmentDecidesEachModelsStatus) {
  HardwareAssessment assessment;
  assessment.recommendation = {"linux", "cuda", CapacityMetric::DedicatedVramGiB, 12, "m-rec"};
  assessment.recommended_model = "m-rec";
  assessment.tier_models = {{"m-rec", {4096}}, {"m-ok", {2048}}};
  assessment.minimum_capacities = {{"m-big", 24}, {"m-rec", 8}};
  struct Case {
    bool capacity_known;
    const char* id;
    const char* status;
    std::optional<std::uint64_t> minimum;
  };
  // With capacity known: the recommended id is recommended, another tier model is available, and
  // any other id is discouraged, since "m-REC" does not match "m-rec". With capacity unknown,
  // every model is unknown. The minimum comes from minimum_capacities either way.
  const Case cases[] = {
      {true, "m-rec", "recommended", 8},  {true, "m-ok", "available", std::nullopt},
      {true, "m-big", "discouraged", 24}, {true, "m-REC", "discouraged", std::nullopt},
      {false, "m-rec", "unknown", 8},     {false, "m-big", "unknown", 24},
  };
  // A home that does not exist, so only the assessment varies between cases.
  const fs::path nowhere = "/nonexistent-zelk-home";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    assessment.capacity_known = c.capacity_known;
    ModelStatus status = model_status(nowhere, {}, {}, assessment, ModelDefinition{c.id, "L", "D", "a", {}});
    EXPECT_EQ(hardware_status_text(status.hardware_status), c.status);
    EXPECT_EQ(status.minimum_capacity_gib, c.minimum);
    json::Json tree = to_tree_json(status);
    EXPECT_EQ(tree["hardwareStatus"], c.status);
    // minimumCapacityGiB appears in the tree form only when a minimum is known.
    EXPECT_EQ(tree.contains("minimumCapacityGiB"), c.minimum.has_value());
  }
  EXPECT_EQ(json::dump_compact(to_tree_json(assessment.recommendation)),
            R"({"backend":"cuda","capacityGiB":12,"capacityMetric":"dedicatedVramGiB","platform":"linux","recommendedModelId":"m-rec"})");
  // Unavailable hardware serializes to the platform member alone.
  EXPECT_EQ(json::dump_compact(to_tree_json(unavailable_hardware())), R"({"platform":"unavailable"})");
}

}  // namespace
}  // namespace brenvo
