#pragma once
// A host for llama-server tests: the five state holders on a recording backend, a full-edition
// runtime whose llama-server is a program the test names, a test catalog of models and their
// installation in the Zelk home, all in a fresh directory.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/state.hpp"
#include "features/failsafe/failsafe.hpp"
#include "features/local_models/catalog.hpp"
#include "features/local_models/installation.hpp"
#include "features/local_models/llama.hpp"
#include "features/local_models/llama_lease.hpp"
#include "features/local_models/state.hpp"
#include "platform/runtime/state.hpp"
#include "platform/zelk/state.hpp"
#include "support/atomic_file.hpp"
#include "support/catalog_override.hpp"
#include "support/desktop_log.hpp"
#include "support/json.hpp"
#include "support/processes.hpp"
#include "support/recording_backend.hpp"
#include "support/sandbox.hpp"

namespace brenvo::testing {

namespace fs = std::filesystem;

inline std::string sha256_file_hex(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

// A catalog model with one main file, copied from `source` when installed.
struct TestModel {
  std::string id;
  std::string label;
  std::string alias;
  fs::path source;
};

// The runtime's relative path of its llama-server.
inline constexpr const char* kServerEntry = "tools/llama/llama-server";

// A full-edition runtime at `root` whose llama-server stands at `kServerEntry`.
inline RuntimeInfo full_runtime(const fs::path& root, std::string llama_version = "b0000") {
  RuntimeManifest manifest;
  manifest.schema_version = 2;
  manifest.runtime_id = "zelk-test-linux-x64-full";
  manifest.target = "linux-x64";
  manifest.runtime_edition = RuntimeEdition::Full;
  manifest.local_inference = LocalInferenceRuntime{std::move(llama_version), kServerEntry};
  manifest.versions = RuntimeVersions{"20.19.2", "10.34.10", "0.1.0", "0.1.0"};
  manifest.entries = RuntimeEntries{"bin/node", "zelk/zelk.mjs", "pnpm/bin/pnpm.cjs", "plugins/brenvo"};
  return RuntimeInfo{root, std::move(manifest)};
}

// A catalog of these models, each with its file's real size and SHA-256, and no hardware tiers.
inline std::string catalog_text(const std::vector<TestModel>& models) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& model : models) {
    std::uint64_t size = fs::file_size(model.source);
    list.push_back({{"id", model.id},
                    {"label", model.label},
                    {"description", "A model for tests."},
                    {"alias", model.alias},
                    {"files",
                     {{{"role", "model"},
                       {"fileName", "model.gguf"},
                       {"sourceFileName", model.id + ".gguf"},
                       {"sources",
                        {{"huggingFace", "http://127.0.0.1:1/hf/" + model.id},
                         {"modelScope", "http://127.0.0.1:1/ms/" + model.id}}},
                       {"size", size},
                       {"sha256", sha256_file_hex(model.source)}}}}});
  }
  json::OrderedJson document{{"schemaVersion", 2},
                             {"models", std::move(list)},
                             {"hardwareMatrix", {{"macos", json::OrderedJson::object()},
                                                 {"windows", json::OrderedJson::object()},
                                                 {"linux", json::OrderedJson::object()}}}};
  return json::dump_compact(document);
}

class LlamaTest : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    set_env("ZELK_HOME", (root() / "zelk").string());
    set_env("XDG_DATA_HOME", (root() / "data").string());
    // One thread per server: the test machine may have few cores. The host hands its own
    // environment on, so the server sees this.
    set_env("LLAMA_ARG_THREADS", "1");
    models_ = std::make_shared<LocalModelsState>(llama_timings());
    app().manage(std::make_shared<ZelkState>());
    app().manage(runtime_);
    app().manage(models_);
    app().manage(std::make_shared<ControlBridgeState>());
    app().manage(std::make_shared<FailsafeState>());
  }
  void TearDown() override {
    // Whatever the test left running ends with it.
    *models_->llama_child.lock() = std::nullopt;
    catalog_.reset();
    Sandbox::TearDown();
  }

  // The timings this fixture's host runs with; the designed ones unless a test shortens them.
  virtual LlamaTimings llama_timings() const { return {}; }

  const shell::AppHandle& app() const { return recording_.app; }
  const RecordingBackend& backend() const { return recording_.backend; }
  LocalModelsState& models() const { return *models_; }

  fs::path data_dir() const { return root() / "data" / "com.brenvo.app"; }
  fs::path lease_file() const { return data_dir() / "services" / "llama" / "process.json"; }
  fs::path log_file() const { return data_dir() / "logs" / "llama-server.log"; }
  fs::path runtime_root() const { return root() / "runtime"; }
  fs::path server_path() const { return runtime_root() / kServerEntry; }

  // Records a full-edition runtime whose llama-server is a copy of `program`.
  void install_runtime(const fs::path& program, std::string version = "b0000") {
    fs::create_directories(server_path().parent_path());
    fs::copy_file(program, server_path(), fs::copy_options::overwrite_existing);
    *runtime_->info.lock() = full_runtime(runtime_root(), std::move(version));
  }

  // Puts a catalog of these models in place of the built-in one.
  void use_catalog(const std::vector<TestModel>& models) {
    catalog_.reset();
    catalog_.emplace(catalog_text(models));
  }

  // Copies the model's file into its directory and writes its installation record.
  void install_model(const TestModel& model) {
    auto home = resolve_zelk_home();
    ASSERT_TRUE(home);
    auto definition = find_model(model.id);
    ASSERT_TRUE(definition) << definition.error().text();
    fs::create_directories(model_dir(*home, model.id));
    fs::copy_file(model.source, model_dir(*home, model.id) / "model.gguf", fs::copy_options::overwrite_existing);
    ASSERT_TRUE(write_installation(*home, *definition));
  }

  std::vector<std::string> llama_events() const { return backend().payloads("llama-status"); }

  // The pids of processes started from the runtime's llama-server.
  std::vector<std::string> servers_running() const {
    return processes_where([&](const fs::path& proc) {
      std::error_code ec;
      fs::path exe = fs::read_symlink(proc / "exe", ec);
      return !ec && exe.string().starts_with(runtime_root().string());
    });
  }

  std::optional<LlamaLease> lease_on_disk() const {
    auto text = read_regular_file(lease_file(), kRecordReadLimit);
    if (!text) return std::nullopt;
    auto lease = parse_llama_lease(*text);
    return lease ? std::optional<LlamaLease>(*lease) : std::nullopt;
  }

 private:
  RecordingApp recording_;
  std::shared_ptr<RuntimeState> runtime_ = std::make_shared<RuntimeState>();
  std::shared_ptr<LocalModelsState> models_;
  std::optional<ScopedModelCatalog> catalog_;
};

}  // namespace brenvo::testing
