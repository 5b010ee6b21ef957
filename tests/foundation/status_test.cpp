/*
 * Checks how a status is turned into JSON, stored and sent as a "zelk-status" event through a
 * recording backend, and how the failsafe record, the poisoning lock and the app's state registry
 * behave. Each test builds its own state and app, so nothing carries over between them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "features/failsafe/failsafe.hpp"
#include "platform/zelk/state.hpp"
#include "support/recording_backend.hpp"

namespace brenvo {
namespace {

TEST(ZelkStatusJsonTest, OptionalFieldsAreNullOrLeftOut) {
  PluginLoadFailure failure{"market", "@zelk-fish/hub", "Error: boom"};
  // Each status below is built as state, message, url, load failure, then startup log. An empty
  // message or url still appears as null, while an empty failure or log leaves its key out.
  struct Case {
    ZelkStatus status;
    std::string json;
  };
  const Case cases[] = {
      {ZelkStatus::of("installing"), R"({"state":"installing","message":null,"url":null})"},
      {ZelkStatus{"ready", {}, "http://127.0.0.1:4000", {}, {}},
       R"({"state":"ready","message":null,"url":"http://127.0.0.1:4000"})"},
      {ZelkStatus{"failed", "boom", {}, failure, {}},
       R"({"state":"failed","message":"boom","url":null,"recovery":{"entryId":"market","packageName":"@zelk-fish/hub","reason":"Error: boom"}})"},
      {ZelkStatus{"failed", "boom", {}, {}, "log\n"},
       R"({"state":"failed","message":"boom","url":null,"startupLog":"log\n"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump_compact(to_json(c.status)), c.json);
}

// Storing does not depend on the emit: the status is kept even when the backend refuses it, and
// repeating the same status still emits a second time.
TEST(SetStatusTest, StoresThenEmitsEvenWhenUnchangedOrUnheard) {
  testing::RecordingApp rec;
  ZelkState state;
  EXPECT_EQ(zelk_status(state), ZelkStatus::of("preparing"));
  rec.backend.emit_succeeds = false;
  set_status(state, rec.app, ZelkStatus::of("starting"));
  set_status(state, rec.app, ZelkStatus::of("starting"));
  EXPECT_EQ(zelk_status(state), ZelkStatus::of("starting"));
  EXPECT_EQ(rec.backend.payloads("zelk-status").size(), 2u);
}

TEST(SetStatusTest, PagesEndOnTheStoredStatusWhenThreadsRace) {
  for (int round = 0; round < 50; ++round) {
    testing::RecordingApp rec;
    ZelkState state;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          // Each message is unique, for example thread 3 at step 7 gives "307", so the final event
          // shows which store came last.
          set_status(state, rec.app, ZelkStatus{"failed", std::to_string(t * 100 + i), {}, {}, {}});
        }
      });
    }
    for (auto& t : threads) t.join();
    auto events = rec.backend.payloads("zelk-status");
    // 8 threads each set 20 statuses, which gives 160 events. The last one sent must equal the one
    // left stored.
    ASSERT_EQ(events.size(), 160u);
    EXPECT_EQ(events.back(), json::dump_compact(to_json(zelk_status(state))));
  }
}

TEST(SetStatusTest, InstallingGoesThroughTheRegisteredHolder) {
  testing::RecordingApp rec;
  // The holder must be registered first. Looking up a missing holder is fatal, as the last test
  // shows.
  rec.app.manage(std::make_shared<ZelkState>());
  set_status_installing(rec.app);
  EXPECT_EQ(rec.backend.payloads("zelk-status"),
            std::vector<std::string>{R"({"state":"installing","message":null,"url":null})"});
}

TEST(FailsafeTest, ClearDropsPendingAndRecovering) {
  FailsafeState state;
  {
    auto r = state.record.lock();
    r->pending = PluginLoadFailure{"a", "b", "c"};
    r->recovering = true;
  }
  clear_failsafe(state);
  auto r = state.record.lock();
  EXPECT_FALSE(r->pending);
  EXPECT_FALSE(r->recovering);
}

TEST(PoisonMutexTest, AFatalConditionWhileHeldBreaksTheLockForEveryLaterUser) {
  PoisonMutex<int> lock{"download state", 0};
  std::thread([&] {
    run_worker_thread([&] {
      auto guard = lock.lock();
      fatal("boom");
    });
  }).join();
  // Two rounds show the lock stays broken after the first refusal instead of resetting.
  for (int i = 0; i < 2; ++i) {
    try {
      (void)lock.lock();
      FAIL() << "expected a fatal condition";
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), "download state poisoned");
    }
  }
}

TEST(StateRegistryTest, MissingAndDuplicateHoldersAreFatal) {
  shell::AppHandle app;
  EXPECT_THROW(app.state<ZelkState>(), FatalError);
  app.manage(std::make_shared<ZelkState>());
  EXPECT_THROW(app.manage(std::make_shared<ZelkState>()), FatalError);
  // The failed second registration leaves the first holder in place, still at "preparing".
  EXPECT_EQ(zelk_status(app.state<ZelkState>()).state, "preparing");
}

}  // namespace
}  // namespace brenvo
