#include "app/bridge/http.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "support/ascii.hpp"
#include "support/error.hpp"

namespace brenvo::bridge {
namespace http = boost::beast::http;

namespace {

// Request heads larger than this are refused: the bridge's clients send a handful of headers.
constexpr std::uint32_t kHeadLimit = 16 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
// What a body may hold beyond its limit in framing the parser has not taken yet: a chunk-size
// line with its extension, or trailer lines. Real clients send a few bytes of it.
constexpr std::size_t kFramingAllowance = 4 * 1024;

std::string to_std(boost::beast::string_view text) { return std::string(text.data(), text.size()); }

std::string error_text(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return system_error_text(code.value());
  }
  return code.message();
}

// The header lines of a head that the parser has accepted (so lines end with CRLF and every
// field line has a colon after a token name).
std::vector<RawHeader> split_headers(std::string_view head) {
  std::vector<RawHeader> headers;
  auto end_of_line = head.find("\r\n");
  if (end_of_line == std::string_view::npos) return headers;
  head.remove_prefix(end_of_line + 2);  // the request line
  while (!head.empty()) {
    end_of_line = head.find("\r\n");
    std::string_view line = head.substr(0, end_of_line);
    head.remove_prefix(end_of_line == std::string_view::npos ? head.size() : end_of_line + 2);
    if (line.empty()) break;  // the blank line that ends the head
    if (line.front() == ' ' || line.front() == '\t') {
      if (!headers.empty()) headers.back().value.append("\r\n").append(line);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return headers;
}

}  // namespace

std::string format_reply(unsigned status, std::string_view content_type, std::string_view body, bool with_body) {
  auto reason = http::obsolete_reason(http::int_to_status(status));
  std::string reply = fmt::format("HTTP/1.1 {} {}\r\n", status, std::string_view(reason.data(), reason.size()));
  if (!content_type.empty()) reply += fmt::format("content-type: {}\r\n", content_type);
  reply += fmt::format("content-length: {}\r\nconnection: close\r\n\r\n", body.size());
  if (with_body) reply += body;
  return reply;
}

struct HeadReader::State {
  using Parser = http::request_parser<http::string_body>;

  State() : parser(std::make_unique<Parser>()) {
    parser->eager(false);
    // The bearer token is checked before any rule about the body applies. (In this Beast,
    // body_limit(boost::none) refuses every Content-Length instead of lifting the limit.)
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    // The parser's own limit holds only within one call; `feed` counts the head across reads.
    parser->header_limit(kHeadLimit);
  }

  std::unique_ptr<Parser> parser;
  std::string pending;  // bytes received and not yet taken by the parser (after the head: the body's start)
  std::string head;     // the head's bytes as the parser took them
  std::string method;
  std::string target;
  std::vector<RawHeader> headers;
};

HeadReader::HeadReader() : state_(std::make_unique<State>()) {}
HeadReader::HeadReader(HeadReader&&) noexcept = default;
HeadReader& HeadReader::operator=(HeadReader&&) noexcept = default;
HeadReader::~HeadReader() = default;

HeadReader::Progress HeadReader::feed(std::string_view bytes) {
  auto& state = *state_;
  state.pending.append(bytes);
  while (!state.pending.empty()) {
    boost::beast::error_code ec;
    auto used = state.parser->put(boost::asio::buffer(state.pending), ec);
    state.head.append(state.pending, 0, used);
    state.pending.erase(0, used);
    if (ec && ec != http::error::need_more) return Progress::Malformed;
    if (state.parser->is_header_done()) {
      if (state.head.size() > kHeadLimit) return Progress::Malformed;  // its last piece ended it too late
      const auto& message = state.parser->get();
      state.method = to_std(message.method_string());
      state.target = to_std(message.target());
      state.headers = split_headers(state.head);
      return Progress::Complete;
    }
    // Nothing taken: the parser waits for the rest of a line.
    if (used == 0) break;
  }
  // The parser takes every complete line it is given, so its limit alone would let a head sent
  // in pieces grow without end: what the head has taken and what waits count together.
  if (state.head.size() + state.pending.size() > kHeadLimit) return Progress::Malformed;
  return Progress::NeedMore;
}

const std::string& HeadReader::method() const { return state_->method; }
const std::string& HeadReader::target() const { return state_->target; }
const std::vector<RawHeader>& HeadReader::headers() const { return state_->headers; }

struct ControlRequest::Impl {
  Impl(HeadReader h, Socket s, const HttpLimits& l, RequestHooks k)
      : head(std::move(h)), socket(std::move(s)), limits(l), hooks(std::move(k)) {}

  void mark_answered() {
    answered = true;
    if (hooks.answered) std::exchange(hooks.answered, nullptr)();
  }

  HeadReader::State& state() { return *head.state_; }
  bool with_body() const { return head.method() != "HEAD"; }

  // Replies, ends our side, then reads and drops what the client still sends until it closes
  // (or the linger time is up): closing with unread bytes would reset the connection, and the
  // client could lose the reply.
  void send_and_close(unsigned status, std::string_view content_type, std::string_view body) {
    if (answered) return;
    auto reply = format_reply(status, content_type, body, with_body());
    bool sent = socket.write_all(reply, Clock::now() + limits.write_deadline).has_value();
    mark_answered();
    if (sent) {
      socket.shutdown_write();
      if (hooks.linger && hooks.linger(socket)) return;
      auto until = Clock::now() + limits.linger;
      std::array<char, kReadChunk> sink;
      std::size_t dropped = 0;
      while (dropped < kLingerBytes) {
        auto got = socket.read_some(sink, until);
        if (!got || *got == 0) break;
        dropped += *got;
      }
    }
    socket.close();
  }

  HeadReader head;
  Socket socket;
  HttpLimits limits;
  RequestHooks hooks;
  bool body_taken = false;
  bool answered = false;
};

ControlRequest::ControlRequest(HeadReader head, Socket connection, const HttpLimits& limits, RequestHooks hooks)
    : impl_(std::make_unique<Impl>(std::move(head), std::move(connection), limits, std::move(hooks))) {}
ControlRequest::ControlRequest(ControlRequest&&) noexcept = default;

ControlRequest::~ControlRequest() {
  if (impl_ && !impl_->answered) impl_->send_and_close(500, {}, {});
}

const std::string& ControlRequest::method() const { return impl_->head.method(); }
const std::string& ControlRequest::target() const { return impl_->head.target(); }
const std::vector<RawHeader>& ControlRequest::headers() const { return impl_->head.headers(); }
bool ControlRequest::answered() const { return impl_->answered; }

void ControlRequest::respond(unsigned status, std::string_view content_type, std::string_view body) {
  impl_->send_and_close(status, content_type, body);
}

void ControlRequest::respond_without_waiting(unsigned status, std::string_view content_type, std::string_view body) {
  auto& impl = *impl_;
  if (impl.answered) return;
  // Whatever already arrived is dropped first, so closing is less likely to reset the
  // connection before the client has read the reply.
  std::array<char, kReadChunk> sink;
  for (int i = 0; i < 8 && impl.socket.read_available(sink) > 0; ++i) {
  }
  bool sent = impl.socket.write_now(format_reply(status, content_type, body, impl.with_body()));
  impl.mark_answered();
  if (sent) {
    // A body still arriving would turn a close now into a reset, and the client could read that
    // instead of the reply: the loop drops what comes until the client closes.
    impl.socket.shutdown_write();
    if (impl.hooks.linger && impl.hooks.linger(impl.socket)) return;
    for (int i = 0; i < 8 && impl.socket.read_available(sink) > 0; ++i) {
    }
  }
  impl.socket.close();
}

std::expected<std::string, BodyError> ControlRequest::read_body(std::size_t limit) {
  auto& impl = *impl_;
  auto& state = impl.state();
  auto& parser = *state.parser;
  if (impl.body_taken) return std::unexpected(BodyError{false, "the body was already read"});
  impl.body_taken = true;
  if (auto length = parser.content_length(); length && *length > limit) {
    return std::unexpected(BodyError{true, {}});
  }
  parser.body_limit(static_cast<std::uint64_t>(limit));
  parser.eager(true);

  if (!parser.is_done() && parser.get().version() >= 11) {
    auto expect = parser.get().find(http::field::expect);
    if (expect != parser.get().end() && ascii_iequals(to_std(expect->value()), "100-continue")) {
      // A failure shows in the reads that follow.
      (void)impl.socket.write_all("HTTP/1.1 100 Continue\r\n\r\n", Clock::now() + impl.limits.write_deadline);
    }
  }

  auto deadline = Clock::now() + impl.limits.body_deadline;
  std::array<char, kReadChunk> chunk;
  // The body limit counts chunk data only: framing the parser cannot take yet (a chunk-size line
  // or a trailer section that does not end) is bounded here.
  const std::size_t most_held = limit + kFramingAllowance;
  while (!parser.is_done()) {
    std::size_t used = 0;
    if (!state.pending.empty()) {
      boost::beast::error_code ec;
      used = parser.put(boost::asio::buffer(state.pending), ec);
      state.pending.erase(0, used);
      if (ec == http::error::body_limit) return std::unexpected(BodyError{true, {}});
      if (ec && ec != http::error::need_more) return std::unexpected(BodyError{false, ec.message()});
      if (parser.is_done()) break;
      if (used > 0 && !state.pending.empty()) continue;
    }
    if (parser.get().body().size() + state.pending.size() > most_held) return std::unexpected(BodyError{true, {}});
    auto got = impl.socket.read_some(chunk, deadline);
    if (!got) return std::unexpected(BodyError{false, error_text(got.error())});
    if (*got == 0) {
      boost::beast::error_code ec;
      parser.put_eof(ec);
      if (ec) return std::unexpected(BodyError{false, ec.message()});
      break;
    }
    state.pending.append(chunk.data(), *got);
  }
  return std::move(parser.get().body());
}

}  // namespace brenvo::bridge
