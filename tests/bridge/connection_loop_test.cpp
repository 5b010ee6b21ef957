// The bridge's connection handling under clients that do not play along: idle and half-sent
// connections, heads dribbled byte by byte, the bound on open connections, descriptors running
// out, routes that wait long, and the reuse and end of request threads.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_fixture.hpp"

namespace brenvo {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::kLiteState;
using testing::RawClient;

using ConnectionLoopTest = testing::BridgeTest;

// The threads of this process, by id.
std::set<int> thread_ids() {
  std::set<int> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(std::stoi(entry.path().filename().string()));
  }
  return ids;
}

std::string get_state_request(std::string_view bearer) {
  return "GET /v1/state HTTP/1.1\r\nHost: x\r\n" + std::string(bearer) + "\r\n\r\n";
}

TEST_F(ConnectionLoopTest, idleAndHalfSentConnectionsTakeNoThreadAndDoNotKeepOutTheTokenHolder) {
  record_runtime(false);
  start_bridge();  // the designed head deadline: the idle connections stay open for the whole test
  const auto threads_before = thread_ids().size();

  std::vector<std::unique_ptr<RawClient>> idle;
  std::vector<std::unique_ptr<RawClient>> half_sent;
  const std::string head = get_state_request(bearer());
  const std::size_t cut = head.find("Bearer ") + 20;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<RawClient>(port()));
    ASSERT_TRUE(idle.back()->connected());
    half_sent.push_back(std::make_unique<RawClient>(port()));
    ASSERT_TRUE(half_sent.back()->connected());
    ASSERT_TRUE(half_sent.back()->send(head.substr(0, cut)));
  }

  // Accepted after all of them, in the order they came.
  RawClient authorised(port());
  ASSERT_TRUE(authorised.send(head));
  auto answer = authorised.read_all();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(answer, EndsWith(kLiteState));
  // No thread for the 200 open connections: at most the one request thread that answered.
  EXPECT_LE(thread_ids().size(), threads_before + 1);

  // They are still open, each waiting for its head: one that finishes it is served.
  ASSERT_TRUE(half_sent[37]->send(head.substr(cut)));
  EXPECT_THAT(half_sent[37]->read_all(), StartsWith("HTTP/1.1 200 "));

  // The loop's end closes the connections it holds.
  stop_bridge();
  EXPECT_EQ(idle[0]->read_all(), "");
  EXPECT_TRUE(idle[0]->closed_by_server());
  EXPECT_EQ(half_sent[99]->read_all(), "");
  EXPECT_TRUE(half_sent[99]->closed_by_server());
}

TEST_F(ConnectionLoopTest, aHeadDribbledByteByByteEndsAtTheHeadDeadlineCountedFromTheAccept) {
  record_runtime(false);
  ControlBridgeOptions options;
  options.max_request_threads = 1;
  options.http.head_deadline = 200ms;
  start_bridge(options);
  RawClient dribbler(port());
  ASSERT_TRUE(dribbler.connected());
  // A head that never ends: one byte, then a short look for an answer, until the server answers.
  // A deadline that each byte pushed back would let it grow past the head size limit (400).
  const std::string head = "GET /v1/state HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(20'000, 'a');
  for (char byte : head) {
    if (!dribbler.send(std::string_view(&byte, 1))) break;
    pollfd ready{dribbler.fd(), POLLIN, 0};
    if (::poll(&ready, 1, 1) > 0) break;
  }
  EXPECT_THAT(dribbler.read_all(), StartsWith("HTTP/1.1 408 "));
  EXPECT_EQ(get_state_when_not_busy().status, 200);  // the only request thread was never taken
}

TEST_F(ConnectionLoopTest, atTheBoundTheOldestConnectionWithoutTheTokenIsClosedFirst) {
  std::filesystem::create_directories(profile_patch().parent_path());
  record_runtime(false);
  ControlBridgeOptions options;
  options.max_open_connections = 3;
  options.http.body_deadline = 10min;
  start_bridge(options);

  // A request that showed the token and holds its request thread, waiting for its body.
  const std::string body = R"({"marketplace":"zelk-fish"})";
  RawClient authorised(port());
  ASSERT_NO_FATAL_FAILURE(hold_a_request_thread(authorised, body.size()));

  // Two idle connections fill the bound; a third closes the oldest idle one.
  RawClient first(port());
  RawClient second(port());
  RawClient third(port());
  EXPECT_EQ(first.read_all(), "");
  EXPECT_TRUE(first.closed_by_server());

  // The next closes the second; its request is served.
  RawClient state(port());
  ASSERT_TRUE(state.send(get_state_request(bearer())));
  EXPECT_THAT(state.read_all(), StartsWith("HTTP/1.1 200 "));
  EXPECT_EQ(second.read_all(), "");
  EXPECT_TRUE(second.closed_by_server());

  // The third is still open and is served, and so is the request that showed the token.
  ASSERT_TRUE(third.send(get_state_request(bearer())));
  EXPECT_THAT(third.read_all(), StartsWith("HTTP/1.1 200 "));
  ASSERT_TRUE(authorised.send(body));
  auto answer = authorised.read_all();
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200 "));
  EXPECT_THAT(answer, EndsWith(R"({"ok":true})"));
  EXPECT_EQ(read(profile_patch()), testing::marketplace_block("false", "true"));
}

