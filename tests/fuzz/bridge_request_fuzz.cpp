// The control bridge's request reading: the head as it arrives in pieces, the body (by length,
// chunked or to the end of the stream) from a real socket, and the two request records read from
// it. The input is what a client sends on one connection; its first byte also chooses the size of
// the pieces the head arrives in.

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <utility>

#include "app/bridge/bodies.hpp"
#include "app/bridge/http.hpp"
#include "fuzz_input.hpp"

using namespace brenvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);
  bridge::HeadReader head;
  const std::size_t piece = input.empty() ? 1 : 1 + static_cast<unsigned char>(input[0]) % 64;
  auto progress = bridge::HeadReader::Progress::NeedMore;
  std::size_t fed = 0;
  while (fed < input.size() && progress == bridge::HeadReader::Progress::NeedMore) {
    progress = head.feed(input.substr(fed, piece));
    fed += std::min(piece, input.size() - fed);
  }
  if (progress != bridge::HeadReader::Progress::Complete) {
    // The same bytes as a body on their own.
    (void)parse_model_request(input);
    (void)parse_marketplace_request(input);
    return 0;
  }

  // The rest of the connection waits in the socket, and then the client is gone.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  {
    bridge::Socket client(fds[1]);
    (void)client.write_now(input.substr(fed, 65'536));
  }
  bridge::HttpLimits limits;
  limits.head_deadline = limits.body_deadline = limits.write_deadline = limits.linger = std::chrono::milliseconds(100);
  bridge::ControlRequest request(std::move(head), bridge::Socket(fds[0]), limits);
  auto body = request.read_body(kControlBodyLimit);
  if (body) {
    fuzz::require(body->size() <= kControlBodyLimit, "a body over the limit was read");
    (void)parse_model_request(*body);
    (void)parse_marketplace_request(*body);
  }
  request.respond(200, "application/json", "{}");
  return 0;
}
