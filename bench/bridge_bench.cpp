// The control bridge under the load of its plugin's polling against a static epoll server of our
// own that sends the bridge's exact reply, with the same client in the same run.
//
//   brenvo_bridge_bench [--rounds N] [--requests N] [--clients N]
//
// Each server runs in a child process of its own: the bridge as the host starts it (the host's
// state holders, a lite runtime recorded, the designed limits), the static server as one thread
// with one epoll set. A round sends N requests (GET "/v1/state" with the token, one request per
// connection) from C client threads to each server, in alternating order; every round and server
// uses its own loopback source address, so that closed connections waiting out TIME_WAIT never
// run the client out of ports. Reported per server: latency p50 and p99 (connect to the server's
// close), throughput, errors (anything but the exact expected reply), and CPU time per request;
// for the bridge also its threads before the load, the most seen during it, and after it, once
// its idle request threads have had the time to end.
//
// Each round ends with an abuse round: the same load on the bridge while 64 connections without
// the token send request heads in pieces of about 2 KB, each ending one byte into the next field
// line, one piece every 5 ms, and start again once the bridge answers. Reported: the bridge's
// peak resident memory above what it held before the first abuse round, and the authorised p99.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/bridge/control_bridge.hpp"
#include "features/local_models/state.hpp"
#include "measure.hpp"
#include "platform/runtime/state.hpp"
#include "support/runtime_manifests.hpp"

namespace {

using brenvo::bench::Series;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "bridge bench: %s\n", message.c_str());
  std::exit(1);
}

void write_line(int fd, const std::string& line) {
  std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(1);
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// A child process running `serve`, which reports on the pipe it is given. The child ends with
// this process, whatever way it ends. Gives the child's pid and the reading end.
std::pair<pid_t, int> fork_server(const std::function<void(int report)>& serve) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) die("pipe");
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(report[0]);
    serve(report[1]);
    std::_Exit(0);
  }
  ::close(report[1]);
  return {pid, report[0]};
}

// ----- the servers -----

// The bridge as the host runs it, with a lite runtime recorded. Reports its URL and token, then
// serves until it is killed.
void serve_bridge(int report, const fs::path& home) {
  using namespace brenvo;
  ::setenv("ZELK_HOME", (home / "zelk").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  shell::AppHandle app;
  app.manage(std::make_shared<RuntimeState>());
  app.manage(std::make_shared<LocalModelsState>());
  app.manage(std::make_shared<ControlBridgeState>());
  *app.state<RuntimeState>().info.lock() = RuntimeInfo{home / "runtime", testing::test_runtime_manifest(false)};
  auto handle = start_control_bridge(app);
  if (!handle) die(handle.error().text());
  write_line(report, handle->url);
  write_line(report, handle->token);
  for (;;) ::pause();
}

// One thread, one epoll set: read a head, send the fixed reply, end the sending side, wait for
// the client to close. The bridge does the same for each request, plus its real work.
void serve_static(int report, const std::string& reply) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, SOMAXCONN) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    die("static server: bind");
  }
  write_line(report, std::to_string(ntohs(address.sin_port)));

  struct Connection {
    std::string head;
    std::size_t sent = 0;
    bool replied = false;
  };
  std::map<int, Connection> connections;
  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{EPOLLIN, {.fd = listener}};
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
  std::vector<epoll_event> events(256);
  char buffer[16384];
  auto finish = [&](int fd) {
    ::close(fd);
    connections.erase(fd);
  };
  for (;;) {
    int count = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < count; ++i) {
      int fd = events[i].data.fd;
      if (fd == listener) {
        for (int client; (client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          connections[client] = {};
          epoll_event in{EPOLLIN, {.fd = client}};
          ::epoll_ctl(epoll, EPOLL_CTL_ADD, client, &in);
        }
        continue;
      }
      Connection& connection = connections[fd];
      if (!connection.replied && connection.sent == 0 && connection.head.find("\r\n\r\n") == std::string::npos) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
          finish(fd);
          continue;
        }
        connection.head.append(buffer, static_cast<std::size_t>(got));
        if (connection.head.find("\r\n\r\n") == std::string::npos) continue;
      }
      if (!connection.replied) {
        ssize_t sent = ::send(fd, reply.data() + connection.sent, reply.size() - connection.sent, MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN) {
          finish(fd);
          continue;
        }
        if (sent > 0) connection.sent += static_cast<std::size_t>(sent);
        if (connection.sent < reply.size()) {
          epoll_event out{EPOLLOUT, {.fd = fd}};
          ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &out);
          continue;
        }
        connection.replied = true;
        ::shutdown(fd, SHUT_WR);
        epoll_event in{EPOLLIN, {.fd = fd}};
        ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &in);
        continue;
      }
      // Replied: drop what still comes until the client closes.
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0 && !(got < 0 && errno == EAGAIN)) finish(fd);
    }
  }
}

