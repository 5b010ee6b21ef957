#pragma once
// The control bridge's embedded HTTP/1.1 server, request side: one request per connection. The
// connection loop feeds a request's head to a `HeadReader` as its bytes arrive; a complete head
// and its connection become a `ControlRequest`, which a request thread reads the body of and
// answers exactly once. A request released without an answer is answered 500 with an empty body,
// so a request thread that dies still leaves its client an answer.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/socket.hpp"

namespace brenvo::bridge {

// Time limits of one connection. Tests shorten them; the defaults are what the host uses.
struct HttpLimits {
  std::chrono::milliseconds head_deadline{10'000};   // the whole request head, from the accept
  std::chrono::milliseconds body_deadline{10'000};   // the whole body, from its first read
  std::chrono::milliseconds write_deadline{10'000};  // one reply
  std::chrono::milliseconds linger{2'000};           // draining what the client still sends after the reply
};

// What lingering after a reply reads and drops at most before it closes anyway.
inline constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

// A header as it came: the name as sent, the value from its first non-blank byte to the end of
// the line, trailing blanks included (a folded continuation line is kept, with its CRLF, so such
// a value never equals a one-line text).
struct RawHeader {
  std::string name;
  std::string value;
};

// The head of the one request of a connection, read as its bytes arrive. A head over 16 KiB
// (counted over every piece it came in), or one that is not HTTP/1.x or frames its body
// ambiguously, is malformed.
class HeadReader {
 public:
  enum class Progress { NeedMore, Complete, Malformed };

  HeadReader();
  HeadReader(HeadReader&&) noexcept;
  HeadReader& operator=(HeadReader&&) noexcept;
  ~HeadReader();

  // Takes the bytes that just arrived. Once the head is complete, bytes after it are kept for
  // the body; nothing more may be fed after Complete or Malformed.
  Progress feed(std::string_view bytes);

  // Once complete: the method name and the request target exactly as sent, and the header
  // lines in the order they came.
  const std::string& method() const;
  const std::string& target() const;
  const std::vector<RawHeader>& headers() const;

 private:
  friend class ControlRequest;
  struct State;
  std::unique_ptr<State> state_;
};

struct BodyError {
  bool too_large = false;  // the body holds more than the limit, or its framing more than a few KiB
  std::string text;        // the read error otherwise
};

// What the connection loop asks of a request it hands on.
struct RequestHooks {
  // Called once, when the reply has gone out (or could not): the request no longer counts as
  // under way.
  std::function<void()> answered;
  // Takes the connection after the reply, its sending side shut, to drop what the client still
  // sends and then close it, so that the request's thread is free at once. False when it
  // cannot; the request then lingers itself.
  std::function<bool(Socket&)> linger;
};

class ControlRequest {
 public:
  // A complete head and the connection it came on.
  ControlRequest(HeadReader head, Socket connection, const HttpLimits& limits, RequestHooks hooks = {});
  ControlRequest(ControlRequest&&) noexcept;
  ControlRequest& operator=(ControlRequest&&) = delete;
  ControlRequest(const ControlRequest&) = delete;
  ~ControlRequest();

  const std::string& method() const;
  const std::string& target() const;
  const std::vector<RawHeader>& headers() const;

  // Reads the body when it holds at most `limit` bytes; a declared length over the limit is
  // refused before any of it is read, and chunk framing that the parser cannot take yet (a
  // chunk-size line or trailer section that does not end) as soon as it passes a few KiB.
  // Call at most once.
  std::expected<std::string, BodyError> read_body(std::size_t limit);

  // Sends the reply, then drains what the client still sends (for at most the linger time) and
  // closes the connection, or hands that to the linger hook. Only the first call sends anything.
  void respond(unsigned status, std::string_view content_type, std::string_view body);
  // Sends the reply if it fits in the socket's buffer right now and, without waiting for
  // anything, hands the connection to the linger hook (or closes it when there is none): for the
  // connection loop, which must never block on one client.
  void respond_without_waiting(unsigned status, std::string_view content_type, std::string_view body);
  bool answered() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A whole reply as the bridge sends it: status line, "content-type" when one is given,
// "content-length", "connection: close", and the body unless the request was HEAD.
std::string format_reply(unsigned status, std::string_view content_type, std::string_view body, bool with_body);

}  // namespace brenvo::bridge
