#pragma once
// The control bridge's handle, made once per process by the first start-up that starts the
// bridge and reused by every later one.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "support/fatal.hpp"

namespace brenvo {

struct ControlBridgeHandle {
  std::string url;    // "http://127.0.0.1:{port}"
  std::string token;  // 64 hexadecimal characters, never stored
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

struct ControlBridgeState {
  PoisonMutex<std::optional<ControlBridgeHandle>> handle{"control bridge state"};
};

}  // namespace brenvo
