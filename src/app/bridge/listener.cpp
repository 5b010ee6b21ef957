#include "app/bridge/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "os/poll_now.hpp"

namespace brenvo {

ControlBridgeServer& ControlBridgeServer::operator=(ControlBridgeServer&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ControlBridgeServer::~ControlBridgeServer() {
  if (fd_ >= 0) ::close(fd_);
}

bool ControlBridgeServer::has_waiting_connection() const {
  // When even the question fails, a connection counts as waiting: the caller then rests.
  return poll_now(fd_) != 0;
}

std::expected<ControlBridgeServer::Accepted, std::string> ControlBridgeServer::accept_next() {
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return Accepted{Accepted::Kind::Connection, bridge::Socket(fd)};
    switch (errno) {
      case EINTR:
        continue;
      // Gone before it was taken, or a network error of that one connection (which Linux
      // reports through accept): the listener is fine.
      case EAGAIN:
      case ECONNABORTED:
      case EPROTO:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case EOPNOTSUPP:
      case ENETUNREACH:
      case EPERM:
        return Accepted{};
      // Out of descriptors or memory for now: the pending connection stays queued. The kernel
      // says so before it looks at the queue, so an empty queue is asked about apart; otherwise
      // an idle connection would be closed to make room for nobody.
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        return Accepted{has_waiting_connection() ? Accepted::Kind::OutOfDescriptors : Accepted::Kind::Nothing, {}};
      default:
        return std::unexpected(system_error_text(errno));
    }
  }
}

Result<OpenedControlBridge> open_control_bridge() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_message(fmt::format("bind Brenvo control bridge: {}", system_error_text(errno)));
  ControlBridgeServer server(fd);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(0);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    return fail_message(fmt::format("bind Brenvo control bridge: {}", system_error_text(errno)));
  }

  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return fail_message(fmt::format("read control bridge address: {}", system_error_text(errno)));
  }
  char host[INET_ADDRSTRLEN] = {};
  if (bound.sin_family != AF_INET || ::inet_ntop(AF_INET, &bound.sin_addr, host, sizeof host) == nullptr) {
    return fail_message(fmt::format("read control bridge address: {}", system_error_text(EAFNOSUPPORT)));
  }

  // The connection loop waits in epoll and must never block inside accept().
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail_message(fmt::format("start Brenvo control bridge: {}", system_error_text(errno)));
  }
  return OpenedControlBridge{std::move(server), fmt::format("http://{}:{}", host, ntohs(bound.sin_port))};
}

}  // namespace brenvo
