// The readiness wait against a scripted loopback server: only a 2xx answer is ready, the child's
// end wins over further attempts, the wait ends at its limit however the attempts go (after one
// more look once the time is up), and proxies in the environment are never used. The servers run
// in the test, so most cases let them stand for the child's own listener; the proof that a
// listener is the child's own is tested against a server the child does not hold.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/kept_child.hpp"
#include "platform/zelk/process.hpp"
#include "platform/zelk/state.hpp"
#include "support/loopback_http.hpp"
#include "support/loopback_page.hpp"
#include "support/recording_backend.hpp"
#include "support/sandbox.hpp"

namespace brenvo {
namespace {

// A listener on 127.0.0.1 at a free port and the thread that serves it, which ends when the
// listener is shut down. `serve_connection` gets each accepted connection with its request head
// read and owns it.
class LoopbackHttpServer {
 public:
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;
  virtual ~LoopbackHttpServer() = default;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }

 protected:
  LoopbackHttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  // Called by the derived class once it is ready to serve.
  void start() {
    thread_ = std::thread([this] {
      for (;;) {
        int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) break;
        serve_connection(connection, testing::read_request_head(connection));
      }
    });
  }
  // Called by the derived class's destructor, before its members go.
  void stop() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  virtual void serve_connection(int connection, std::string head) = 0;

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Answers each connection with the next status of its script (the last one repeats) and keeps
// the request heads it saw. `before_answer` runs before each answer is sent.
class ScriptedHttpServer : public LoopbackHttpServer {
 public:
  explicit ScriptedHttpServer(std::vector<int> statuses, std::function<void()> before_answer = {})
      : statuses_(std::move(statuses)), before_answer_(std::move(before_answer)) {
    start();
  }
  ~ScriptedHttpServer() override { stop(); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve_connection(int connection, std::string head) override {
    int status;
    {
      std::lock_guard lock(mutex_);
      status = statuses_[std::min(requests_.size(), statuses_.size() - 1)];
      requests_.push_back(std::move(head));
    }
    if (before_answer_) before_answer_();
    std::string reply =
        "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody";
    (void)::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(connection);
  }

  std::vector<int> statuses_;
  std::function<void()> before_answer_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Sends the same start of an answer on every connection and then holds the connection open,
// sending nothing more, until the server ends.
class HoldingHttpServer : public LoopbackHttpServer {
 public:
  explicit HoldingHttpServer(std::string start_of_answer) : start_(std::move(start_of_answer)) { start(); }
  ~HoldingHttpServer() override {
    stop();
    for (int connection : held_) ::close(connection);
  }

 private:
  void serve_connection(int connection, std::string) override {
    (void)::send(connection, start_.data(), start_.size(), MSG_NOSIGNAL);
    held_.push_back(connection);
  }

  std::string start_;
  std::vector<int> held_;  // touched by the serving thread only until it is joined
};

// The servers of these tests are the test's own: they stand for the listener of the child.
bool held_by_the_child(pid_t, std::uint16_t) { return true; }

class ReadinessTest : public testing::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    recording_.app.manage(std::make_shared<ZelkState>());
  }
  void TearDown() override {
    stop_zelk(recording_.app);
    Sandbox::TearDown();
  }
  void put_child(std::vector<std::string> argv) {
    auto child = KeptChild::start({.argv = std::move(argv)});
    ASSERT_TRUE(child) << child.error().error.text();
    *recording_.app.state<ZelkState>().child.lock() = std::move(*child);
  }
  Result<ReadyOutcome> wait(const std::string& url, std::chrono::milliseconds limit) {
    return wait_for_zelk_ready(recording_.app, url, root() / "zelk.log",
                               {.limit = limit, .interval = std::chrono::milliseconds(10),
                                .holds_listener = held_by_the_child});
  }
  testing::RecordingApp recording_;
};

TEST_F(ReadinessTest, OnlyA2xxAnswerIsReady) {
  put_child({"/bin/sleep", "1000"});
  ScriptedHttpServer server({404, 500, 302, 201});
  auto outcome = wait(server.url(), std::chrono::minutes(1));
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(*outcome, ReadyOutcome::Ready);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].rfind("GET / HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_NE(requests[0].find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
}

// One limit for the whole wait, whatever each attempt meets: a refused connection, a wrong
// answer, or a connection that is accepted and never answered, whose request timeout alone
// would outlast the limit many times over.
TEST_F(ReadinessTest, GivesUpWhenItsTimeIsUpWhateverTheAttemptsMeet) {
  struct Case {
    const char* name;
    std::function<std::string()> serve;
  };
  std::optional<ScriptedHttpServer> wrong;
  std::optional<HoldingHttpServer> silent;
  const Case cases[] = {
      {"refused", [] {
         auto port = reserve_loopback_port("reserve", "read");
         return "http://127.0.0.1:" + std::to_string(port.value_or(9)) + "/";
       }},
      {"answered 500", [&] {
         wrong.emplace(std::vector<int>{500});
         return wrong->url();
       }},
      {"never answered", [&] {
         silent.emplace("");
         return silent->url();
       }},
  };
  put_child({"/bin/sleep", "1000"});
  for (const auto& c : cases) {
    const std::string url = c.serve();
    const auto started = std::chrono::steady_clock::now();
    auto outcome = wait_for_zelk_ready(recording_.app, url, root() / "zelk.log",
                                       {.limit = std::chrono::milliseconds(300),
                                        .interval = std::chrono::milliseconds(10),
                                        .request_timeout = std::chrono::seconds(20),
                                        .holds_listener = held_by_the_child});
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().text();
    EXPECT_EQ(*outcome, ReadyOutcome::TimedOut) << c.name;
    // A bound only: one request alone could take 20 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.name;
  }
  // The wrong answers came at the wait's pace, one after another.
  EXPECT_GE(wrong->requests().size(), 2u);
}

TEST_F(ReadinessTest, AnEndedChildOrAnEmptySlotIsExited) {
  ScriptedHttpServer server({500});
  auto empty = wait(server.url(), std::chrono::hours(1));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ReadyOutcome::Exited);
  EXPECT_TRUE(server.requests().empty());

