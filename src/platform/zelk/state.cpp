/*
 * Turns runtime statuses into the "zelk-status" events the pages receive, redacting known secrets
 * from their texts first. store_status redacts and serializes the status, swaps it in under the
 * status lock and takes the next ticket. emit_stored_status then waits until every earlier ticket
 * has been emitted, sends its payload and advances the count. set_status runs the two halves in
 * turn.
 */
#include "platform/zelk/state.hpp"

#include "support/known_secrets.hpp"

namespace brenvo {

json::OrderedJson to_json(const PluginLoadFailure& failure) {
  json::OrderedJson j = json::OrderedJson::object();
  j["entryId"] = failure.entry_id;
  j["packageName"] = failure.package_name;
  j["reason"] = failure.reason;
  return j;
}

json::OrderedJson to_json(const ZelkStatus& status) {
  json::OrderedJson j = json::OrderedJson::object();
  j["state"] = status.state;
  j["message"] = status.message ? json::OrderedJson(*status.message) : json::OrderedJson(nullptr);
  j["url"] = status.url ? json::OrderedJson(*status.url) : json::OrderedJson(nullptr);
  if (status.recovery) j["recovery"] = to_json(*status.recovery);
  if (status.startup_log) j["startupLog"] = *status.startup_log;
  return j;
}

namespace {

// Statuses carry texts that children wrote (their start-up output, a removal's refusal): none may
// show a secret handed to them.
ZelkStatus redacted(ZelkStatus status) {
  for (std::optional<std::string>* text : {&status.message, &status.url, &status.startup_log}) {
    if (*text) **text = redact_known_secrets(std::move(**text));
  }
  if (status.recovery) {
    for (std::string* text : {&status.recovery->entry_id, &status.recovery->package_name, &status.recovery->reason}) {
      *text = redact_known_secrets(std::move(*text));
    }
  }
  return status;
}

}  // namespace

StoredStatus store_status(ZelkState& state, ZelkStatus status) {
  StoredStatus stored;
  stored.status = redacted(std::move(status));
  // The payload is built before the status lock is taken, so the lock covers only the swap and the
  // ticket.
  stored.payload = json::dump_compact(to_json(stored.status));
  ZelkStatus copy = stored.status;
  auto current = state.status.lock();
  *current = std::move(copy);
  // `current` still holds the status lock here, so ticket order is the order in which statuses
  // were stored.
  stored.ticket = state.next_ticket++;
  return stored;
}

ZelkStatus emit_stored_status(ZelkState& state, const shell::AppHandle& app, StoredStatus stored) {
  std::unique_lock order(state.emit_order_mutex);
  // A stored status that is never emitted stalls every later emit here.
  state.emit_order_cv.wait(order, [&] { return state.emitted == stored.ticket; });
  (void)app.emit("zelk-status", std::move(stored.payload));
  ++state.emitted;
  // All waiters are woken because each waits for its own ticket, and only one of them can go next.
  state.emit_order_cv.notify_all();
  return std::move(stored.status);
}

ZelkStatus set_status(ZelkState& state, const shell::AppHandle& app, ZelkStatus status) {
  return emit_stored_status(state, app, store_status(state, std::move(status)));
}

void set_status_installing(const shell::AppHandle& app) {
  set_status(app.state<ZelkState>(), app, ZelkStatus::of("installing"));
}

ZelkStatus zelk_status(ZelkState& state) { return *state.status.lock(); }

}  // namespace brenvo