TEST_F(ConnectionLoopTest, atTheBoundANewConnectionIsClosedWhenEveryOpenOneShowedTheToken) {
  std::filesystem::create_directories(profile_patch().parent_path());
  ControlBridgeOptions options;
  options.max_open_connections = 1;
  options.http.body_deadline = 10min;
  start_bridge(options);
  const std::string body = R"({"marketplace":"none"})";
  RawClient authorised(port());
  ASSERT_NO_FATAL_FAILURE(hold_a_request_thread(authorised, body.size()));

  RawClient newcomer(port());
  EXPECT_EQ(newcomer.read_all(), "");
  EXPECT_TRUE(newcomer.closed_by_server());

  ASSERT_TRUE(authorised.send(body));
  EXPECT_THAT(authorised.read_all(), EndsWith(R"({"ok":true})"));
}

// Runs in a child of the death test, which the limit below cannot harm: the clients' sockets are
// made first and moved above the limit, so that only the bridge's side needs new descriptors,
// and only a few are left for it.
void serve_with_few_descriptors(const std::string& bearer, int port, int free_descriptors) {
  constexpr int kIdle = 12;
  constexpr int kAboveTheLimit = 900;
  std::vector<int> clients;
  for (int i = 0; i <= kIdle; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    clients.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, kAboveTheLimit + i));
    ::close(fd);
  }
  int highest_low = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    if (fd < kAboveTheLimit) highest_low = std::max(highest_low, fd);
  }
  rlimit limit{static_cast<rlim_t>(highest_low + 1), static_cast<rlim_t>(highest_low + 1)};
  ::setrlimit(RLIMIT_NOFILE, &limit);
  // Fill every hole below the limit, then free a few.
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  for (int i = 0; i < free_descriptors && !fillers.empty(); ++i) {
    ::close(fillers.back());
    fillers.pop_back();
  }

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : clients) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::fputs("connect failed", stderr);
      std::_Exit(1);
    }
  }
  // The idle ones used the free descriptors up; the last one asks for the state.
  int asking = clients.back();
  timeval guard{60, 0};  // a hang guard, not a timing check
  ::setsockopt(asking, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  std::string request = get_state_request(bearer);
  ::send(asking, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(asking, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
  // Without an answer, how the connection ended tells the cause.
  std::string ending = answer.empty() ? (n == 0 ? " (closed without a reply)" : " (" + std::string(std::strerror(errno)) + ")") : "";
  char first_byte;
  bool oldest_closed = ::recv(clients.front(), &first_byte, 1, MSG_DONTWAIT) == 0;
  std::fprintf(stderr, "%s%s|oldest idle closed: %s", answer.substr(0, answer.find("\r\n")).c_str(), ending.c_str(),
               oldest_closed ? "yes" : "no");
  std::_Exit(0);
}

TEST_F(ConnectionLoopTest, whenDescriptorsRunOutTheOldestIdleConnectionMakesRoom) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  record_runtime(false);
  ControlBridgeOptions options;
  options.http.head_deadline = 10min;  // idle connections would hold their descriptors all along
  start_bridge(options);
  // The loop is running (its epoll set made) before the limit comes.
  ASSERT_EQ(get_state().status, 200);
  // With a single free descriptor, a full accept queue and an empty one look alike to accept():
  // the connection just taken must not be closed to make room for nobody.
  for (int free_descriptors : {4, 1}) {
    SCOPED_TRACE(free_descriptors);
    EXPECT_EXIT(serve_with_few_descriptors(bearer(), port(), free_descriptors), ::testing::ExitedWithCode(0),
                "^HTTP/1.1 200 OK\\|oldest idle closed: yes$");
  }
}

TEST_F(ConnectionLoopTest, longRoutesWaitOnThreadsOfTheirOwnAndLeaveTheStateRouteItsThreads) {
  record_runtime(true);
  ControlBridgeOptions options;
  options.max_request_threads = 1;
  options.max_long_request_threads = 2;
  start_bridge(options);
  const std::string stop = "POST /v1/llama/stop HTTP/1.1\r\nHost: x\r\n" + bearer() + "\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> stops;
  {
    // To the stop route this is a llama-server start in progress: it waits for the lock.
    auto starting = app().state<LocalModelsState>().llama_lifecycle.lock();
    for (int i = 0; i < 2; ++i) {
      stops.push_back(std::make_unique<RawClient>(port()));
      ASSERT_TRUE(stops.back()->send(stop));
    }
    RawClient beyond(port());
    ASSERT_TRUE(beyond.send(stop));
    auto busy = beyond.read_all();
    EXPECT_THAT(busy, StartsWith("HTTP/1.1 503 "));
    EXPECT_THAT(busy, EndsWith(R"({"error":"busy"})"));

    auto state = get_state();
    EXPECT_EQ(state.status, 200) << state.error;
  }
  for (auto& waiting : stops) {
    auto answer = waiting->read_all();
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 "));
    EXPECT_THAT(answer, EndsWith(R"({"state":"stopped"})"));
  }
}

TEST_F(ConnectionLoopTest, aRequestWaitingBehindBlockedThreadsGetsAThreadOfItsOwn) {
  record_runtime(false);
  ControlBridgeOptions options;
  options.eager_request_threads = 1;
  options.http.body_deadline = 10min;
  start_bridge(options);
  // The one thread started at once is blocked on a body that does not come.
  RawClient blocking(port());
  ASSERT_NO_FATAL_FAILURE(hold_a_request_thread(blocking, 40));

  auto state = get_state();
  EXPECT_EQ(state.status, 200) << state.error;
  EXPECT_EQ(state.body, kLiteState);
}

// The request threads started while `requests` requests were served one after another.
std::set<int> request_threads_of(int requests, const std::set<int>& before, int port, const std::string& bearer) {
  std::set<int> started;
  for (int i = 0; i < requests; ++i) {
    RawClient client(port);
    EXPECT_TRUE(client.send(get_state_request(bearer)));
    EXPECT_THAT(client.read_all(), StartsWith("HTTP/1.1 200 "));
    for (int id : thread_ids()) {
      if (!before.contains(id)) started.insert(id);
    }
  }
  return started;
}

TEST_F(ConnectionLoopTest, requestThreadsAreReused) {
  record_runtime(false);
  ControlBridgeOptions options;
  // No thread ends while the requests come, and no more than two are ever started: a thread per
  // request would need forty, however fast or slow each ends its request.
  options.idle_thread_limit = 10min;
  options.max_request_threads = 2;
  options.eager_request_threads = 2;
  start_bridge(options);
  const auto started = request_threads_of(40, thread_ids(), port(), bearer());
  EXPECT_GE(started.size(), 1u);
  EXPECT_LE(started.size(), 2u);
}

TEST_F(ConnectionLoopTest, requestThreadsEndWhenIdle) {
  record_runtime(false);
  ControlBridgeOptions options;
  options.idle_thread_limit = 200ms;
  start_bridge(options);
  const auto before = thread_ids();
  EXPECT_FALSE(request_threads_of(5, before, port(), bearer()).empty());
  // Idle, they end: no thread is left that was not there before. A hang guard only.
  bool back = false;
  for (int i = 0; i < 6000 && !back; ++i) {
    auto now = thread_ids();
    back = std::includes(before.begin(), before.end(), now.begin(), now.end());
    if (!back) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(back);
}

// Header lines of about `total` bytes, each a field followed by `folds` continuation lines.
std::vector<std::string> field_lines(std::size_t total, int folds) {
  std::vector<std::string> lines;
  for (std::size_t size = 0, i = 0; size < total; ++i) {
    std::string line = "X-Field-" + std::to_string(i) + ": value\r\n";
    for (int fold = 0; fold < folds; ++fold) line += " more\r\n";
    size += line.size();
    lines.push_back(std::move(line));
  }
  return lines;
}

// Pieces of about 2 KB that each end one byte into the next line: a parser can take every
// complete line of a piece, and only the last byte waits.
std::vector<std::string> pieces_one_byte_into_the_next_line(const std::string& start, const std::vector<std::string>& lines) {
  std::string all = start;
  std::vector<std::size_t> line_starts;
  for (const auto& line : lines) {
    line_starts.push_back(all.size());
    all += line;
  }
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (std::size_t line_start : line_starts) {
    if (line_start + 1 - from >= 2000) {
      pieces.push_back(all.substr(from, line_start + 1 - from));
      from = line_start + 1;
    }
  }
  pieces.push_back(all.substr(from));
  return pieces;
}

// A marketplace body of exactly `size` bytes, sent as chunks of one byte each.
std::string one_byte_chunks(std::size_t size) {
  std::string body = R"({"marketplace":"zelk-fish"})";
  body.resize(size, ' ');
  std::string framed;
  for (char byte : body) framed += std::string("1\r\n") + byte + "\r\n";
  return framed + "0\r\n\r\n";
}

TEST_F(ConnectionLoopTest, bytesSentInPiecesAreBoundedAcrossReadsAndAnsweredAtOnce) {
  std::filesystem::create_directories(profile_patch().parent_path());
  record_runtime(false);
  ControlBridgeOptions options;
  // Far beyond what a prompt answer takes: an answer only at a deadline is a failure.
  options.http.head_deadline = 5s;
  options.http.body_deadline = 5s;
  start_bridge(options);
  constexpr std::size_t kHeadLimit = 16 * 1024;
  constexpr std::size_t kOneRead = 16 * 1024;
  const std::string too_large = testing::error_body("control request body is too large");
  const std::string chunked_post = "POST /v1/marketplace HTTP/1.1\r\nHost: x\r\n" + bearer() +
                                   "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string first_chunk = "1b\r\n{\"marketplace\":\"zelk-fish\"}\r\n";

  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::string status_line;
    std::string body;          // what the answer ends with
    bool bounded_by_the_head;  // the server must have answered before taking more than a head
  };
  const Case cases[] = {
      // More than the limit and one read together, so that the bound below can be missed.
      {"short fields, no token",
       pieces_one_byte_into_the_next_line("GET /v1/state HTTP/1.1\r\nHost: x\r\n", field_lines(48 * 1024, 0)),
       "HTTP/1.1 400 ", "", true},
      {"folded fields, no token",
       pieces_one_byte_into_the_next_line("GET /v1/state HTTP/1.1\r\nHost: x\r\n", field_lines(48 * 1024, 2)),
       "HTTP/1.1 400 ", "", true},
      {"a 15 KiB head of many fields",
       pieces_one_byte_into_the_next_line("GET /v1/state HTTP/1.1\r\nHost: x\r\n" + bearer() + "\r\n",
                                          [] {
                                            auto lines = field_lines(15 * 1024 - 200, 0);
                                            lines.push_back("\r\n");
                                            return lines;
                                          }()),
       "HTTP/1.1 200 ", std::string(kLiteState), false},
      {"a 20 KiB head whose second piece ends it",
       [&] {
         std::string head = "GET /v1/state HTTP/1.1\r\nHost: x\r\n" + bearer() + "\r\n";
         for (const auto& line : field_lines(20 * 1024, 0)) head += line;
         head += "\r\n";
         return std::vector<std::string>{head.substr(0, 10 * 1024), head.substr(10 * 1024)};
       }(),
       "HTTP/1.1 400 ", "", false},
      {"a chunk extension of 100 KiB", {chunked_post, first_chunk + "5;ext=" + std::string(100 * 1024, 'e')},
       "HTTP/1.1 400 ", too_large, false},
      {"a trailer section of 100 KiB",
       pieces_one_byte_into_the_next_line(chunked_post + first_chunk + "0\r\n", field_lines(100 * 1024, 0)),
       "HTTP/1.1 400 ", too_large, false},
      {"65,536 bytes in chunks of one byte", {chunked_post, one_byte_chunks(65'536)}, "HTTP/1.1 200 ",
       R"({"ok":true})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port());
    ASSERT_TRUE(client.connected());
    std::size_t sent = 0;
    for (const auto& piece : c.pieces) {
      if (!client.send(piece)) break;
      sent += piece.size();
      // Pacing, not a timing check: once the answer is there, nothing more is sent.
      pollfd ready{client.fd(), POLLIN, 0};
      if (::poll(&ready, 1, c.bounded_by_the_head ? 100 : 0) > 0) break;
    }
    auto answer = client.read_all();
    EXPECT_THAT(answer, StartsWith(c.status_line));
    EXPECT_THAT(answer, EndsWith(c.body));
    EXPECT_TRUE(client.closed_by_server());
    if (c.bounded_by_the_head) EXPECT_LE(sent, kHeadLimit + kOneRead);
  }
}

TEST_F(ConnectionLoopTest, aFatalStopInARequestAnswersIt500AndTheNextRequestsAreServed) {
  record_runtime(false);
  // A holder of "runtime state" that failed: every state request meets a fatal stop.
  try {
    auto held = app().state<RuntimeState>().info.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ControlBridgeOptions options;
  options.max_request_threads = 1;
  start_bridge(options);
  for (int i = 0; i < 3; ++i) {
    auto dead = get_state_when_not_busy();
    EXPECT_EQ(dead.status, 500) << dead.error;
    EXPECT_EQ(dead.body, "");
  }
}

TEST_F(ConnectionLoopTest, aFailureWhileHandingOneRequestOnClosesItAndTheNextRequestsAreServed) {
  record_runtime(false);
  ControlBridgeOptions options;
  options.max_request_threads = 1;  // a slot lost to the failure would leave none
  auto failures = std::make_shared<std::atomic<int>>(1);
  options.inject_fault = [failures](ControlBridgeOptions::FaultSite site) {
    if (site == ControlBridgeOptions::FaultSite::HandOff && failures->fetch_sub(1) > 0) throw std::bad_alloc();
  };
  start_bridge(options);
  RawClient failed(port());
  ASSERT_TRUE(failed.send(get_state_request(bearer())));
  EXPECT_EQ(failed.read_all(), "");
  for (int i = 0; i < 3; ++i) {
    // Read until the server ends the exchange, which it does only once it has counted the request
    // answered: a client that stopped at the body's end could ask again while the only request
    // thread still counts as taken.
    RawClient client(port());
    ASSERT_TRUE(client.send(get_state_request(bearer())));
    auto answer = client.read_all();
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 "));
    EXPECT_THAT(answer, EndsWith(kLiteState));
  }
}

TEST_F(ConnectionLoopTest, aFailureOfTheLoopItselfStopsTheBridgeAndForgetsItsHandle) {
  record_runtime(false);
  ControlBridgeOptions options;
  auto fail_now = std::make_shared<std::atomic<bool>>(false);
  options.inject_fault = [fail_now](ControlBridgeOptions::FaultSite site) {
    if (site == ControlBridgeOptions::FaultSite::LoopTurn && fail_now->load()) throw std::bad_alloc();
  };
  auto handle = start_control_bridge(app(), options);
  ASSERT_TRUE(handle) << handle.error().text();
  ASSERT_EQ(testing::http_call(handle->url, {"GET", "/v1/state", {"Authorization: Bearer " + handle->token}}).status,
            200);

  ::testing::internal::CaptureStderr();
  fail_now->store(true);
  auto& stored = app().state<ControlBridgeState>().handle;
  for (int i = 0; i < 1000 && stored.lock()->has_value(); ++i) std::this_thread::sleep_for(10ms);  // a hang guard
  EXPECT_FALSE(stored.lock()->has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Brenvo control bridge stopped: std::bad_alloc\n");

  // The next start-up starts a new bridge.
  auto next = start_control_bridge(app());
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_NE(next->token, handle->token);
  EXPECT_EQ(testing::http_call(next->url, {"GET", "/v1/state", {"Authorization: Bearer " + next->token}}).status, 200);
  next->stop->store(true);
}

// Runs in a child of the death test: with the address space capped just above what the process
// maps now, no thread stack fits, so no request thread can start. The request's body is far
// larger than the socket buffers hold: closing the connection at once would reset it while the
// client is still sending.
void ask_while_no_request_thread_can_start(const std::string& bearer, int port) {
  const std::string body(2 * 1024 * 1024, ' ');
  const std::string head = "POST /v1/marketplace HTTP/1.1\r\nHost: x\r\n" + bearer +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  RawClient client(port);
  int small = 16 * 1024;
  ::setsockopt(client.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::size_t mapped_kib = 0;
  {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmSize:")) mapped_kib = std::stoul(line.substr(7));
    }
  }
  rlimit cap{static_cast<rlim_t>(mapped_kib + 2048) * 1024, RLIM_INFINITY};
  ::setrlimit(RLIMIT_AS, &cap);
  const bool sent = client.send(head) && client.send(body);
  std::string answer = client.read_all();
  std::fprintf(stderr, "%s|%s|%s", sent ? "sent" : "reset while sending", answer.substr(0, answer.find("\r\n")).c_str(),
               answer.ends_with(R"({"error":"busy"})") ? "busy" : "no busy body");
  std::_Exit(0);
}

TEST_F(ConnectionLoopTest, whenNoRequestThreadCanStartTheBusyAnswerIsNotLostToAReset) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  start_bridge();
  EXPECT_EXIT(ask_while_no_request_thread_can_start(bearer(), port()), ::testing::ExitedWithCode(0),
              "^sent\\|HTTP/1.1 503 Service Unavailable\\|busy$");
}

}  // namespace
}  // namespace brenvo
