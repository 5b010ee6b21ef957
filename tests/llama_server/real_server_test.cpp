// The llama-server this build made, on the tiny model this build wrote, started with the host's
// command line: it loads the model, guards its routes with the key from LLAMA_API_KEY, reports
// its context window and answers a completion; a broken model file ends it at once. And the
// model generator writes the same bytes again.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_client.hpp"
#include "os/process.hpp"
#include "runtime/test_archive.hpp"
#include "support/loopback_page.hpp"
#include "support/catalog_override.hpp"
#include "support/processes.hpp"
#include "support/sandbox.hpp"
#include "support/tiny_model.hpp"

namespace brenvo {
namespace {

namespace fs = std::filesystem;
using testing::http_call;
using testing::HttpReply;

constexpr const char* kApiKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Hang guards, not timing checks: a healthy server on the tiny model is ready long before.
constexpr int kReadinessPolls = 600;
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr auto kExitGuard = std::chrono::seconds(60);

std::string bearer(std::string_view key) { return "Authorization: Bearer " + std::string(key); }

class RealLlamaServer : public testing::Sandbox {
 protected:
  void TearDown() override {
    if (server_.valid()) {
      server_.kill();
      server_.wait();
    }
    Sandbox::TearDown();
  }

  // The host's command line, with the key in the environment; the machine has few cores, so
  // the server is told to use few threads.
  void start(const fs::path& model) {
    auto listener = testing::listen_on_loopback("reserve a port for llama-server");
    ::close(listener.fd);
    port_ = listener.port;
    std::vector<std::string> env = current_environment();
    set_environment_variable(env, "LLAMA_API_KEY", kApiKey);
    set_environment_variable(env, "LLAMA_ARG_THREADS", "2");
    auto child = testing::spawn_with_output_in(
        {testing::kBuiltLlamaServer, "-m", model.string(), "--alias", testing::kTinyModelAlias, "--host", "127.0.0.1",
         "--port", std::to_string(port_), "--parallel", "1", "--fit", "on"},
        env, log_path());
    ASSERT_TRUE(child) << child.error().text();
    server_ = std::move(*child);
  }

