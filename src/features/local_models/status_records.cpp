/*
 * Each record type has one template that writes its members in a fixed order. Each template is
 * instantiated for ordered JSON, used for event payloads, and for plain JSON, used for reply
 * trees, so both forms carry exactly the same members.
 */
#include "features/local_models/status_records.hpp"

namespace brenvo {
namespace {

template <class J>
J progress_json(const DownloadProgress& p) {
  J j = J::object();
  j["modelId"] = p.model_id;
  j["state"] = p.state;
  // Optional members are left out when absent, while the state and the three byte counters are
  // always written, even when they are 0.
  if (p.file_role) j["fileRole"] = *p.file_role;
  j["downloadedBytes"] = p.downloaded_bytes;
  j["verifiedBytes"] = p.verified_bytes;
  j["totalBytes"] = p.total_bytes;
  if (p.source) j["source"] = *p.source;
  if (p.fallback_reason) j["fallbackReason"] = *p.fallback_reason;
  if (p.message) j["message"] = *p.message;
  return j;
}

template <class J>
J llama_json(const LlamaStatus& s) {
  J j = J::object();
  // State is always present; a default-constructed status writes "stopped" and nothing else.
  j["state"] = s.state;
  if (s.model_id) j["modelId"] = *s.model_id;
  if (s.model_alias) j["modelAlias"] = *s.model_alias;
  if (s.model_label) j["modelLabel"] = *s.model_label;
  if (s.endpoint) j["endpoint"] = *s.endpoint;
  if (s.context_window) j["contextWindow"] = *s.context_window;
  if (s.message) j["message"] = *s.message;
  return j;
}

}  // namespace

// These wrappers only choose the JSON type; all member logic lives in the two templates above.
json::OrderedJson to_event_json(const DownloadProgress& progress) { return progress_json<json::OrderedJson>(progress); }
json::OrderedJson to_event_json(const LlamaStatus& status) { return llama_json<json::OrderedJson>(status); }
json::Json to_tree_json(const DownloadProgress& progress) { return progress_json<json::Json>(progress); }
json::Json to_tree_json(const LlamaStatus& status) { return llama_json<json::Json>(status); }

}  // namespace brenvo