// ----- the client -----

struct Target {
  std::string name;
  int port;
  pid_t pid;
};

struct RoundResult {
  double p50_ms, p99_ms, per_second, cpu_us_per_request;
  std::size_t errors;
  long max_threads;
  long max_rss_kib;
};

// A number field of /proc/<pid>/status ("Threads:", "VmRSS:" in KiB).
long status_field_of(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}
long threads_of(pid_t pid) { return status_field_of(pid, "Threads:"); }
long rss_kib_of(pid_t pid) { return status_field_of(pid, "VmRSS:"); }

double cpu_seconds_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::size_t after = text.rfind(')');
  std::vector<std::string> fields;
  std::string field;
  for (char c : text.substr(after + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // utime and stime are the 14th and 15th fields; the list starts at the 3rd.
  return static_cast<double>(std::stoull(fields.at(11)) + std::stoull(fields.at(12))) / ::sysconf(_SC_CLK_TCK);
}

// One request on a new connection from `source`; the whole reply, or nothing on failure.
std::string exchange(const sockaddr_in& source, const sockaddr_in& server, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  int on = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  timeval guard{10, 0};  // a hang guard: a request past it counts as an error
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
  std::string reply;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t got;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(got));
    if (got < 0) reply.clear();
  }
  ::close(fd);
  return reply;
}

