#pragma once
// The one state holder of the local-model feature.

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <variant>

#include "features/local_models/status_records.hpp"
#include "os/file_lock.hpp"
#include "os/process.hpp"
#include "platform/runtime/state.hpp"
#include "shell/app.hpp"
#include "support/error.hpp"
#include "support/fatal.hpp"

namespace brenvo {

// How long llama-server's start waits for things. The defaults are the designed values; tests
// shorten them, the host never does.
struct LlamaTimings {
  // Another host's hold on "owner.lock" is retried this long before the start gives up.
  std::chrono::milliseconds ownership_wait{5000};
  // The readiness probes: one at once, then one per interval until the budget is spent.
  std::chrono::milliseconds readiness_budget{60000};
  std::chrono::milliseconds readiness_interval{50};
  std::chrono::milliseconds probe_timeout{1000};
  // The clock the budget is kept on; empty: the monotonic clock. Tests pause the host in it.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// This host's llama-server while it is in the slot, with what its status names should it end by
// itself.
struct LlamaChild {
  Child process;
  // Tells this start from every other: a watch of an earlier server never acts on a later one.
  std::uint64_t start_id = 0;
  std::string model_id;
  std::string model_alias;
  std::string model_label;
  std::filesystem::path log_path;
};

class LocalModelsState {
 public:
  // Owner id "{pid}-{unix nanoseconds}" and a fresh 64-character API key; nothing else held.
  explicit LocalModelsState(LlamaTimings llama_timings = {});

  const std::string& owner_id() const { return owner_id_; }
  const std::string& api_key() const { return api_key_; }
  const LlamaTimings& llama_timings() const { return llama_timings_; }

  // Set once by the host's shutdown: a llama-server start under way stops at its next wait
  // (ownership, reclaim, confirmation, readiness), and no new one begins.
  std::atomic<bool> shutting_down{false};

  PoisonMutex<std::optional<LlamaChild>> llama_child{"llama child state"};
  PoisonMutex<std::optional<FileLock>> lease_lock{"llama lease lock state"};
  PoisonMutex<std::unordered_map<std::string, std::stop_source>> downloads{"download state"};
  PoisonMutex<std::unordered_map<std::string, DownloadProgress>> download_progress{"download progress state"};
  PoisonMutex<LlamaStatus> current_status{"llama status"};
  PoisonMutex<std::monostate> llama_lifecycle{"llama lifecycle"};

 private:
  std::string owner_id_;
  std::string api_key_;
  LlamaTimings llama_timings_;
};

// The installed runtime's local-inference record, or `LocalInferenceUnavailable` when no runtime
// is recorded yet or it is the lite edition.
Result<LocalInferenceRuntime> require_local_inference(const shell::AppHandle& app);

}  // namespace brenvo
