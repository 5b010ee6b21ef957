#pragma once
// llama-server's ownership lease: at most one host process per user runs llama-server. The
// owner holds an exclusive flock on "services/llama/owner.lock" and records the server it
// started in "process.json", so that the next owner can stop a server left behind by a host
// that crashed, and never a process that merely got the same pid.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "os/process.hpp"
#include "os/process_table.hpp"
#include "shell/app.hpp"
#include "support/error.hpp"

namespace brenvo {

struct LlamaServicePaths {
  std::filesystem::path directory;   // {local data}/services/llama
  std::filesystem::path owner_lock;  // directory/owner.lock
  std::filesystem::path lease_file;  // directory/process.json
};

// "resolve app local data directory: {}" when the data directory has no place.
Result<LlamaServicePaths> llama_service_paths(const shell::AppHandle& app);
LlamaServicePaths llama_service_paths_in(const std::filesystem::path& data_dir);

// The content of "process.json".
struct LlamaLease {
  std::uint32_t schema_version = 1;
  std::string owner_id;
  std::uint32_t owner_pid = 0;
  std::uint32_t llama_pid = 0;
  std::uint64_t process_started_at_unix = 0;  // 0 until the start time is confirmed
  std::filesystem::path executable;
  std::string model_id;
  std::uint64_t created_at_unix = 0;
  bool operator==(const LlamaLease&) const = default;
};

// Pretty-printed, members in declaration order, no final line feed. An executable path that is
// not valid UTF-8 cannot be written: a `Json` error with the writer's text.
Result<std::string> render_llama_lease(const LlamaLease& lease);
// All eight members, each once and of its type (unsigned integers without fraction or exponent,
// the 32-bit ones below 2^32); other members are ignored.
Result<LlamaLease> parse_llama_lease(std::string_view text);

// The error with which the host's shutdown ends every wait of a llama-server start.
DesktopError llama_shutdown_error();

// Takes the ownership unless this process holds it already: flock "owner.lock" without
// waiting, retried every 50 ms for `wait`, then reclaims a stale lease. `LlamaOwnerConflict`
// when another process keeps the lock for the whole wait. The service directories are made
// 0700 (an existing wider "llama" is narrowed) and "owner.lock" 0600. The host's shutdown ends
// the wait and the reclaim's with `llama_shutdown_error`. The caller holds "llama lifecycle".
VoidResult acquire_llama_ownership(const shell::AppHandle& app, std::chrono::milliseconds wait);
// Closes "owner.lock", which gives the ownership up. Harmless when not the owner.
void release_llama_ownership(const shell::AppHandle& app);

// Reads the lease left by an earlier owner and stops its llama-server when a running process of
// this user still matches it: same pid, same executable and (when recorded) same start time.
// A missing lease is fine; a damaged, foreign-schema or stale one is removed. Errors leave the
// lease in place: `File` "read llama process lease" (also when the process table cannot be
// read: only "no such process" means gone), `Message` "无法停止旧的 llama.cpp 进程 {}" and
// "旧的 llama.cpp 进程 {} 未在限定时间内退出", and the shutdown error.
VoidResult reclaim_stale_lease(const std::filesystem::path& lease_path, std::string_view own_owner_id,
                               const std::atomic<bool>& shutting_down);

// Replaces "process.json" (0600) atomically, creating the service directory when missing.
VoidResult write_llama_lease(const shell::AppHandle& app, const LlamaLease& lease);
// Removes "process.json"; problems other than its absence go to standard error.
void remove_llama_lease(const shell::AppHandle& app);
void remove_lease_file(const std::filesystem::path& path);

// Waits (at most 5 seconds, or until the host's shutdown) until the process table shows the
// just-started child running the executable it was started from; gives that executable and the
// child's start time.
Result<ProcessInfo> confirm_llama_process(Child& child, const std::filesystem::path& executable,
                                          const std::atomic<bool>& shutting_down);

// True when both paths name the same file: each is canonicalised when it exists, then compared
// component by component (repeated separators and "." do not count).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// The canonical form of an existing path; the path unchanged otherwise.
std::filesystem::path canonical_executable(const std::filesystem::path& path);

}  // namespace brenvo
