#pragma once
// llama-server's lifecycle: at most one server per host, serving one catalog model on a loopback
// port, started under the ownership lease, waited for until it answers, and stopped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/local_models/catalog.hpp"
#include "features/local_models/status_records.hpp"
#include "shell/app.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace brenvo {

// Serves `model_id` with llama-server. A server of this host already serving (or starting) the
// model is reused as it is. Otherwise: takes the ownership (an error then changes nothing), starts
// the server (stopping an earlier one of this host first) and waits until it answers "/props"
// with its context size; the key is sent only to a listener the server itself holds. A server
// that never answers gives the status "failed" as a success; every other failure after the
// ownership step sets "failed" with the error's text and returns the error. The status says
// "starting" before a server this start replaces is stopped: none names the endpoint of a server
// that has gone. The host's shutdown ends every wait of it with "Brenvo is shutting down". Emits
// "llama-status" after every change of the status. The started server is watched while it is
// in the slot: if it ends without being stopped, it is reaped, its lease removed and the status
// set "failed" ("llama-server 已意外退出").
Result<LlamaStatus> ensure_llama(const shell::AppHandle& app, std::string_view model_id);

// A copy of the current llama status.
LlamaStatus llama_status(const shell::AppHandle& app);

// Waits for a start under way, sets the status "stopped" and emits "llama-status", then stops
// this host's llama-server (if any) and gives up the ownership (if held): no status names the
// endpoint of a server that has gone. Never fails; harmless when repeated.
void stop_llama(const shell::AppHandle& app);

// Kills and reaps this host's llama-server, and removes the lease when this host owns it. A server
// that does not end within a bound (about 2 seconds) is reaped whenever it ends, by a waiter of
// its own: nothing waits on it longer.
void stop_llama_child(const shell::AppHandle& app);

// A free loopback port for the server: "reserve llama-server port: {}" or
// "read llama-server port: {}".
Result<std::uint16_t> reserve_llama_port();

// The first of a model's files whose role is exactly "model".
std::optional<ModelFile> main_model_file(const std::vector<ModelFile>& files);

// The body of a "/props" answer as JSON; nothing when it is not JSON.
std::optional<json::Json> read_props(std::string_view body);
// The unsigned integer at "/default_generation_settings/n_ctx"; nothing for anything else.
std::optional<std::uint64_t> props_context_window(const json::Json& props);

// The command line after the program: "-m" model, "--alias", "--host" "127.0.0.1", "--port",
// "--parallel" "1", "--ctx-size" only with a context window, "--fit" "on".
std::vector<std::string> llama_server_arguments(const std::string& model_path, const std::string& alias,
                                                std::uint16_t port, std::optional<std::uint64_t> context_window);

}  // namespace brenvo