RoundResult run_round(const Target& target, int source_index, int requests, int clients, const std::string& request,
                      const std::string& expected) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(target.port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  // 127.1.x.y: one address per round and server.
  source.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | static_cast<uint32_t>(source_index + 1));

  std::atomic<int> next{0};
  std::atomic<std::size_t> errors{0};
  std::mutex first_error_mutex;
  std::string first_error;
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<bool> running{true};
  long max_threads = threads_of(target.pid);
  long max_rss_kib = rss_kib_of(target.pid);
  std::thread sampler([&] {
    while (running.load()) {
      max_threads = std::max(max_threads, threads_of(target.pid));
      max_rss_kib = std::max(max_rss_kib, rss_kib_of(target.pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  double cpu_before = cpu_seconds_of(target.pid);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      latencies[c].reserve(static_cast<std::size_t>(requests / clients + 1));
      while (next.fetch_add(1) < requests) {
        auto begun = Clock::now();
        std::string reply = exchange(source, server, request);
        latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
        if (reply != expected && errors.fetch_add(1) == 0) {
          std::lock_guard lock(first_error_mutex);
          first_error = reply.empty() ? "no reply" : reply.substr(0, reply.find("\r\n"));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = cpu_seconds_of(target.pid) - cpu_before;
  running.store(false);
  sampler.join();

  if (!first_error.empty()) std::printf("    first error of the round (%s): %s\n", target.name.c_str(), first_error.c_str());
  std::vector<double> all;
  for (const auto& some : latencies) all.insert(all.end(), some.begin(), some.end());
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))]; };
  return {at(0.50), at(0.99), requests / elapsed, cpu * 1e6 / requests, errors.load(), max_threads, max_rss_kib};
}

// Connections without the token that send an endless request head in pieces of about 2 KB, each
// ending one byte into the next field line (so that a parser can take every line but the last
// byte), one piece every few milliseconds; once the server answers or closes, they start again.
class Abusers {
 public:
  // Slow enough that the bridge mostly reads one piece at a time, as a parser then takes every
  // complete line of each and the head grows with every piece.
  static constexpr int kPieceEveryMs = 5;

  Abusers(int port, int round, int count) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this, port, round, i] { abuse(port, round, i); });
  }
  ~Abusers() { stop(); }
  void stop() {
    running_.store(false);
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  std::size_t answered() const { return answered_.load(); }
  std::size_t pieces() const { return pieces_.load(); }

 private:
  void abuse(int port, int round, int index) {
    const std::string line = "X-Padding: " + std::string(28, 'p') + "\r\n";
    std::string lines;
    while (lines.size() < 2000) lines += line;
    const std::string first = "GET /v1/state HTTP/1.1\r\nHost: 127.0.0.1\r\n" + lines + line.front();
    const std::string next = lines.substr(1) + line.front();
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    // 127.2.x.y: one address per round and abuser.
    source.sin_addr.s_addr = htonl((127u << 24) | (2u << 16) | (static_cast<uint32_t>(round) << 8) |
                                   static_cast<uint32_t>(index + 1));
    while (running_.load()) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return;
      int on = 1;
      ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
      timeval guard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
      // Each piece goes out as it is sent: pieces held back and sent together would reach the
      // bridge as more than one read takes, and a read that ends inside a line spoils the attack.
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0 &&
          ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0) {
        const std::string* piece = &first;
        while (running_.load() &&
               ::send(fd, piece->data(), piece->size(), MSG_NOSIGNAL) == static_cast<ssize_t>(piece->size())) {
          pieces_.fetch_add(1);
          piece = &next;
          pollfd ready{fd, POLLIN, 0};
          if (::poll(&ready, 1, kPieceEveryMs) != 0) {
            char buffer[512];
            if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) answered_.fetch_add(1);
            break;
          }
        }
      }
      ::close(fd);
    }
  }

  std::atomic<bool> running_{true};
  std::atomic<std::size_t> answered_{0};
  std::atomic<std::size_t> pieces_{0};
  std::vector<std::thread> threads_;
};


}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  int requests = 10'000;
  int clients = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (key == "--requests") requests = std::max(1, std::atoi(argv[i + 1]));
    else if (key == "--clients") clients = std::max(1, std::atoi(argv[i + 1]));
    else die("unknown option " + key);
  }
  if (rounds > 100) die("at most 100 rounds");
  ::signal(SIGPIPE, SIG_IGN);
  fs::path home = fs::temp_directory_path() / ("brenvo-bridge-bench-" + std::to_string(::getpid()));
  fs::create_directories(home);

  // The bridge first, then the static server with the bridge's exact reply.
  auto [bridge_pid, bridge_report] = fork_server([&](int report) { serve_bridge(report, home); });
  std::string url = read_line(bridge_report);
  std::string token = read_line(bridge_report);
  ::close(bridge_report);
  if (url.empty() || token.empty()) die("the bridge did not start");
  int bridge_port = std::stoi(url.substr(url.rfind(':') + 1));
  const long threads_before = threads_of(bridge_pid);

  const std::string request = "GET /v1/state HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in bridge_address = loopback;
  bridge_address.sin_port = htons(static_cast<uint16_t>(bridge_port));
  const std::string expected = exchange(loopback, bridge_address, request);
  if (!expected.starts_with("HTTP/1.1 200 ")) die("the bridge's reply: " + expected);

  auto [static_pid, static_report] = fork_server([&](int report) { serve_static(report, expected); });
  int static_port = std::stoi(read_line(static_report));
  ::close(static_report);

  std::printf("%d rounds of %d requests from %d clients, one request per connection; reply %zu bytes\n", rounds,
              requests, clients, expected.size());
  const Target targets[] = {{"static epoll server", static_port, static_pid}, {"control bridge", bridge_port, bridge_pid}};
  constexpr int kAbusers = 64;
  constexpr long kAbuseRssGoalKib = 32 * 1024;
  std::map<std::string, std::vector<RoundResult>> results;
  std::vector<RoundResult> abused;
  long rss_before_abuse_kib = -1;
  std::size_t abusive_answered = 0, abusive_pieces = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      const Target& target = targets[(round + k) % 2];
      int source_index = round * 2 + (&target - targets);
      results[target.name].push_back(run_round(target, source_index, requests, clients, request, expected));
      const RoundResult& r = results[target.name].back();
      std::printf("  round %d %-20s p50 %6.3f ms  p99 %6.3f ms  %8.0f req/s  %6.1f us CPU/req  errors %zu\n", round + 1,
                  target.name.c_str(), r.p50_ms, r.p99_ms, r.per_second, r.cpu_us_per_request, r.errors);
    }
    if (rss_before_abuse_kib < 0) rss_before_abuse_kib = rss_kib_of(bridge_pid);
    {
      Abusers abusers(bridge_port, round, kAbusers);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the abuse under way first
      abused.push_back(run_round(targets[1], 2 * 100 + round, requests, clients, request, expected));
      abusers.stop();
      abusive_answered += abusers.answered();
      abusive_pieces += abusers.pieces();
    }
    const RoundResult& r = abused.back();
    std::printf("  round %d %-20s p50 %6.3f ms  p99 %6.3f ms  %8.0f req/s  %6.1f us CPU/req  errors %zu  "
                "peak RSS +%.1f MB\n",
                round + 1, "bridge under abuse", r.p50_ms, r.p99_ms, r.per_second, r.cpu_us_per_request, r.errors,
                (r.max_rss_kib - rss_before_abuse_kib) / 1024.0);
  }

  // The bridge's request threads end after the designed idle limit.
  const auto idle_limit = brenvo::ControlBridgeOptions{}.idle_thread_limit;
  auto until = Clock::now() + idle_limit + std::chrono::seconds(5);
  long threads_after = threads_of(bridge_pid);
  while (threads_after > threads_before && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    threads_after = threads_of(bridge_pid);
  }

  struct Summary {
    Series p50, p99, rate, cpu;
    std::size_t errors = 0;
    long threads = 0;
  };
  std::map<std::string, Summary> summary;
  for (auto& [name, list] : results) {
    Summary& s = summary[name];
    for (const auto& r : list) {
      s.p50.values.push_back(r.p50_ms);
      s.p99.values.push_back(r.p99_ms);
      s.rate.values.push_back(r.per_second);
      s.cpu.values.push_back(r.cpu_us_per_request);
      s.errors += r.errors;
      s.threads = std::max(s.threads, r.max_threads);
    }
    std::printf("%-20s median p50 %6.3f ms  p99 %6.3f ms (%.3f-%.3f)  %8.0f req/s (%.0f-%.0f)  %6.1f us CPU/req  errors %zu\n",
                name.c_str(), s.p50.median(), s.p99.median(), s.p99.min(), s.p99.max(), s.rate.median(), s.rate.min(),
                s.rate.max(), s.cpu.median(), s.errors);
  }
  const Summary& ours = summary["control bridge"];
  const Summary& reference = summary["static epoll server"];
  std::printf("bridge threads: before %ld, most during the load %ld, after %ld\n", threads_before, ours.threads,
              threads_after);
  double p99_ratio = ours.p99.median() / reference.p99.median();
  double rate_ratio = ours.rate.median() / reference.rate.median();
  std::printf("p99 bridge / static: %.2f (goal <= 1.5)   throughput bridge / static: %.2f (goal >= 0.5)   "
              "errors: %zu (goal 0)   threads back to baseline: %s\n",
              p99_ratio, rate_ratio, ours.errors, threads_after <= threads_before ? "yes" : "no");
  Series abused_p99;
  long abused_rss_kib = 0;
  std::size_t abused_errors = 0;
  for (const auto& r : abused) {
    abused_p99.values.push_back(r.p99_ms);
    abused_rss_kib = std::max(abused_rss_kib, r.max_rss_kib);
    abused_errors += r.errors;
  }
  const long rss_growth_kib = abused_rss_kib - rss_before_abuse_kib;
  std::printf("abuse (%d connections without the token, %zu pieces sent, %zu heads answered): peak RSS growth %.1f MB "
              "(goal < 32 MB)   authorised p99 %.3f ms (%.3f-%.3f; %.3f without abuse)   errors %zu\n",
              kAbusers, abusive_pieces, abusive_answered, rss_growth_kib / 1024.0, abused_p99.median(),
              abused_p99.min(), abused_p99.max(), ours.p99.median(), abused_errors);

  ::kill(bridge_pid, SIGKILL);
  ::kill(static_pid, SIGKILL);
  ::waitpid(bridge_pid, nullptr, 0);
  ::waitpid(static_pid, nullptr, 0);
  fs::remove_all(home);
  bool met = p99_ratio <= 1.5 && rate_ratio >= 0.5 && ours.errors == 0 && threads_after <= threads_before &&
             rss_growth_kib < kAbuseRssGoalKib;
  return met ? 0 : 2;
}
