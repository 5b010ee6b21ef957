// llama-server through the host against llama-server by hand, in the same run.
//
//   brenvo_llama_bench [--rounds N] [--ensures N] [--threads N] [--server PATH] [--model PATH]
//
// By default the llama-server and the tiny model that this build made.
//
// Start: the time from POST /v1/llama/ensure on the host's control bridge to its reply (which
// comes once the server answers "/props" with its context size), against starting the same
// llama-server by hand with the same arguments and key and polling "/props" every 10 ms until
// it answers the same way. Rounds alternate which goes first. Both see the same environment;
// --threads sets LLAMA_ARG_THREADS for both.
//
// Reuse: POST /v1/llama/ensure again and again for the model the server already serves; each
// answer's latency, and whether the server was restarted (it must not be).

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "measure.hpp"
#include "app/bridge/control_bridge.hpp"
#include "app/bridge/state.hpp"
#include "features/local_models/installation.hpp"
#include "features/local_models/llama.hpp"
#include "features/local_models/llama_lease.hpp"
#include "features/local_models/state.hpp"
#include "os/process.hpp"
#include "os/random.hpp"
#include "platform/runtime/state.hpp"
#include "support/atomic_file.hpp"
#include "support/catalog_override.hpp"
#include "support/json.hpp"
#include "support/loopback_http.hpp"
#include "tiny_model_data.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Prints the message to stderr and ends the process at once with status 1; every setup or run
// failure in this benchmark goes through here, so no later cleanup step runs.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "llama bench: %s\n", message.c_str());
  std::exit(1);
}

using brenvo::bench::Series;

// The value below which a share `q` of the runs lie (nearest rank).
double quantile(const Series& series, double q) {
  // Sorts a copy, so the series keeps its values in run order.
  auto v = series.values;
  std::sort(v.begin(), v.end());
  std::size_t at = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  // The clamp keeps q = 1 or slightly above it inside the vector, e.g. 10 values and q = 1.05
  // gives index 9.95 + 0.5 = 10, clamped to 9.
  return v[std::min(at, v.size() - 1)];
}

// The series here hold milliseconds (from ms_since), so the median, min and max print as ms.
void print(const Series& series) {
  std::printf("%-34s median %8.1f ms  min %8.1f  max %8.1f  (%zu runs)\n", series.name.c_str(), series.median(),
              series.min(), series.max(), series.values.size());
}