  fs::path log_path() const { return root() / "llama-server.log"; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  HttpReply get(const std::string& path, const std::vector<std::string>& headers = {}) {
    return http_call(base_url(), {.method = "GET", .path = path, .headers = headers});
  }

  // Polls GET /props with the key until it answers 200 (or the server ends); every answer on the
  // way must be "loading" (503) or no connection yet.
  HttpReply wait_until_ready() {
    HttpReply reply;
    for (int poll = 0; poll < kReadinessPolls; ++poll) {
      if (server_.try_wait()) break;
      // Asked first: a server still loading when asked with the key was loading then too, while
      // one asked after it may have finished meanwhile.
      HttpReply without_key = get("/props");
      reply = get("/props", {bearer(kApiKey)});
      if (reply.status == 200) return reply;
      if (reply.error.empty()) {
        loading_statuses_.insert(reply.status);
        // Still loading: the key is not checked yet, so none is needed for this answer.
        if (reply.status == 503 && without_key.error.empty()) {
          EXPECT_EQ(without_key.status, 503) << "503 while loading, also without a key";
        }
      }
      std::this_thread::sleep_for(kPollInterval);
    }
    ADD_FAILURE() << "llama-server never became ready:\n" << read(log_path());
    return reply;
  }

  Child server_;
  int port_ = 0;
  std::set<long> loading_statuses_;
};

TEST_F(RealLlamaServer, ServesTheTinyModelOnlyWithTheKeyAndStopsOnSigterm) {
  ASSERT_NO_FATAL_FAILURE(start(testing::kTinyModelPath));
  HttpReply ready = wait_until_ready();
  ASSERT_EQ(ready.status, 200) << ready.body;
  for (long status : loading_statuses_) EXPECT_EQ(status, 503) << "an answer before the model was loaded";

  // The context window the host reads: the model's training context, since no size was asked.
  auto props = nlohmann::json::parse(ready.body, nullptr, false);
  ASSERT_TRUE(props.is_object()) << ready.body;
  const auto n_ctx = props.value(nlohmann::json::json_pointer("/default_generation_settings/n_ctx"), nlohmann::json());
  ASSERT_TRUE(n_ctx.is_number_unsigned()) << ready.body;
  EXPECT_EQ(n_ctx.get<std::uint64_t>(), 512u);

  // Without the key, or with another, nothing is answered.
  const std::string wrong_key(64, 'f');
  for (const auto& headers : std::vector<std::vector<std::string>>{{}, {bearer(wrong_key)}, {bearer(kApiKey + 1)}}) {
    EXPECT_EQ(get("/props", headers).status, 401) << (headers.empty() ? "no key" : headers.front());
    EXPECT_EQ(http_call(base_url(), {.method = "POST", .path = "/completion", .headers = headers,
                                     .body = R"({"prompt":"hello","n_predict":4})"})
                  .status,
              401);
  }

  // A completion under the alias the host gave.
  HttpReply completion =
      http_call(base_url(), {.method = "POST",
                             .path = "/v1/completions",
                             .headers = {bearer(kApiKey), "Content-Type: application/json"},
                             .body = R"({"model":"tiny-llama","prompt":"Once upon a time","max_tokens":8,"temperature":0})"});
  ASSERT_EQ(completion.status, 200) << completion.body << completion.error;
  auto answer = nlohmann::json::parse(completion.body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << completion.body;
  EXPECT_EQ(answer.value("model", ""), "tiny-llama");
  ASSERT_TRUE(answer.contains("choices") && answer["choices"].is_array() && !answer["choices"].empty()) << completion.body;
  EXPECT_TRUE(answer["choices"][0]["text"].is_string()) << completion.body;
  const auto completion_tokens = answer.value(nlohmann::json::json_pointer("/usage/completion_tokens"), -1);
  EXPECT_GE(completion_tokens, 1) << completion.body;
  EXPECT_LE(completion_tokens, 8) << completion.body;

  // The key never shows in what the server writes.
  EXPECT_EQ(read(log_path()).find(kApiKey), std::string::npos);

  ASSERT_TRUE(server_.signal(SIGTERM));
  auto status = server_.wait_for(kExitGuard);
  ASSERT_TRUE(status) << "llama-server did not end on SIGTERM";
  EXPECT_TRUE(status->success() || status->signal == SIGTERM) << status->describe();
}

// What the real server does with a model file it cannot load: it ends at once with code 1.
TEST_F(RealLlamaServer, EndsWithCodeOneOnAModelFileItCannotLoad) {
  const std::string model = read(testing::kTinyModelPath);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases{
      {"empty", ""},
      {"truncated", model.substr(0, model.size() / 2)},
      {"not a model", std::string(4096, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = root() / (std::string(c.name) + ".gguf");
    write(path, c.bytes);
    ASSERT_NO_FATAL_FAILURE(start(path));
    auto status = server_.wait_for(kExitGuard);
    ASSERT_TRUE(status) << "llama-server kept running on a broken model";
    EXPECT_EQ(status->code, 1) << status->describe() << "\n" << read(log_path());
  }
  ASSERT_NO_FATAL_FAILURE(start(root() / "missing.gguf"));
  auto status = server_.wait_for(kExitGuard);
  ASSERT_TRUE(status) << "llama-server kept running without a model";
  EXPECT_EQ(status->code, 1) << status->describe();
}

class TinyModel : public testing::Sandbox {};

TEST_F(TinyModel, TheGeneratorWritesTheSameBytesAgain) {
  const std::string built = read(testing::kTinyModelPath);
  ASSERT_EQ(built.size(), testing::kTinyModelSize);
  EXPECT_EQ(testing::sha256_hex(std::as_bytes(std::span(built))), testing::kTinyModelSha256);

  std::vector<std::string> env = current_environment();
  set_environment_variable(env, "PYTHONPATH", testing::kTinyModelGgufPy);
  set_environment_variable(env, "PYTHONDONTWRITEBYTECODE", "1");
  const fs::path again = root() / "again.gguf";
  auto run = run_captured({.argv = {testing::kTinyModelPython, testing::kTinyModelGenerator, again.string()}, .env = env},
                          std::chrono::seconds(120));
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->status.success()) << run->err;
  EXPECT_TRUE(read(again) == built) << "the generator wrote other bytes than at build time";
  // It writes beside the target and renames: nothing else is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 1);
}

TEST_F(TinyModel, IsACatalogModelThatInstallsFromItsFile) {
  testing::ScopedModelCatalog catalog(testing::tiny_model_catalog());
  auto model = find_model(testing::kTinyModelId);
  ASSERT_TRUE(model) << model.error().text();
  EXPECT_EQ(model->alias, testing::kTinyModelAlias);
  ASSERT_EQ(model->files.size(), 1u);
  EXPECT_EQ(model->files[0].role, "model");
  EXPECT_EQ(model->files[0].size, testing::kTinyModelSize);
  EXPECT_EQ(model->files[0].sha256, testing::kTinyModelSha256);

  const fs::path home = root() / "zelk";
  EXPECT_FALSE(is_model_installed(home, *model));
  auto installed = testing::install_tiny_model(home);
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_TRUE(is_model_installed(home, *model));
  EXPECT_TRUE(read(model_dir(home, testing::kTinyModelId) / "model.gguf") == read(testing::kTinyModelPath));
}

}  // namespace
}  // namespace brenvo
