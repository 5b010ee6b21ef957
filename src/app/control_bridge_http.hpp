#pragma once
// The control bridge's embedded HTTP/1.1 server, request side: one request per connection, read
// with deadlines, answered exactly once. A request released without an answer is answered 500
// with an empty body, so a request thread that dies still leaves its client an answer.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/control_bridge_socket.hpp"

namespace brenvo::bridge {

// Time limits of one connection. Tests shorten them; the defaults are what the host uses.
struct HttpLimits {
  std::chrono::milliseconds head_deadline{10'000};   // the whole request head, from the accept
  std::chrono::milliseconds body_deadline{10'000};   // the whole body, from its first read
  std::chrono::milliseconds write_deadline{10'000};  // one reply
  std::chrono::milliseconds linger{2'000};           // draining what the client still sends after the reply
};

// A header as it came: the name as sent, the value from its first non-blank byte to the end of
// the line, trailing blanks included (a folded continuation line is kept, with its CRLF, so such
// a value never equals a one-line text).
struct RawHeader {
  std::string name;
  std::string value;
};

struct BodyError {
  bool too_large = false;  // the body holds more than the limit
  std::string text;        // the read error otherwise
};

class ControlRequest {
 public:
  struct Impl;
  explicit ControlRequest(std::unique_ptr<Impl> impl);
  ControlRequest(ControlRequest&&) noexcept;
  ControlRequest& operator=(ControlRequest&&) = delete;
  ControlRequest(const ControlRequest&) = delete;
  ~ControlRequest();

  // The method name and the request target exactly as sent.
  const std::string& method() const;
  const std::string& target() const;
  // The header lines in the order they came.
  const std::vector<RawHeader>& headers() const;

  // Reads the body when it holds at most `limit` bytes; a declared length over the limit is
  // refused before any of it is read. Call at most once.
  std::expected<std::string, BodyError> read_body(std::size_t limit);

  // Sends the reply and closes the connection. Only the first call sends anything.
  void respond(unsigned status, std::string_view content_type, std::string_view body);
  bool answered() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Reads the head of the one request of a freshly accepted connection. A malformed or oversized
// head is answered 400, one still incomplete at the deadline 408; both give nothing, as does a
// client that closes or fails before its head is complete.
std::optional<ControlRequest> receive_request(Socket socket, const HttpLimits& limits);

// Answers a connection whose request is not read at all, without waiting for the client, and
// closes it. For the accept loop, which must never block on one client.
void respond_unread(Socket socket, unsigned status, std::string_view content_type, std::string_view body);

}  // namespace brenvo::bridge