// Uses the steady clock, so wall-clock changes cannot bend a run; the double keeps the
// sub-millisecond fractions that the reuse figures depend on.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A keep-alive client for the bridge.
class BridgeClient {
 public:
  // One easy handle is reused for every post, so libcurl can keep the loopback connection open and
  // reuse latency excludes connecting. The empty "Expect:" header stops libcurl from sending
  // Expect: 100-continue, NOPROXY "*" keeps proxy environment variables from redirecting loopback
  // requests, and the 180 s timeout must cover a whole server start.
  BridgeClient(std::string url, const std::string& token) : url_(std::move(url)) {
    curl_ = curl_easy_init();
    headers_ = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 180L);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
    // The unary plus turns the capture-less lambda into a plain function pointer, which the
    // variadic curl_easy_setopt needs; the callback appends each chunk to body_ and reports it all
    // consumed.
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, +[](char* in, size_t size, size_t count, void* data) -> size_t {
      static_cast<std::string*>(data)->append(in, size * count);
      return size * count;
    });
  }
  ~BridgeClient() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  // Clears the previous reply, then posts; any transport failure ends the program, while the HTTP
  // status is not checked here, so callers judge the returned text.
  std::string post(const std::string& path, const std::string& body) {
    body_.clear();
    std::string url = url_ + path;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // libcurl does not copy POSTFIELDS, but body stays alive for the whole perform call because it
    // is a parameter of this call.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    if (curl_easy_perform(curl_) != CURLE_OK) die("the bridge did not answer " + path);
    return body_;
  }

 private:
  std::string url_;
  // Owned by this object: created in the constructor and freed in the destructor, together with
  // headers_.
  CURL* curl_;
  curl_slist* headers_;
  std::string body_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace brenvo;
  int rounds = 10;
  int ensures = 2000;
  std::string server;
  std::string model;
  server = testing::kBuiltLlamaServer;
  model = testing::kTinyModelPath;
  // Options come in pairs; a trailing option without a value is ignored because of the i + 1 <
  // argc bound.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (key == "--ensures") ensures = std::max(1, std::atoi(argv[i + 1]));
    else if (key == "--threads") ::setenv("LLAMA_ARG_THREADS", argv[i + 1], 1);
    else if (key == "--server") server = argv[i + 1];
    else if (key == "--model") model = argv[i + 1];
    else die("unknown option " + key);
  }
  if (server.empty() || model.empty()) die("name the llama-server and the model (--server, --model)");

  // Every directory the host uses is under this per-process scratch, and the lease record read
  // later lives under scratch/data.
  const fs::path scratch = fs::temp_directory_path() / ("brenvo-llama-bench-" + std::to_string(::getpid()));
  ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
  ::setenv("ZELK_HOME", (scratch / "zelk").c_str(), 1);
  const fs::path runtime_root = scratch / "runtime";
  // The server goes where the manifest's local inference path points, tools/llama/llama-server
  // relative to runtime_root.
  const fs::path program = runtime_root / "tools" / "llama" / "llama-server";
  fs::create_directories(program.parent_path());
  fs::copy_file(server, program);

  // The catalog names the model with its real size; the digest is not checked on this road.
  const std::string model_id = "bench-tiny";
  // The catalog size is the model's real file size and its fileName, model.gguf, matches the copy
  // placed below.
  json::OrderedJson catalog{
      {"schemaVersion", 2},
      {"models",
       {{{"id", model_id},
         {"label", "Bench tiny"},
         {"description", "The tiny generated model."},
         {"alias", "bench-tiny"},
         {"files",
          {{{"role", "model"},
            {"fileName", "model.gguf"},
            {"sourceFileName", "tiny.gguf"},
            {"sources", {{"huggingFace", "http://127.0.0.1:1/a"}, {"modelScope", "http://127.0.0.1:1/b"}}},
            {"size", fs::file_size(model)},
            {"sha256", std::string(64, '0')}}}}}}},
      {"hardwareMatrix",
       {{"macos", json::OrderedJson::object()}, {"windows", json::OrderedJson::object()},
        {"linux", json::OrderedJson::object()}}}};
  testing::ScopedModelCatalog scoped_catalog(json::dump_compact(catalog));
  const fs::path zelk_home = scratch / "zelk";
  // Places the model by hand and records the installation, so ensure finds it installed; a missing
  // definition or a failed record stops the run.
  fs::create_directories(model_dir(zelk_home, model_id));
  fs::copy_file(model, model_dir(zelk_home, model_id) / "model.gguf");
  auto definition = find_model(model_id);
  if (!definition || !write_installation(zelk_home, *definition)) die("cannot install the model");

  RuntimeManifest manifest;
  manifest.schema_version = 2;
  manifest.runtime_id = "bench-linux-x64-full";
  manifest.target = "linux-x64";
  manifest.runtime_edition = RuntimeEdition::Full;
  manifest.local_inference = LocalInferenceRuntime{"bench", "tools/llama/llama-server"};
  shell::AppHandle app;
  auto runtime = std::make_shared<RuntimeState>();
  *runtime->info.lock() = RuntimeInfo{runtime_root, manifest};
  app.manage(runtime);
  auto models = std::make_shared<LocalModelsState>();
  app.manage(models);
  app.manage(std::make_shared<ControlBridgeState>());

  auto opened = open_control_bridge();
  if (!opened) die(opened.error().text());
  const std::string token = make_secret();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The server socket moves into the thread; the stop flag is shared through the shared_ptr so
  // main can end the loop later.
  std::thread loop([app, server = std::move(opened->server), token, stop]() mutable {
    serve_control_bridge(app, std::move(server), token, stop);
  });
  BridgeClient client(opened->url, token);
  // For example {"modelId":"bench-tiny"}.
  const std::string ensure_body = R"({"modelId":")" + model_id + "\"}";

  std::printf("llama-server %s, model %s (%.2f MB), %d rounds, LLAMA_ARG_THREADS=%s\n", server.c_str(), model.c_str(),
              static_cast<double>(fs::file_size(model)) / 1e6, rounds,
              std::getenv("LLAMA_ARG_THREADS") ? std::getenv("LLAMA_ARG_THREADS") : "(unset)");

  Series host{"host: ensure until ready", {}};
  Series by_hand{"by hand: start, poll /props", {}};
  // Each /props poll waits at most 1000 ms for its answer.
  auto probe = LoopbackProbe::build(std::chrono::milliseconds(1000));
  if (!probe) die(probe.error().text());
  // The same key is given to the by-hand server as LLAMA_API_KEY, so both servers demand the same
  // key.
  const std::vector<std::string> key_header{"Authorization: Bearer " + models->api_key()};

  // Only the ensure is timed; the stop after it is untimed and makes the next round start a fresh
  // server.
  auto through_host = [&] {
    auto start = Clock::now();
    std::string reply = client.post("/v1/llama/ensure", ensure_body);
    host.values.push_back(ms_since(start));
    if (reply.find(R"("state":"ready")") == std::string::npos) die("the host's server did not become ready: " + reply);
    client.post("/v1/llama/stop", "");
  };
  auto by_hand_run = [&] {
    // The arguments come from the same builder the host uses, with the program prepended as
    // argv[0]; the clock starts just before the spawn, after all this preparation.
    auto port = reserve_llama_port();
    if (!port) die(port.error().text());
    SpawnOptions options;
    options.argv = llama_server_arguments((model_dir(zelk_home, model_id) / "model.gguf").string(), "bench-tiny", *port,
                                          std::nullopt);
    options.argv.insert(options.argv.begin(), program.string());
    std::vector<std::string> env = current_environment();
    set_environment_variable(env, "LLAMA_API_KEY", models->api_key());
    options.env = std::move(env);
    const std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/props";
    auto start = Clock::now();
    auto child = spawn_process(options);
    if (!child) die("cannot start llama-server by hand");
    // Ready means status 200 and a props body with a context window, the same condition the host
    // waits for; replies are capped at 4 MiB, and try_wait stops the loop if the server exits
    // instead of polling forever.
    for (;;) {
      auto answer = probe->get(url, key_header, 4 * 1024 * 1024);
      if (answer && answer->status == 200) {
        auto props = read_props(answer->body);
        if (props && props_context_window(*props)) break;
      }
      if (child->try_wait()) die("llama-server by hand ended");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    by_hand.values.push_back(ms_since(start));
    // Kills and then waits, so the process is reaped before the next round.
    child->kill();
    child->wait();
  };
  for (int round = 0; round < rounds; ++round) {
    // Alternating who goes first keeps any warm-cache advantage from always going to one side.
    if (round % 2 == 0) {
      through_host();
      by_hand_run();
    } else {
      by_hand_run();
      through_host();
    }
  }

  // Reuse: the server runs; every ensure must answer at once from the status.
  std::string first = client.post("/v1/llama/ensure", ensure_body);
  auto lease_before = read_regular_file(scratch / "data" / "com.brenvo.app" / "services" / "llama" / "process.json",
                                        kRecordReadLimit);
  Series reuse{"host: ensure while serving", {}};
  for (int i = 0; i < ensures; ++i) {
    auto start = Clock::now();
    std::string reply = client.post("/v1/llama/ensure", ensure_body);
    reuse.values.push_back(ms_since(start));
    if (reply != first) die("an ensure of the served model changed the answer: " + reply);
  }
  // Where the time goes: the operation alone, in this process, without the bridge.
  Series direct{"ensure_llama called directly", {}};
  // Calls the operation in-process without HTTP; comparing with the reuse series shows how much
  // time the bridge adds.
  for (int i = 0; i < ensures; ++i) {
    auto start = Clock::now();
    auto status = ensure_llama(app, model_id);
    direct.values.push_back(ms_since(start));
    if (!status || status->state != "ready") die("a direct ensure did not find the server ready");
  }
  auto lease_after = read_regular_file(scratch / "data" / "com.brenvo.app" / "services" / "llama" / "process.json",
                                       kRecordReadLimit);
  // Counts as restarted if either read of the lease record failed or its contents changed.
  bool restarted = !lease_before || !lease_after || *lease_before != *lease_after;
  // The server is stopped through the bridge before the bridge loop is told to stop and joined.
  client.post("/v1/llama/stop", "");
  stop->store(true);
  loop.join();
  fs::remove_all(scratch);

  print(host);
  print(by_hand);
  double overhead = host.median() - by_hand.median();
  // With a by-hand median of 500 ms, the host may take up to 1.1 * 500 + 100 = 650 ms.
  double goal = 1.1 * by_hand.median() + 100.0;
  std::printf("host - by hand: %+.1f ms (medians); host / by hand: %.2f; goal host <= 1.1 x by hand + 100 ms = %.1f ms: %s\n",
              overhead, host.median() / by_hand.median(), goal, host.median() <= goal ? "met" : "MISSED");
  std::printf("%-34s p50 %6.3f ms  p99 %6.3f ms  max %6.3f ms  (%zu requests)\n", reuse.name.c_str(),
              quantile(reuse, 0.5), quantile(reuse, 0.99), reuse.max(), reuse.values.size());
  std::printf("%-34s p50 %6.3f ms  p99 %6.3f ms  max %6.3f ms  (%zu calls)\n", direct.name.c_str(),
              quantile(direct, 0.5), quantile(direct, 0.99), direct.max(), direct.values.size());
  // The reuse goal is judged on the 99th percentile, in milliseconds, below 5 ms.
  std::printf("server restarted during the reuse runs: %s; goal p99 < 5 ms: %s\n", restarted ? "YES" : "no",
              quantile(reuse, 0.99) < 5.0 ? "met" : "MISSED");
  return 0;
}
