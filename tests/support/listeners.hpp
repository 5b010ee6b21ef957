#pragma once
// Listening sockets as other programs open them on a port: IPv4 on 127.0.0.1 or 0.0.0.0 (on
// 127.0.0.1 also with SO_REUSEPORT, which lets processes of one user share the port), or IPv6 on
// [::], IPv6-only or dual-stack.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "os/unique_fd.hpp"

namespace brenvo::testing {

enum class Bind { Loopback, LoopbackShared, Any4, V6Only, DualStack };

// A non-blocking listener on `port`; invalid when the kernel refuses it beside the listeners
// already there.
inline UniqueFd listen_on(Bind kind, std::uint16_t port) {
  const bool v6 = kind == Bind::V6Only || kind == Bind::DualStack;
  UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return fd;
  int yes = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (kind == Bind::LoopbackShared) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  int rc = -1;
  if (v6) {
    int only = kind == Bind::V6Only ? 1 : 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_any;
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(kind == Bind::Any4 ? INADDR_ANY : INADDR_LOOPBACK);
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (rc != 0 || ::listen(fd.get(), 4) != 0) return UniqueFd();
  return fd;
}

// True when nothing ever connected to the listener.
inline bool never_connected(const UniqueFd& listener) {
  UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return connection.get() < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace brenvo::testing
