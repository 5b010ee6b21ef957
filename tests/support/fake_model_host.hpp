#pragma once
// The fake model hosts (tests/support/fake_model_host.js, which documents their URLs and faults)
// as a child of the test: starting them, the URLs of a file at each service, their request log,
// and the files and catalogs the tests serve through them.
//
// Needs BRENVO_NODE_EXECUTABLE and BRENVO_SOURCE_DIR.

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "os/process.hpp"
#include "os/random.hpp"
#include "os/unique_fd.hpp"
#include "support/atomic_file.hpp"

namespace brenvo::testing {

// Bytes of a given size that differ from one seed to another.
inline std::string test_bytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return hex_encode(std::basic_string_view<unsigned char>(digest, length));
}

struct LoggedRequest {
  std::string service;  // "hf", "hf-storage", "ms", "ms-storage"
  std::string method;
  std::string host;
  std::string path;
  std::optional<std::string> range;
  std::optional<std::string> user_agent;
  std::optional<int> status;  // none when the request was abandoned before an answer
  std::uint64_t bytes = 0;

  // "hf-storage 206 bytes=100-": service, status and Range ("-" for none).
  std::string brief() const {
    return fmt::format("{} {} {}", service, status ? std::to_string(*status) : "-", range.value_or("-"));
  }
};

class FakeModelHost {
 public:
  FakeModelHost() = default;
  FakeModelHost(const FakeModelHost&) = delete;
  FakeModelHost& operator=(const FakeModelHost&) = delete;
  ~FakeModelHost() { stop(); }

  // Starts the hosts with their work files in `directory`; files are served from files_dir().
  // Empty on success, else why not.
  std::string start(const std::filesystem::path& directory) {
    directory_ = directory;
    std::filesystem::create_directories(files_dir());
    std::filesystem::create_directories(work_dir());
    const auto out_path = work_dir() / "host.out";
    UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    auto child = spawn_process({.argv = {BRENVO_NODE_EXECUTABLE, BRENVO_SOURCE_DIR "/tests/support/fake_model_host.js",
                                         "--dir", work_dir().string(), "--root", files_dir().string()},
                                .output = OutputMode::AppendFd,
                                .output_fd = out.get(),
                                .die_with_host = true});
    if (!child) return "cannot start node: " + child.error().text();
    child_ = std::move(*child);
    // A guard against a host that never comes up, not a timing check.
    for (int attempt = 0; attempt < 600; ++attempt) {
      auto text = read_file(out_path).value_or("");
      if (auto end = text.find('\n'); end != std::string::npos && text.starts_with("{")) {
        auto ports = nlohmann::json::parse(text.substr(0, end));
        hf_ = ports["hf"];
        hf_storage_ = ports["hfStorage"];
        ms_ = ports["ms"];
        ms_storage_ = ports["msStorage"];
        ca_pem_ = read_file(ports["ca"].get<std::string>()).value_or("");
        return {};
      }
      if (child_.try_wait()) return "the fake model hosts ended: " + text;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "the fake model hosts did not start";
  }

  void stop() {
    if (child_.valid()) {
      child_.kill();
      child_.wait();
    }
  }

  std::filesystem::path files_dir() const { return directory_ / "files"; }
  std::filesystem::path work_dir() const { return directory_ / "work"; }
  const std::string& ca_pem() const { return ca_pem_; }
  int hf_port() const { return hf_; }

  // Serves `bytes` under `name`.
  void put_file(const std::string& name, std::string_view bytes) const {
    std::ofstream(files_dir() / name, std::ios::binary) << bytes;
  }

  // A file's URL at each service; `faults` is the fault segment ("-" for none).
  std::string hf_url(std::string_view faults, std::string_view file, std::string_view repo = "org/repo-GGUF",
                     std::string_view revision = "main") const {
    return fmt::format("https://127.0.0.1:{}/{}/{}/resolve/{}/{}", hf_, faults, repo, revision, file);
  }
  std::string ms_url(std::string_view faults, std::string_view file, std::string_view repo = "org/repo-GGUF",
                     std::string_view revision = "master") const {
    return fmt::format("https://127.0.0.1:{}/{}/models/{}/resolve/{}/{}", ms_, faults, repo, revision, file);
  }

  // Every request that has ended so far, in the order they ended. A line still being written
  // (no line feed yet) is not one of them.
  std::vector<LoggedRequest> requests() const {
    std::vector<LoggedRequest> out;
    std::string text = read_file(work_dir() / "requests.log").value_or("");
    text.erase(text.rfind('\n') + 1);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      auto entry = nlohmann::json::parse(line);
      LoggedRequest request;
      request.service = entry["service"];
      request.method = entry["method"];
      request.host = entry["host"].is_string() ? entry["host"].get<std::string>() : "";
      request.path = entry["path"];
      if (entry["range"].is_string()) request.range = entry["range"];
      if (entry["userAgent"].is_string()) request.user_agent = entry["userAgent"];
      if (entry["status"].is_number()) request.status = entry["status"];
      request.bytes = entry["bytes"];
      out.push_back(std::move(request));
    }
    return out;
  }

  // The log once it holds at least `count` requests (a request is logged when its connection
  // has let go of it, which may come a moment after the client moved on).
  std::vector<LoggedRequest> wait_for_requests(std::size_t count) const {
    for (int attempt = 0; attempt < 600; ++attempt) {  // a hang guard, not a timing check
      auto log = requests();
      if (log.size() >= count) return log;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return requests();
  }

 private:
  std::filesystem::path directory_;
  Child child_;
  int hf_ = 0;
  int hf_storage_ = 0;
  int ms_ = 0;
  int ms_storage_ = 0;
  std::string ca_pem_;
};

struct CatalogFileSpec {
  std::string role = "model";
  std::string file_name = "model.gguf";
  std::string source_file_name;
  std::string hugging_face;
  std::string model_scope;
  std::uint64_t size = 0;
  std::string sha256;
};

struct CatalogModelSpec {
  std::string id;
  std::vector<CatalogFileSpec> files;
};

// A catalog document with these models and an empty hardware matrix.
inline std::string catalog_text(const std::vector<CatalogModelSpec>& models) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& model : models) {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const auto& file : model.files) {
      files.push_back({{"role", file.role},
                       {"fileName", file.file_name},
                       {"sourceFileName", file.source_file_name},
                       {"sources", {{"huggingFace", file.hugging_face}, {"modelScope", file.model_scope}}},
                       {"size", file.size},
                       {"sha256", file.sha256}});
    }
    list.push_back({{"id", model.id}, {"label", model.id}, {"description", "A test model."}, {"alias", model.id},
                    {"files", files}});
  }
  nlohmann::ordered_json catalog = {
      {"schemaVersion", 2},
      {"models", list},
      {"hardwareMatrix", {{"macos", nlohmann::json::object()}, {"windows", nlohmann::json::object()},
                          {"linux", nlohmann::json::object()}}}};
  return catalog.dump(2);
}

}  // namespace brenvo::testing
