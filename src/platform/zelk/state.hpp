#pragma once
// The runtime's status as the pages see it, and the holder of the runtime child.

#include <atomic>
#include <condition_variable>
#include <cstdint>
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

struct ZelkState {
  PoisonMutex<ZelkStatus> status{"Zelk status", ZelkStatus::of("preparing")};
  PoisonMutex<std::optional<KeptChild>> child{"Zelk child state"};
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
