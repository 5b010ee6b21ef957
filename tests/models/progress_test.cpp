/*
 * Tests how download progress is published. Each record is stored per model id in a lock-protected
 * map and then emitted as a "model-download-progress" event once the lock is released.
 * finish_download writes a final record derived from the last stored one, and progress and llama
 * status records have event and tree JSON forms. A probing backend checks, at every progress emit,
 * whether the lock is free and copies the map. From these snapshots the tests show that the store
 * comes before the emit and that the emit happens outside the lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "features/local_models/progress.hpp"
#include "features/local_models/state.hpp"
#include "support/recording_backend.hpp"

namespace brenvo {
namespace {

// Fixes the total at 1000 and leaves every optional member empty, so payloads show which members
// are omitted.
DownloadProgress record(std::string model_id, std::string state, std::uint64_t downloaded = 0) {
  DownloadProgress p;
  p.model_id = std::move(model_id);
  p.state = std::move(state);
  p.downloaded_bytes = downloaded;
  p.total_bytes = 1000;
  return p;
}

// Every file carries one of the given sizes, so finish_download's recomputed total is their sum:
// {1000, 500} gives 1500.
ModelDefinition model_of_sizes(std::string id, std::vector<std::uint64_t> sizes) {
  ModelDefinition model{std::move(id), "L", "D", "a", {}};
  for (auto size : sizes) model.files.push_back(ModelFile{"model", "f", "F", {"h", "m"}, size, "0"});
  return model;
}

// Records, at the moment of every emit, whether the progress lock was free and what it held.
class ProbingBackend : public testing::RecordingBackend {
 public:
  bool emit(std::string_view event, std::string payload_json) override {
    // Only progress events are probed, and only while state is set; a null state turns probing
    // off.
    if (state != nullptr && event == "model-download-progress") {
      // Asked from another thread: the emitting thread may hold the lock itself.
      std::thread([&] {
        // try_lock returns an empty optional instead of waiting, so a lock still held by the
        // emitting thread is recorded as false rather than deadlocking. The join makes the probe
        // finish before the event is recorded.
        auto guard = state->download_progress.try_lock();
        lock_was_free.push_back(guard.has_value());
        // The map is copied only when the lock was taken, so stored_at_emit can have fewer entries
        // than lock_was_free.
        if (guard) stored_at_emit.push_back(**guard);
      }).join();
    }
    return RecordingBackend::emit(event, std::move(payload_json));
  }

  LocalModelsState* state = nullptr;
  std::vector<bool> lock_was_free;
  std::vector<std::unordered_map<std::string, DownloadProgress>> stored_at_emit;
};

class ProgressTest : public ::testing::Test {
 protected:
  // The backend is attached before the models state is managed and linked for probing; the
  // destructor detaches it before the members are destroyed.
  ProgressTest() {
    app.core().set_backend(&backend);
    app.manage(models);
    backend.state = models.get();
  }
  ~ProgressTest() override { app.core().set_backend(nullptr); }

  // Returns a copy taken under the lock, so assertions never hold it.
  std::unordered_map<std::string, DownloadProgress> stored() { return *models->download_progress.lock(); }

  ProbingBackend backend;
  shell::AppHandle app;
  std::shared_ptr<LocalModelsState> models = std::make_shared<LocalModelsState>();
};

// The guard must be dereferenced twice to reach the value; while it lives, another thread's
// try_lock fails, and after the scope ends the lock can be taken again.
TEST(PoisonMutexTryLockTest, GivesTheLockOnlyWhenNobodyHoldsIt) {
  PoisonMutex<int> lock{"download progress state", 7};
  {
    auto guard = lock.try_lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ(**guard, 7);
    bool taken_elsewhere = true;
    std::thread([&] { taken_elsewhere = lock.try_lock().has_value(); }).join();
    EXPECT_FALSE(taken_elsewhere);
  }
  EXPECT_TRUE(lock.try_lock());
}

TEST_F(ProgressTest, EachRecordIsStoredThenEmittedAfterTheLockIsReleased) {
  publish_progress(app, record("m-a", "queued"));
  publish_progress(app, record("m-b", "queued"));
  publish_progress(app, record("m-a", "downloading", 300));

  // All three emits found the lock free, so no publish emits while still holding it.
  EXPECT_EQ(backend.lock_was_free, (std::vector<bool>{true, true, true}));
  ASSERT_EQ(backend.stored_at_emit.size(), 3u);
  // Each emit already sees its own record in the map.
  EXPECT_EQ(backend.stored_at_emit[0].at("m-a").state, "queued");
  EXPECT_EQ(backend.stored_at_emit[1].at("m-b").state, "queued");
  EXPECT_EQ(backend.stored_at_emit[2].at("m-a").downloaded_bytes, 300u);

  // Event payloads keep a fixed member order and omit optional members that are unset.
  EXPECT_EQ(backend.payloads("model-download-progress"),
            (std::vector<std::string>{
                R"({"modelId":"m-a","state":"queued","downloadedBytes":0,"verifiedBytes":0,"totalBytes":1000})",
                R"({"modelId":"m-b","state":"queued","downloadedBytes":0,"verifiedBytes":0,"totalBytes":1000})",
                R"({"modelId":"m-a","state":"downloading","downloadedBytes":300,"verifiedBytes":0,"totalBytes":1000})",
            }));
  auto map = stored();
  // Two ids were published, so the map has two entries, and m-a holds only its latest record.
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("m-a"), record("m-a", "downloading", 300));
}

TEST_F(ProgressTest, ANewRecordReplacesATerminalOneAndAFailedEmitStillStores) {
  publish_progress(app, record("m", "completed", 1000));
  // With the backend refusing emits, the record is still stored and the attempted payload is still
  // recorded, so storage does not depend on delivery.
  backend.emit_succeeds = false;
  publish_progress(app, record("m", "queued"));
  EXPECT_EQ(stored().at("m").state, "queued");
  EXPECT_EQ(backend.payloads("model-download-progress").size(), 2u);
}

TEST_F(ProgressTest, FinishingCarriesTheLastRecordOverAndRecomputesTheTotal) {
  DownloadProgress verifying = record("m", "verifying", 1500);
  verifying.file_role = "model";
  verifying.verified_bytes = 700;
  // The total is recomputed from the catalog sizes, 1000 + 500 = 1500, replacing this value.
  verifying.total_bytes = 1;  // stale: the catalog decides
  verifying.source = "modelscope";
  verifying.fallback_reason = "slow-primary";
  publish_progress(app, verifying);

  // The last stored record is copied and only state, message and total change; fileRole, byte
  // counts, source and fallbackReason carry over.
  finish_download(app, model_of_sizes("m", {1000, 500}), "cancelled", "模型校验已取消");
  DownloadProgress expected = verifying;
  expected.state = "cancelled";
  expected.total_bytes = 1500;
  expected.message = "模型校验已取消";
  EXPECT_EQ(stored().at("m"), expected);
  EXPECT_EQ(backend.payloads("model-download-progress").back(),
            R"({"modelId":"m","state":"cancelled","fileRole":"model","downloadedBytes":1500,"verifiedBytes":700,)"
            R"("totalBytes":1500,"source":"modelscope","fallbackReason":"slow-primary","message":"模型校验已取消"})");
  // One publish and one finish make two emits, and both found the lock free.
  EXPECT_EQ(backend.lock_was_free, (std::vector<bool>{true, true}));
}

TEST_F(ProgressTest, FinishingWithoutAnEarlierRecordStartsFromNothing) {
  // With nothing stored, byte counts start at 0, optional members stay absent and the total is the
  // single catalog size.
  finish_download(app, model_of_sizes("m", {16464440224}), "failed", "boom");
  EXPECT_EQ(backend.payloads("model-download-progress"),
            (std::vector<std::string>{R"({"modelId":"m","state":"failed","downloadedBytes":0,"verifiedBytes":0,)"
                                      R"("totalBytes":16464440224,"message":"boom"})"}));
}

TEST_F(ProgressTest, ModelsPublishedFromManyThreadsKeepTheirOwnLastRecord) {
  // Six threads each publish i = 0..200 for their own id; each thread's order holds, so every id
  // ends at 200 and all 6 * 201 emits are recorded.
  backend.state = nullptr;  // no probing: plain concurrent publishing
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t i = 0; i <= 200; ++i) publish_progress(app, record("m" + std::to_string(t), "downloading", i));
    });
  }
  for (auto& thread : threads) thread.join();
  auto map = stored();
  ASSERT_EQ(map.size(), 6u);
  for (const auto& [id, last] : map) EXPECT_EQ(last.downloaded_bytes, 200u) << id;
  EXPECT_EQ(backend.payloads("model-download-progress").size(), 6u * 201u);
}

// The event form keeps a fixed member order and the tree form lists members sorted by key; unset
// optional members are left out of both, and a default LlamaStatus has only state "stopped".
TEST(StatusRecordsTest, EventAndTreeFormsLeaveAbsentMembersOut) {
  DownloadProgress queued = record("m", "queued");
  queued.source = "hugging-face";
  EXPECT_EQ(json::dump_compact(to_event_json(queued)),
            R"({"modelId":"m","state":"queued","downloadedBytes":0,"verifiedBytes":0,"totalBytes":1000,"source":"hugging-face"})");
  EXPECT_EQ(json::dump_compact(to_tree_json(queued)),
            R"({"downloadedBytes":0,"modelId":"m","source":"hugging-face","state":"queued","totalBytes":1000,"verifiedBytes":0})");

  LlamaStatus stopped;
  EXPECT_EQ(json::dump_compact(to_event_json(stopped)), R"({"state":"stopped"})");
  EXPECT_EQ(json::dump_compact(to_tree_json(stopped)), R"({"state":"stopped"})");

  LlamaStatus full{"failed", "m", "m-alias", "M", "http://127.0.0.1:9", 4096, "x"};
  EXPECT_EQ(json::dump_compact(to_event_json(full)),
            R"({"state":"failed","modelId":"m","modelAlias":"m-alias","modelLabel":"M","endpoint":"http://127.0.0.1:9","contextWindow":4096,"message":"x"})");
  EXPECT_EQ(json::dump_compact(to_tree_json(full)),
            R"({"contextWindow":4096,"endpoint":"http://127.0.0.1:9","message":"x","modelAlias":"m-alias","modelId":"m","modelLabel":"M","state":"failed"})");
}

}  // namespace
}  // namespace brenvo
