#pragma once
// llama-server's lifecycle as far as the rest of the host needs it.

#include <filesystem>

#include "features/local_models/status_records.hpp"
#include "shell/app.hpp"

namespace brenvo {

// A copy of the current llama status.
LlamaStatus llama_status(const shell::AppHandle& app);

// Stops this host's llama-server (if any), gives up the ownership lease (if held), sets the
// status "stopped" and emits "llama-status". Harmless when repeated.
void stop_llama(const shell::AppHandle& app);

// "services/llama" in the local application-data directory.
std::filesystem::path llama_service_dir(const std::filesystem::path& data_dir);

}  // namespace brenvo
