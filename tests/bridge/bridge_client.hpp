#pragma once
// Clients for the bridge tests: libcurl for ordinary requests, a raw loopback socket where the
// test needs bytes no ordinary client sends (half a head, a body that never comes).

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/curl_setup.hpp"

namespace brenvo::testing {

struct HttpReply {
  long status = 0;
  std::string body;
  std::string content_type;
  std::string error;  // curl's error text when the exchange failed
};

struct HttpCall {
  std::string method = "GET";
  std::string path;
  std::vector<std::string> headers;
  std::optional<std::string> body;
  bool chunked = false;  // send the body with chunked transfer coding
};

inline HttpReply http_call(const std::string& base_url, const HttpCall& call) {
  ensure_curl_initialised();
  HttpReply reply;
  CURL* curl = curl_easy_init();
  std::string url = base_url + call.path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);  // a hang guard, not a timing check
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  for (const auto& header : call.headers) headers = curl_slist_append(headers, header.c_str());

  struct Upload {
    std::string_view rest;
  } upload{call.body ? std::string_view(*call.body) : std::string_view()};
  if (call.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  if (call.body && call.chunked) {
    headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, +[](char* out, size_t size, size_t count, void* data) -> size_t {
      auto* up = static_cast<Upload*>(data);
      size_t n = std::min(size * count, std::min<size_t>(up->rest.size(), 5000));
      std::copy_n(up->rest.data(), n, out);
      up->rest.remove_prefix(n);
      return n;
    });
  } else if (call.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* in, size_t size, size_t count, void* data) -> size_t {
    static_cast<std::string*>(data)->append(in, size * count);
    return size * count;
  });
  CURLcode result = curl_easy_perform(curl);
  if (result == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    char* type = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) reply.content_type = type;
  } else {
    reply.error = curl_easy_strerror(result);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

inline int port_of(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// A blocking loopback connection with a receive guard, for hand-made requests.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval guard{60, 0};  // a hang guard, not a timing check
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { close(); }

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until `marker` has arrived (or the server closes); gives everything read so far.
  std::string read_until(std::string_view marker) {
    while (received_.find(marker) == std::string::npos) {
      if (!read_more()) break;
    }
    return received_;
  }
  // Reads until the server closes its side.
  std::string read_all() {
    while (read_more()) {
    }
    return received_;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Whether the last read found the server's side closed (not a failure or the hang guard).
  bool closed_by_server() const { return closed_by_server_; }
  int fd() const { return fd_; }

 private:
  bool read_more() {
    char buffer[16384];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    closed_by_server_ = n == 0;
    if (n <= 0) return false;
    received_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  bool closed_by_server_ = false;
  std::string received_;
};

}  // namespace brenvo::testing