  put_child({"/bin/true"});
  auto ended = wait(server.url(), std::chrono::hours(1));
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, ReadyOutcome::Exited);
}

TEST_F(ReadinessTest, ProxySettingsAreIgnored) {
  // A proxy that refuses every connection: going through it would never be ready.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) set_env(name, "http://127.0.0.1:9");
  for (const char* name : {"no_proxy", "NO_PROXY"}) set_env(name, std::nullopt);
  put_child({"/bin/sleep", "1000"});
  ScriptedHttpServer server({200});
  auto outcome = wait(server.url(), std::chrono::minutes(1));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, ReadyOutcome::Ready);
  ASSERT_EQ(server.requests().size(), 1u);
}

// The status decides: an answer that has sent its status line is judged by it, whatever the server
// does with the rest of its head and its body.
TEST_F(ReadinessTest, TheStatusLineDecidesWithoutWaitingForTheBody) {
  struct Case {
    const char* name;
    std::string start;
    ReadyOutcome expected;
  };
  const Case cases[] = {
      {"status line only", "HTTP/1.1 200 OK\r\n", ReadyOutcome::Ready},
      {"whole head, body held", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", ReadyOutcome::Ready},
      {"part of the body", "HTTP/1.1 201 Created\r\nContent-Length: 100\r\n\r\nhalf", ReadyOutcome::Ready},
      {"a held 503", "HTTP/1.1 503 Busy\r\n", ReadyOutcome::TimedOut},
      {"an interim answer only", "HTTP/1.1 100 Continue\r\n\r\n", ReadyOutcome::TimedOut},
      {"nothing at all", "", ReadyOutcome::TimedOut},
  };
  put_child({"/bin/sleep", "1000"});
  for (const auto& c : cases) {
    HoldingHttpServer server(c.start);
    auto outcome = wait_for_zelk_ready(recording_.app, server.url(), root() / "zelk.log",
                                       {.limit = std::chrono::milliseconds(600),
                                        .interval = std::chrono::milliseconds(10),
                                        .request_timeout = std::chrono::milliseconds(300),
                                        .holds_listener = held_by_the_child});
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().text();
    EXPECT_EQ(*outcome, c.expected) << c.name;
  }
}

// A listener that the child does not hold is never asked, however it would answer: it may be
// another program's, which took the port before the child could bind it.
TEST_F(ReadinessTest, AListenerTheChildDoesNotHoldIsNeverAsked) {
  put_child({"/bin/sleep", "1000"});
  ScriptedHttpServer taker({200});
  auto outcome = wait_for_zelk_ready(recording_.app, taker.url(), root() / "zelk.log",
                                     {.limit = std::chrono::milliseconds(300), .interval = std::chrono::milliseconds(10)});
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(*outcome, ReadyOutcome::TimedOut);
  EXPECT_EQ(taker.requests(), std::vector<std::string>{});
}

// A runtime that answered and then ended did not come up: it is not taken for ready.
TEST_F(ReadinessTest, AChildThatEndsAfterTheAnswerIsNotReady) {
  put_child({"/bin/sleep", "1000"});
  ZelkState& state = recording_.app.state<ZelkState>();
  ScriptedHttpServer server({200}, [&] {
    (void)(*state.child.lock())->stop();
  });
  auto outcome = wait(server.url(), std::chrono::minutes(1));
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(*outcome, ReadyOutcome::Exited);
  EXPECT_EQ(server.requests().size(), 1u);
}

// The host was paused (a suspended laptop, a debugger) past the end of the wait while the
// runtime came up: the clock reads past the end from the first look on, and the runtime gets
// one more look. It is ready when it answers then, and only then.
TEST_F(ReadinessTest, AHostPausedPastTheEndLooksOnceMore) {
  struct Case {
    const char* name;
    int status;
    ReadyOutcome expected;
  };
  const Case cases[] = {
      {"answers 200", 200, ReadyOutcome::Ready},
      {"answers 503", 503, ReadyOutcome::TimedOut},
  };
  put_child({"/bin/sleep", "1000"});
  for (const auto& c : cases) {
    ScriptedHttpServer server({c.status});
    const auto started = std::chrono::steady_clock::now();
    int reads = 0;
    auto outcome = wait_for_zelk_ready(recording_.app, server.url(), root() / "zelk.log",
                                       {.limit = std::chrono::minutes(1),
                                        .interval = std::chrono::milliseconds(10),
                                        .clock = [&] { return reads++ == 0 ? started : started + std::chrono::hours(1); },
                                        .holds_listener = held_by_the_child});
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().text();
    EXPECT_EQ(*outcome, c.expected) << c.name;
    EXPECT_EQ(server.requests().size(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace brenvo
