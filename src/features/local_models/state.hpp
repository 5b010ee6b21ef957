#pragma once
// The one state holder of the local-model feature.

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

class LocalModelsState {
 public:
  // Owner id "{pid}-{unix nanoseconds}" and a fresh 64-character API key; nothing else held.
  LocalModelsState();

  const std::string& owner_id() const { return owner_id_; }
  const std::string& api_key() const { return api_key_; }

  PoisonMutex<std::optional<Child>> llama_child{"llama child state"};
  PoisonMutex<std::optional<FileLock>> lease_lock{"llama lease lock state"};
  PoisonMutex<std::unordered_map<std::string, std::stop_source>> downloads{"download state"};
  PoisonMutex<std::unordered_map<std::string, DownloadProgress>> download_progress{"download progress state"};
  PoisonMutex<LlamaStatus> current_status{"llama status"};
  PoisonMutex<std::monostate> llama_lifecycle{"llama lifecycle"};

 private:
  std::string owner_id_;
  std::string api_key_;
};

// The installed runtime's local-inference record, or `LocalInferenceUnavailable` when no runtime
// is recorded yet or it is the lite edition.
Result<LocalInferenceRuntime> require_local_inference(const shell::AppHandle& app);

}  // namespace brenvo
