#pragma once
// The control bridge's connection loop. One thread accepts connections as fast as they arrive and
// reads every request head through one epoll set, with the head deadline: a client that sends
// nothing, or half a head, costs a descriptor and no thread. Only a complete head with the right
// token goes on to a request thread, which reads the body, runs the route and writes the reply;
// the loop answers everything else itself (401, 400, 408, 503) and never blocks on a client.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/bridge/http.hpp"
#include "app/bridge/listener.hpp"
#include "shell/app.hpp"

namespace brenvo {

// Limits of the bridge. Tests shorten them; the defaults are what the host uses.
struct ControlBridgeOptions {
  // The longest wait before the stop flag is read again.
  std::chrono::milliseconds accept_wait{250};
  // Requests of the quick routes under way at once (handed to a request thread and not yet
  // answered), and the most threads they run on; an authorised request beyond them is answered
  // 503 {"error":"busy"}.
  std::size_t max_request_threads = 64;
  // The same for the routes that can wait long (llama-server's start and stop), on threads of
  // their own.
  std::size_t max_long_request_threads = 8;
  // Quick routes: threads started as soon as a request finds none idle. Beyond them a request
  // waits for a thread to be free, and only one that waited for the stall time (the threads are
  // then blocked rather than busy) starts more. Fewer threads than requests under way spare a
  // busy bridge a thread wake-up for every request.
  std::size_t eager_request_threads = std::max(2u, std::thread::hardware_concurrency());
  std::chrono::milliseconds stalled_request_wait{20};
  // Connections open at once, those whose request runs included. A new connection beyond them
  // closes the oldest one that has not shown the token; when there is none, it is closed itself.
  std::size_t max_open_connections = 512;
  // An idle request thread ends after waiting this long for another request.
  std::chrono::milliseconds idle_thread_limit{10'000};
  bridge::HttpLimits http;
  // Tests only: called where the loop can fail for want of memory (as it hands an authorised
  // request on, and at every turn of the loop); what it throws is a failure at that place.
  enum class FaultSite { HandOff, LoopTurn };
  std::function<void(FaultSite)> inject_fault;
};

// The connection loop: returns when the stop flag is found set, the listener fails or the loop
// itself fails. After such a failure it writes "Brenvo control bridge stopped: {}" to standard
// error and removes its handle from `ControlBridgeState`, so the next start-up starts a new bridge.
// A failure while one connection is handled closes only that connection. Requests already
// handed to a request thread run to their end after the loop has returned.
void serve_control_bridge(shell::AppHandle app, ControlBridgeServer server, std::string token,
                          std::shared_ptr<std::atomic<bool>> stop, const ControlBridgeOptions& options = {});

// Everything one request owns on its request thread.
struct BridgeRequestBundle {
  shell::AppHandle app;
  bridge::ControlRequest request;
  std::string token;
};
void bridge_request_thread_main(BridgeRequestBundle bundle);

}  // namespace brenvo
