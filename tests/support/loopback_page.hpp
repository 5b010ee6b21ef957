#pragma once
// What the real-window probes need to serve pages of their own on loopback: a listening socket on
// a free port, a request's head, its percent-encoded reports decoded, and a closing reply.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace brenvo::testing {

struct LoopbackListener {
  int fd = -1;
  int port = 0;
};

// Listens on 127.0.0.1 at a port the system picks. A probe without its server cannot do its part,
// so it ends at once with code 3, `what` naming the server.
inline LoopbackListener listen_on_loopback(const char* what) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror(what);
    std::_Exit(3);
  }
  return {listener, ntohs(address.sin_port)};
}

// The request up to the end of its head, or what came before the peer stopped sending.
inline std::string read_request_head(int peer) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  return request;
}

// "%XX" turned back into its byte; a "%" without two hex digits stays as it is.
inline std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A whole reply on a connection that closes after it; `extra_headers` are full lines ("Name: value\r\n").
inline std::string http_reply(std::string_view status, std::string_view type, std::string_view body,
                              std::string_view extra_headers = {}) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                     type, extra_headers, body.size(), body);
}

inline void send_reply(int peer, std::string_view reply) {
  (void)::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
}

}  // namespace brenvo::testing
