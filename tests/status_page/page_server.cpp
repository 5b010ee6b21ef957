// Serves the embedded status page over HTTP on 127.0.0.1 for the browser tests: every answer comes
// from the real page table through the real lookup, with the real headers. Prints the port it got
// on the first line of standard output, then serves until standard input closes.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "config/app_config.hpp"

namespace {

const brenvo::config::AppContext& context() {
  static const brenvo::config::AppContext value = brenvo::config::app_context(brenvo::config::embedded_status_page_assets());
  return value;
}

std::string reason(int status) { return status == 200 ? "OK" : status == 404 ? "Not Found" : "Bad Request"; }

void send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void answer(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    head.append(buffer, static_cast<std::size_t>(n));
  }
  // "GET /path HTTP/1.1"
  std::size_t method_end = head.find(' ');
  std::size_t target_end = method_end == std::string::npos ? std::string::npos : head.find(' ', method_end + 1);
  std::string response;
  if (target_end == std::string::npos) {
    response = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  } else {
    std::string target = head.substr(method_end + 1, target_end - method_end - 1);
    auto reply = brenvo::config::serve_app_request(context(), target);
    response = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers()) response += name + ": " + value + "\r\n";
    response += "Cache-Control: no-store\r\nContent-Length: " + std::to_string(reply.body.size()) +
                "\r\nConnection: close\r\n\r\n";
    if (head.compare(0, 5, "HEAD ") != 0) response += reply.body;
  }
  send_all(fd, response);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("page_server");
    return 1;
  }
  std::cout << ntohs(address.sin_port) << std::endl;

  // The test's process holds our standard input; when it goes away, so do we.
  std::thread([] {
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    std::_Exit(0);
  }).detach();

  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A browser may open a connection and send nothing yet; each one gets a thread of its own.
    std::thread(answer, fd).detach();
  }
}
