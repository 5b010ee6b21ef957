#pragma once
// The two records that tell the runtime's plugin and the pages what local inference is doing.

#include <cstdint>
#include <optional>
#include <string>

#include "support/json.hpp"

namespace brenvo {

struct DownloadProgress {
  std::string model_id;
  std::string state;  // "queued", "downloading", "verifying", "switching", "completed", "failed", "cancelled"
  std::optional<std::string> file_role;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t verified_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> source;           // "hugging-face" or "modelscope"
  std::optional<std::string> fallback_reason;  // "slow-primary" or "primary-failed"
  std::optional<std::string> message;
  bool operator==(const DownloadProgress&) const = default;
};

struct LlamaStatus {
  std::string state = "stopped";  // "stopped", "starting", "ready", "failed"
  std::optional<std::string> model_id;
  std::optional<std::string> model_alias;
  std::optional<std::string> model_label;
  std::optional<std::string> endpoint;
  std::optional<std::uint64_t> context_window;
  std::optional<std::string> message;
  bool operator==(const LlamaStatus&) const = default;
};

// Event payload form: members in declaration order, absent ones left out.
json::OrderedJson to_event_json(const DownloadProgress& progress);
json::OrderedJson to_event_json(const LlamaStatus& status);
// Tree form for bridge replies: the same members, keys in byte order.
json::Json to_tree_json(const DownloadProgress& progress);
json::Json to_tree_json(const LlamaStatus& status);

}  // namespace brenvo
