#pragma once
// The bridge tests' fixture: the bridge's state holders on a recording backend in a fresh
// directory, an accept loop run on a thread of the test's own (so the test can wait for its end),
// and the replies the tests expect.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/bridge/control_bridge.hpp"
#include "bridge/bridge_client.hpp"
#include "features/local_models/state.hpp"
#include "os/random.hpp"
#include "platform/runtime/state.hpp"
#include "support/json.hpp"
#include "support/recording_backend.hpp"
#include "support/sandbox.hpp"

namespace brenvo::testing {

using namespace std::chrono_literals;

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kUnauthorized = R"({"error":"unauthorized"})";
inline constexpr std::string_view kNotFound = R"({"error":"not found"})";
inline constexpr std::string_view kLocalInferenceUnavailable =
    R"({"code":"local_inference_unavailable","error":"精简版不包含本地模型服务。"})";
inline constexpr std::string_view kLiteState =
    R"({"hardware":{"platform":"unavailable"},"llama":{"state":"stopped"},"models":[],"runtime":{"edition":"lite"},)"
    R"("versions":{"brenvo":"v0.1.3","llamaCpp":null,"node":"24.19.0","pnpm":"11.22.0","zelk":"0.1.1-rc.2"}})";

inline std::string error_body(std::string_view text) {
  return json::dump_compact(json::Json{{"code", nullptr}, {"error", std::string(text)}});
}

inline std::string marketplace_block(std::string_view hub, std::string_view market) {
  return std::string("# Brenvo marketplace selection (managed)\n- id: hub\n  disabled: ") + std::string(hub) +
         "\n- id: zelk-market\n  disabled: " + std::string(market) + "\n# End Brenvo marketplace selection\n";
}

class BridgeTest : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    set_env("ZELK_HOME", (root() / "zelk").string());
    set_env("XDG_DATA_HOME", (root() / "data").string());
    app().manage(std::make_shared<RuntimeState>());
    app().manage(std::make_shared<LocalModelsState>());
    app().manage(std::make_shared<ControlBridgeState>());
  }
  void TearDown() override {
    stop_bridge();
    Sandbox::TearDown();
  }

  const shell::AppHandle& app() const { return recording_.app; }
  const RecordingBackend& backend() const { return recording_.backend; }

  void record_runtime(bool full) {
    RuntimeManifest manifest;
    manifest.schema_version = 2;
    manifest.runtime_id = "zelk-test";
    manifest.target = "linux-x64";
    manifest.runtime_edition = full ? RuntimeEdition::Full : RuntimeEdition::Lite;
    if (full) manifest.local_inference = LocalInferenceRuntime{"b6000", "llama/llama-server"};
    manifest.versions = RuntimeVersions{"24.19.0", "11.22.0", "0.1.1-rc.2", "0.1.0"};
    *app().state<RuntimeState>().info.lock() = RuntimeInfo{root() / "runtime", manifest};
  }

  // Runs the accept loop on a thread of the test's own, so the test can wait for its end.
  void start_bridge(ControlBridgeOptions options = {}) {
    auto opened = open_control_bridge();
    ASSERT_TRUE(opened) << opened.error().text();
    url_ = opened->url;
    token_ = make_secret();
    listener_ = opened->server.native_handle();
    loop_ = std::thread([handle = app(), server = std::move(opened->server), token = token_, stop = stop_, options]() mutable {
      serve_control_bridge(handle, std::move(server), token, stop, options);
    });
  }
  void stop_bridge() {
    stop_->store(true);
    if (loop_.joinable()) loop_.join();
  }

  std::string bearer() const { return "Authorization: Bearer " + token_; }
  HttpReply call(HttpCall request) const { return http_call(url_, request); }
  HttpReply get_state() const { return call({"GET", "/v1/state", {bearer()}}); }
  HttpReply post(std::string path, std::optional<std::string> body) const {
    return call({"POST", std::move(path), {bearer()}, std::move(body)});
  }
  // Asks until the bridge has a free request thread again (busy ones free up on their own).
  HttpReply get_state_when_not_busy() const {
    HttpReply reply;
    for (int attempt = 0; attempt < 1000; ++attempt) {
      reply = get_state();
      if (reply.status != 503) break;
      std::this_thread::sleep_for(10ms);
    }
    return reply;
  }
  int port() const { return port_of(url_); }

  // Sends the head of an authorised POST "/v1/marketplace" whose body of `body_length` bytes is
  // still to come, and waits until its request thread asks for the body: from then on the
  // request holds that thread, until the body comes or its deadline passes.
  void hold_a_request_thread(RawClient& client, std::size_t body_length) const {
    ASSERT_TRUE(client.send("POST /v1/marketplace HTTP/1.1\r\nHost: x\r\n" + bearer() +
                            "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body_length) + "\r\n\r\n"));
    ASSERT_EQ(client.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  }

  std::filesystem::path profile_patch() const { return root() / "zelk" / "profiles" / "brenvo" / "dirizi.patch.yml"; }

  RecordingApp recording_;
  std::string url_;
  std::string token_;
  int listener_ = -1;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread loop_;
};

}  // namespace brenvo::testing
