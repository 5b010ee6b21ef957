// The shell's backend is never called once it is detached: detaching waits for the calls that
// other threads have under way, and an application can be freed while a thread of the host
// (a start-up) still emits, navigates and asks for the exit. Also built under ThreadSanitizer.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/headless/headless_shell.hpp"
#include "support/processes.hpp"
#include "support/recording_backend.hpp"

namespace brenvo {
namespace {

using namespace std::chrono_literals;

// A backend whose calls stop inside until the test opens the gate, and which notes whether the
// thread that detaches it had already returned by then.
class GateBackend : public shell::Backend {
 public:
  bool emit(std::string_view, std::string) override {
    pass();
    return true;
  }
  std::expected<void, std::string> navigate(std::string_view, std::string_view) override {
    pass();
    return {};
  }
  std::expected<void, std::string> revoke_origin(std::string_view) override {
    pass();
    return {};
  }
  bool has_window(std::string_view) override {
    pass();
    return true;
  }
  void request_exit(int) override { pass(); }

  void wait_until_inside() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return inside_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool detached_while_inside() {
    std::lock_guard lock(mutex_);
    return detached_while_inside_;
  }

  std::atomic<bool> detached{false};

 private:
  void pass() {
    std::unique_lock lock(mutex_);
    inside_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    detached_while_inside_ = detached.load();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool inside_ = false;
  bool open_ = false;
  bool detached_while_inside_ = false;
};

TEST(BackendLifetimeTest, DetachingWaitsUntilTheCallsOfOtherThreadsHaveLeftTheBackend) {
  struct Case {
    const char* name;
    std::function<void(const shell::AppHandle&)> call;
  };
  const Case cases[] = {
      {"emit", [](const shell::AppHandle& app) { (void)app.emit("zelk-status", "{}"); }},
      {"navigate", [](const shell::AppHandle& app) { (void)app.navigate("main", "http://127.0.0.1:9/"); }},
      {"has_window", [](const shell::AppHandle& app) { (void)app.has_window("main"); }},
      {"request_exit", [](const shell::AppHandle& app) { app.request_exit(0); }},
  };
  for (const auto& c : cases) {
    shell::AppHandle app;
    GateBackend backend;
    app.core().set_backend(&backend);
    std::thread caller([&] { c.call(app); });
    backend.wait_until_inside();

    std::atomic<pid_t> detacher_id{0};
    std::thread detacher([&] {
      detacher_id.store(::gettid());
      app.core().set_backend(nullptr);
      backend.detached.store(true);
    });
    // Until the detacher has returned, or waits: asleep many times in a row.
    int asleep = 0;
    for (int i = 0; i < 24000 && !backend.detached.load() && asleep < 20; ++i) {  // a hang guard
      pid_t id = detacher_id.load();
      asleep = id != 0 && testing::thread_state(id) == 'S' ? asleep + 1 : 0;
      std::this_thread::sleep_for(5ms);
    }
    backend.open();
    caller.join();
    detacher.join();
    EXPECT_FALSE(backend.detached_while_inside()) << c.name << ": detached while its call was still inside";
  }
}

// A backend that detaches itself from inside its own call (as an exit run by a call could).
class SelfDetachingBackend : public testing::RecordingBackend {
 public:
  explicit SelfDetachingBackend(shell::AppCore& core) : core_(core) {}
  bool emit(std::string_view event, std::string payload_json) override {
    core_.set_backend(nullptr);
    return RecordingBackend::emit(event, std::move(payload_json));
  }

 private:
  shell::AppCore& core_;
};

TEST(BackendLifetimeTest, ACallThatDetachesItsOwnBackendDoesNotWaitForItself) {
  shell::AppHandle app;
  SelfDetachingBackend backend(app.core());
  app.core().set_backend(&backend);
  EXPECT_TRUE(app.emit("zelk-status", "{}"));
  EXPECT_EQ(backend.events().size(), 1u);
  // Detached: nothing reaches it any more.
  EXPECT_FALSE(app.emit("zelk-status", "{}"));
  EXPECT_EQ(backend.events().size(), 1u);
}

// The headless application ends and is freed while a thread standing for a start-up keeps
// emitting, asking for the window and navigating it; after the free it goes on for a while.
// Nothing may reach the freed shell (ThreadSanitizer reports any access to it), and neither the
// end nor the free waits for the loop that no longer runs.
TEST(BackendLifetimeTest, AnApplicationFreedWhileAStartupThreadCallsItIsNotReachedAnyMore) {
  for (int round = 0; round < 20; ++round) {
    shell::Builder builder;
    const shell::AppHandle app = builder.handle();
    shell::ShellContext context;
    context.windows.push_back(shell::WindowConfig{});
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built) << built.error();
    std::unique_ptr<shell::Application> application = std::move(*built);
    std::thread main_thread([&] { application->run({}); });
    std::shared_ptr<shell::headless::HeadlessApp> host = shell::headless::wait_for_app(60s);
    ASSERT_TRUE(host);

    std::atomic<bool> stop{false};
    std::atomic<unsigned> rounds{0};
    std::thread startup([app, &stop, &rounds] {
      while (!stop.load()) {
        (void)app.emit("zelk-status", R"({"state":"starting","message":null,"url":null})");
        (void)app.has_window("main");
        (void)app.navigate("main", "http://127.0.0.1:9/");
        rounds.fetch_add(1);
      }
    });
    auto wait_for_rounds = [&](unsigned more) {
      unsigned until = rounds.load() + more;
      for (int i = 0; i < 24000 && rounds.load() < until; ++i) std::this_thread::sleep_for(1ms);  // a hang guard
    };
    wait_for_rounds(round % 4);
    app.request_exit(0);
    main_thread.join();
    host.reset();
    application.reset();  // the last owner of the shell: freed here
    wait_for_rounds(50);
    stop.store(true);
    startup.join();
    EXPECT_FALSE(app.emit("zelk-status", "{}"));
    EXPECT_FALSE(app.navigate("main", "http://127.0.0.1:9/"));
  }
}

}  // namespace
}  // namespace brenvo
