#include "features/local_models/llama.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "features/local_models/state.hpp"

namespace brenvo {

std::filesystem::path llama_service_dir(const std::filesystem::path& data_dir) {
  return data_dir / "services" / "llama";
}

LlamaStatus llama_status(const shell::AppHandle& app) {
  return *app.state<LocalModelsState>().current_status.lock();
}

void stop_llama(const shell::AppHandle& app) {
  auto& state = app.state<LocalModelsState>();
  auto lifecycle = state.llama_lifecycle.lock();
  {
    auto child = state.llama_child.lock();
    if (child->has_value()) {
      (*child)->kill();
      (*child)->wait();
      child->reset();
    }
  }
  {
    auto lease = state.lease_lock.lock();
    if (lease->has_value()) {
      // The record goes before the lock is given up, so no other host reads a stale owner.
      if (auto dir = app.app_local_data_dir()) {
        auto record = llama_service_dir(*dir) / "process.json";
        if (::unlink(record.c_str()) != 0 && errno != ENOENT) {
          std::fprintf(stderr, "failed to remove %s: %s\n", record.c_str(), system_error_text(errno).c_str());
        }
      }
      lease->reset();
    }
  }
  LlamaStatus stopped;
  *state.current_status.lock() = stopped;
  (void)app.emit("llama-status", json::dump_compact(to_event_json(stopped)));
}

}  // namespace brenvo
