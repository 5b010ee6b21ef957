#pragma once
// What the host needs to run a loopback HTTP server of its own as a child: a free port for it,
// and a probe that asks it whether it is ready.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

typedef void CURL;

namespace brenvo {

// Binds 127.0.0.1:0, reads the port the system chose and lets it go again: the child binds it.
// The port is not held, so another program may take it first. Failures are the `Message`
// "{reserve_failed}: {system error}" or "{read_failed}: {system error}".
Result<std::uint16_t> reserve_loopback_port(std::string_view reserve_failed, std::string_view read_failed);

// What a test does with a reserved port before the child binds it, for example take it, as
// another program may. The host sets none; tests reach it only through their own headers.
class PortReservedHook {
 public:
  void set(std::function<void(std::uint16_t)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  void run(std::uint16_t port) const {
    std::function<void(std::uint16_t)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (hook) hook(port);
  }

 private:
  mutable std::mutex mutex_;
  std::function<void(std::uint16_t)> hook_;
};

// A blocking HTTP GET to a loopback URL: plain http, never through a proxy, no redirects, one
// total timeout per request. Built once per wait and reused for every attempt.
class LoopbackProbe {
 public:
  // An `Http` error of the builder kind when libcurl cannot be set up.
  static Result<LoopbackProbe> build(std::chrono::milliseconds timeout);
  LoopbackProbe(LoopbackProbe&& other) noexcept;
  LoopbackProbe(const LoopbackProbe&) = delete;
  LoopbackProbe& operator=(const LoopbackProbe&) = delete;
  LoopbackProbe& operator=(LoopbackProbe&&) = delete;
  ~LoopbackProbe();

  // The status of the answer's status line: the transfer ends there, so neither the rest of the
  // head nor the body is waited for. Nothing for no status line (refused, timed out). `at_most`
  // shortens the probe's timeout for this request only.
  std::optional<long> status(const std::string& url,
                             std::optional<std::chrono::milliseconds> at_most = std::nullopt);

  struct Answer {
    long status = 0;
    std::string body;
  };
  // The status and the body's first `body_limit` bytes: the transfer stops there, so with a
  // limit of 0 only the status is read. Nothing for no answer (refused, timed out, broken).
  // `headers` are "Name: value" lines; they are never logged.
  std::optional<Answer> get(const std::string& url, const std::vector<std::string>& headers = {},
                            std::size_t body_limit = 0);

 private:
  LoopbackProbe(CURL* handle, std::chrono::milliseconds timeout) : handle_(handle), timeout_(timeout) {}
  static std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* self);
  CURL* handle_;
  std::chrono::milliseconds timeout_;
  bool stop_at_status_ = false;
  long status_ = 0;
};

}  // namespace brenvo
