#pragma once
// The runtime's status as the pages see it, and the holder of the runtime child.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "os/kept_child.hpp"
#include "shell/app.hpp"
#include "support/fatal.hpp"
#include "support/json.hpp"

namespace brenvo {

struct PluginLoadFailure {
  std::string entry_id;
  std::string package_name;
  std::string reason;
  bool operator==(const PluginLoadFailure&) const = default;
};

struct ZelkStatus {
  std::string state;  // "preparing", "installing", "starting", "ready", "failed", "recovering"
  std::optional<std::string> message;
  std::optional<std::string> url;
  std::optional<PluginLoadFailure> recovery;
  std::optional<std::string> startup_log;
  bool operator==(const ZelkStatus&) const = default;

  static ZelkStatus of(std::string state) { return ZelkStatus{std::move(state), {}, {}, {}, {}}; }
};

json::OrderedJson to_json(const PluginLoadFailure& failure);
// "state", "message" and "url" always (null when absent); "recovery" and "startupLog" only when present.
json::OrderedJson to_json(const ZelkStatus& status);

// The run of the runtime that the child slot holds.
struct ZelkRun {
  std::uint64_t id = 0;  // 0: none
  pid_t group = -1;      // the runtime's pid, which leads its process group
  std::optional<std::uint64_t> started_ticks;  // its start, in clock ticks after boot
  // The environment entry every process of the run carries: the control token.
  std::string marker;
  // What the run left when its keeper was killed has been ended.
  bool strays_ended = false;
};

// The runtime that the window shows: a launch puts it here when it shows the runtime, and it
// goes when the host stops that runtime or learns that it has ended.
struct ShownRuntime {
  std::uint64_t run = 0;
  std::string url;
  std::filesystem::path log_path;
  std::uint64_t log_start = 0;  // the log's length when the runtime was launched
  // The credential of this run's page: the runtime got it in its environment, and only its own
  // page in the window gets it from the host (zelk_page_token).
  std::string page_token;
};

// Locks are taken in this order: "Zelk shown runtime", "Zelk child state", "Zelk status". The
// main thread never takes the first: a holder may wait for the main loop (a navigation).
struct ZelkState {
  PoisonMutex<ZelkStatus> status{"Zelk status", ZelkStatus::of("preparing")};
  PoisonMutex<std::optional<KeptChild>> child{"Zelk child state"};
  // Guarded by the child lock: the run in the slot, the number of the last run started, and the
  // marker of runs whose keeper was killed, whose processes are looked for again before the next
  // run starts and when the host ends.
  ZelkRun run;
  std::uint64_t last_run = 0;
  std::optional<std::string> stray_marker;
  PoisonMutex<std::optional<ShownRuntime>> shown{"Zelk shown runtime"};
  PoisonMutex<std::monostate> startup_lifecycle{"Zelk startup lifecycle"};
  // Set by shutdown while it holds the child lock: a launch that stores its child after that
  // ends it at once, so no runtime outlives the host.
  std::atomic<bool> shutting_down{false};

  // Events leave in the order in which the statuses were stored: each store takes a ticket under
  // the status lock, and emits wait for their turn after the lock is released.
  std::uint64_t next_ticket = 0;  // guarded by the status lock
  std::mutex emit_order_mutex;
  std::condition_variable emit_order_cv;
  std::uint64_t emitted = 0;  // guarded by emit_order_mutex
};

// Stores the status, releases the lock, then emits "zelk-status"; a failed emit is ignored. The
// secrets handed to children are redacted from its texts first; the status as stored is returned.
ZelkStatus set_status(ZelkState& state, const shell::AppHandle& app, ZelkStatus status);

// The two halves of `set_status`, for a caller that must store the status under a lock of its own
// (the status lock is taken inside) and emit once that lock is released. Every stored status
// must be emitted, and soon: later emits wait for its turn.
struct StoredStatus {
  ZelkStatus status;  // as stored, redacted
  std::string payload;
  std::uint64_t ticket = 0;
};
[[nodiscard]] StoredStatus store_status(ZelkState& state, ZelkStatus status);
ZelkStatus emit_stored_status(ZelkState& state, const shell::AppHandle& app, StoredStatus stored);
void set_status_installing(const shell::AppHandle& app);
ZelkStatus zelk_status(ZelkState& state);

}  // namespace brenvo
