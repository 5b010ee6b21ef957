#pragma once
// A host with its five state holders on a recording backend, in a fresh directory with its own
// data directory and Zelk home. The test can wait until every thread the host started (start-up,
// recovery, bridge request) has ended, because each of them holds a copy of the application
// handle: the shared core's use count then falls back to the test's own copies plus the bridge's
// accept loop.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/bridge/state.hpp"
#include "app/lifecycle.hpp"
#include "features/failsafe/failsafe.hpp"
#include "lib.hpp"
#include "platform/zelk/state.hpp"
#include "shell/log_lines.hpp"
#include "support/json.hpp"
#include "support/processes.hpp"
#include "support/recording_backend.hpp"
#include "support/sandbox.hpp"

namespace brenvo::testing {

namespace fs = std::filesystem;

// Records like RecordingBackend, and also:
// - the desktop log as it stood when each "failed" status left the host (a failure must be
//   logged before the status turns "failed");
// - a hook called on the emitting thread with every "zelk-status" payload;
// - a navigation that fails on request.
class HostBackend : public RecordingBackend {
 public:
  explicit HostBackend(fs::path xdg_data_home) : xdg_data_home_(std::move(xdg_data_home)) {}

  bool emit(std::string_view event, std::string payload_json) override {
    if (event == "zelk-status") {
      if (payload_json.find(R"("state":"failed")") != std::string::npos) {
        auto lines = desktop_log_lines(xdg_data_home_);
        std::lock_guard lock(mutex_);
        logs_at_failure_.push_back(std::move(lines));
      }
      if (on_status) on_status(payload_json);
    }
    return RecordingBackend::emit(event, std::move(payload_json));
  }
  std::expected<void, std::string> navigate(std::string_view window, std::string_view url) override {
    if (fail_navigation) return std::unexpected(std::string("the window is gone"));
    return RecordingBackend::navigate(window, url);
  }

  std::vector<std::vector<std::string>> logs_at_failure() const {
    std::lock_guard lock(mutex_);
    return logs_at_failure_;
  }

  // Set before the host runs; never changed while it does.
  std::function<void(const std::string&)> on_status;
  bool fail_navigation = false;

 private:
  fs::path xdg_data_home_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> logs_at_failure_;
};

class HostTest : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    set_env("XDG_DATA_HOME", (root() / "data").string());
    set_env("ZELK_HOME", (root() / "zelk").string());
    set_env("ZELK_STANDIN_MODE", std::nullopt);
    backend_ = std::make_unique<HostBackend>(root() / "data");
    core_->set_backend(backend_.get());
    register_state_holders(app_);
  }

  void TearDown() override {
    // What the exit does; then nothing of the host may still run when the directory goes.
    shutdown(app_);
    settle();
    EXPECT_EQ(processes_in(workspace()), std::vector<std::string>{});
    // Every "failed" the pages saw has no URL and exactly one of the two repair hints.
    for (const auto& status : statuses()) {
      if (status["state"] != "failed") continue;
      EXPECT_TRUE(status["url"].is_null()) << status;
      EXPECT_NE(status.contains("recovery"), status.contains("startupLog")) << status;
    }
    core_->set_backend(nullptr);
    Sandbox::TearDown();
  }

  // Waits until no start-up, recovery or bridge request thread runs: only the test's two copies
  // of the handle and the accept loop's (while a bridge is stored) are left. A hang guard only.
  void settle() {
    for (int i = 0; i < 24000; ++i) {
      bool bridge = app_.state<ControlBridgeState>().handle.lock()->has_value();
      if (core_.use_count() == (bridge ? 3 : 2)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "threads of the host still run";
  }

  // Copies of the handle held by threads other than the test's (the accept loop included).
  long host_handle_copies() const { return core_.use_count() - 2; }

  const shell::AppHandle& app() const { return app_; }
  HostBackend& backend() { return *backend_; }

  fs::path data_dir() const { return root() / "data" / "com.brenvo.app"; }
  fs::path workspace() const { return data_dir() / "launch-workspace"; }
  fs::path zelk_log() const { return data_dir() / "logs" / "zelk.log"; }
  fs::path profile_dir() const { return root() / "zelk" / "profiles" / "brenvo"; }

  std::vector<std::string> log() const { return desktop_log_lines(root() / "data"); }

  std::vector<json::Json> statuses() const {
    std::vector<json::Json> out;
    for (const auto& payload : backend_->payloads("zelk-status")) out.push_back(json::Json::parse(payload));
    return out;
  }
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& status : statuses()) out.push_back(status["state"].get<std::string>());
    return out;
  }
  ZelkStatus status() const { return zelk_status(app_.state<ZelkState>()); }
  FailsafeRecord failsafe() const { return *app_.state<FailsafeState>().record.lock(); }
  std::optional<ControlBridgeHandle> bridge() const { return *app_.state<ControlBridgeState>().handle.lock(); }

 private:
  std::shared_ptr<shell::AppCore> core_ = std::make_shared<shell::AppCore>();
  shell::AppHandle app_{core_};
  std::unique_ptr<HostBackend> backend_;
};

}  // namespace brenvo::testing
