#include "app/bridge/connection_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/bridge/routes.hpp"
#include "app/bridge/state.hpp"
#include "app/bridge/worker_pool.hpp"
#include "os/unique_fd.hpp"
#include "support/error.hpp"

namespace brenvo {
namespace {

using bridge::Clock;
using bridge::Deadline;

constexpr std::size_t kReadChunk = 16 * 1024;
// Connections taken per wake-up, so that a flood of new ones cannot hold up the heads of those
// already open.
constexpr int kAcceptBatch = 64;
constexpr int kEventBatch = 256;
// Reads per wake-up of a lingering connection, for the same reason.
constexpr int kLingerReads = 16;

// What an epoll event names: the listener, the inbox, or a connection by its number. Numbers are
// never reused, so an event for a connection already closed names nothing.
constexpr std::uint64_t kListenerId = 0;
constexpr std::uint64_t kInboxId = 1;
constexpr std::uint64_t kFirstConnectionId = 2;

// Connections whose request thread has sent the reply come back here to linger, so the thread is
// free at once. Shared with the requests, which may outlive the loop: once it is closed, a request
// lingers itself.
class LingerInbox {
 public:
  // Nothing when no event descriptor can be had; requests then linger themselves.
  static std::shared_ptr<LingerInbox> create() {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return nullptr;
    return std::shared_ptr<LingerInbox>(new LingerInbox(fd));
  }

  int fd() const { return wake_.get(); }

  bool take(bridge::Socket& socket) noexcept {
    try {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      bool was_empty = sockets_.empty();
      sockets_.push_back(std::move(socket));
      if (was_empty) {
        std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
      }
      return true;
    } catch (...) {
      return false;
    }
  }

  std::vector<bridge::Socket> drain() {
    // The signal is read before the sockets are taken: one that comes in between signals again.
    std::uint64_t count;
    (void)!::read(wake_.get(), &count, sizeof count);
    std::lock_guard lock(mutex_);
    return std::exchange(sockets_, {});
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    sockets_.clear();
  }

 private:
  explicit LingerInbox(int fd) : wake_(fd) {}
  UniqueFd wake_;
  std::mutex mutex_;
  std::vector<bridge::Socket> sockets_;
  bool closed_ = false;
};

struct Connection {
  enum class Phase {
    Head,       // reading the request head
    Replying,   // sending the loop's own reply
    Lingering,  // reply sent: dropping what the client still sends until it closes
  };
  bridge::Socket socket;
  Phase phase = Phase::Head;
  bool authenticated = false;
  std::optional<bridge::HeadReader> head{std::in_place};
  std::string reply;        // what is still to be sent
  std::size_t dropped = 0;  // bytes read and dropped while lingering
  std::uint64_t id = 0;
  std::list<Connection>::iterator self;
  std::multimap<Deadline, Connection*>::iterator timer;
};

// One request's place in its lane's count of requests under way: counted once its hand-off to a
// thread has succeeded, uncounted once it is answered. Its thread may answer before the loop has
// counted it; it is then never counted. A request that never reaches a thread is never counted.
class UnderWay {
 public:
  explicit UnderWay(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
  void handed_off() {
    if (stage_.exchange(Stage::Counted) == Stage::Waiting) count_->fetch_add(1, std::memory_order_relaxed);
  }
  void answered() {
    if (stage_.exchange(Stage::Answered) == Stage::Counted) count_->fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  enum class Stage { Waiting, Counted, Answered };
  std::shared_ptr<std::atomic<std::size_t>> count_;
  std::atomic<Stage> stage_{Stage::Waiting};
};

// The request threads of one kind of route, and how many of its requests are under way: handed
// on and not yet answered. The bound on those is what answers 503; the threads follow it.
struct Lane {
  Lane(std::size_t max, std::size_t eager, std::chrono::milliseconds idle_limit)
      : max_requests(max), pool(bridge::WorkerPool::create({max, eager, idle_limit})) {}
  std::size_t under_way() const { return unanswered->load(std::memory_order_relaxed); }

  std::size_t max_requests;
  std::shared_ptr<bridge::WorkerPool> pool;
  std::shared_ptr<std::atomic<std::size_t>> unanswered = std::make_shared<std::atomic<std::size_t>>(0);
};

class ConnectionLoop {
 public:
  // The loop uses the caller's application handle: it holds no copy of its own beyond the one
  // the accept thread was given.
  ConnectionLoop(const shell::AppHandle& app, ControlBridgeServer& server, std::string token,
                 const ControlBridgeOptions& options)
      : app_(app),
        server_(server),
        token_(std::move(token)),
        options_(options),
        quick_(options.max_request_threads, options.eager_request_threads, options.idle_thread_limit),
        // Every long route may wait: its requests never wait for each other's threads.
        long_(options.max_long_request_threads, options.max_long_request_threads, options.idle_thread_limit),
        inbox_(LingerInbox::create()) {}

  ~ConnectionLoop() {
    quick_.pool->close();
    long_.pool->close();
    if (inbox_) inbox_->close();
  }

  // Runs until the flag is set (nothing) or the listener fails (its error's text).
  std::optional<std::string> run(const std::atomic<bool>& stop) {
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (epoll_.get() < 0) return system_error_text(errno);
    if (!watch_listener(EPOLLIN)) return system_error_text(errno);
    if (inbox_) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = kInboxId;
      if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, inbox_->fd(), &event) != 0) inbox_.reset();
    }

    std::array<epoll_event, kEventBatch> events;
    while (!stop.load()) {
      int count = ::epoll_wait(epoll_.get(), events.data(), kEventBatch, wait_milliseconds());
      if (count < 0) {
        if (errno == EINTR) continue;
        return system_error_text(errno);
      }
      if (options_.inject_fault) options_.inject_fault(ControlBridgeOptions::FaultSite::LoopTurn);
      bool listener_ready = false;
      for (int i = 0; i < count; ++i) {
        std::uint64_t id = events[i].data.u64;
        if (id == kListenerId) {
          listener_ready = true;
        } else if (id == kInboxId) {
          for (auto& socket : inbox_->drain()) {
            try {
              take_back(std::move(socket));
            } catch (const std::exception&) {
              // No room to record it: it closes without lingering.
            }
          }
        } else if (auto found = by_id_.find(id); found != by_id_.end()) {
          for_connection(id, [&] { on_ready(*found->second); });
        }
      }
      auto now = Clock::now();
      if (listener_paused_until_ && *listener_paused_until_ <= now) {
        if (!watch_listener(EPOLLIN)) return system_error_text(errno);
        listener_paused_until_.reset();
        listener_ready = true;
      }
      if (listener_ready && !listener_paused_until_) {
        if (auto failure = accept_waiting()) return failure;
      }
      now = Clock::now();
      expire(now);
      for (Lane* lane : {&quick_, &long_}) lane->pool->relieve(now, options_.stalled_request_wait);
    }
    return std::nullopt;
  }

 private:
  // A failure while one connection is handled (no memory for its head, its reply or its hand-off)
  // closes that connection; the loop and the other connections go on.
  template <class Body>
  void for_connection(std::uint64_t id, Body&& body) {
    try {
      body();
    } catch (const std::exception&) {
      if (auto found = by_id_.find(id); found != by_id_.end()) close(*found->second);
    }
  }

  // ----- waiting -----

  int wait_milliseconds() const {
    auto now = Clock::now();
    Deadline until = now + options_.accept_wait;
    if (!timers_.empty()) until = std::min(until, timers_.begin()->first);
    if (listener_paused_until_) until = std::min(until, *listener_paused_until_);
    for (const Lane* lane : {&quick_, &long_}) {
      if (auto since = lane->pool->oldest_waiting()) until = std::min(until, *since + options_.stalled_request_wait);
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::max<decltype(left)>(left, 0));
  }

  bool watch_listener(std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = kListenerId;
    int op = listener_watched_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(epoll_.get(), op, server_.native_handle(), &event) != 0) return false;
    listener_watched_ = true;
    return true;
  }

  // Every connection is watched one-shot: after each event it is armed again for what its phase
  // waits for. A connection handed to a request thread stays in the set, disarmed, until it is
  // armed again to linger or closed.
  bool watch(Connection& connection, int op, std::uint32_t events) {
    epoll_event event{};
    event.events = events | EPOLLONESHOT;
    event.data.u64 = connection.id;
    return ::epoll_ctl(epoll_.get(), op, connection.socket.fd(), &event) == 0;
  }
  void arm(Connection& connection, std::uint32_t events) {
    if (!watch(connection, EPOLL_CTL_MOD, events)) close(connection);
  }

  void set_deadline(Connection& connection, Deadline deadline) {
    auto timer = timers_.emplace(deadline, &connection);  // first: a failure leaves the old one in place
    if (connection.timer != timers_.end()) timers_.erase(connection.timer);
    connection.timer = timer;
  }

  // ----- connections -----

  std::size_t open_connections() const { return connections_.size() + quick_.under_way() + long_.under_way(); }

  std::optional<std::string> accept_waiting() {
    bool made_room = false;
    for (int i = 0; i < kAcceptBatch; ++i) {
      auto next = server_.accept_next();
      if (!next) return std::move(next.error());
      switch (next->kind) {
        case ControlBridgeServer::Accepted::Kind::Nothing:
          return std::nullopt;
        case ControlBridgeServer::Accepted::Kind::Connection:
          made_room = false;
          try {
            admit(std::move(next->connection));
          } catch (const std::exception&) {
            // No room to record it: it closes unanswered, and the next one is taken.
          }
          break;
        case ControlBridgeServer::Accepted::Kind::OutOfDescriptors:
          // Idle connections must not lock the bridge by using up the descriptors: one of them
          // makes room. When that is not enough, the waiting connection stays queued and the
          // listener rests for one wait instead of spinning.
          if (!made_room && close_oldest_unauthenticated()) {
            made_room = true;
            break;
          }
          if (!watch_listener(0)) return system_error_text(errno);
          listener_paused_until_ = Clock::now() + options_.accept_wait;
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  Connection& record(bridge::Socket socket) {
    Connection& connection = connections_.emplace_back();
    connection.self = std::prev(connections_.end());
    connection.timer = timers_.end();
    connection.id = next_id_++;
    connection.socket = std::move(socket);
    try {
      by_id_.emplace(connection.id, connection.self);
    } catch (...) {
      connections_.pop_back();  // its socket closes
      throw;
    }
    return connection;
  }

  void admit(bridge::Socket socket) {
    if (open_connections() >= options_.max_open_connections && !close_oldest_unauthenticated()) {
      return;  // every open connection has shown the token: the new one is closed
    }
    Connection& connection = record(std::move(socket));
    for_connection(connection.id, [&] {
      set_deadline(connection, Clock::now() + options_.http.head_deadline);
      if (!watch(connection, EPOLL_CTL_ADD, EPOLLIN)) close(connection);
    });
  }

  // A connection whose request thread sent the reply: it lingers here.
  void take_back(bridge::Socket socket) {
    Connection& connection = record(std::move(socket));
    connection.authenticated = true;
    connection.head.reset();
    connection.phase = Connection::Phase::Lingering;
    for_connection(connection.id, [&] {
      set_deadline(connection, Clock::now() + options_.http.linger);
      if (!watch(connection, EPOLL_CTL_MOD, EPOLLIN) && !watch(connection, EPOLL_CTL_ADD, EPOLLIN)) close(connection);
    });
  }

  bool close_oldest_unauthenticated() {
    auto oldest = std::find_if(connections_.begin(), connections_.end(), [](const Connection& c) { return !c.authenticated; });
    if (oldest == connections_.end()) return false;
    close(*oldest);
    return true;
  }

  // Drops the loop's record of a connection; its socket, if it still has it, closes (and leaves
  // the epoll set with it).
  void close(Connection& connection) {
    if (connection.timer != timers_.end()) timers_.erase(connection.timer);
    by_id_.erase(connection.id);
    connections_.erase(connection.self);
  }

  void on_ready(Connection& connection) {
    switch (connection.phase) {
      case Connection::Phase::Head:
        read_head(connection);
        break;
      case Connection::Phase::Replying:
        send_reply(connection);
        break;
      case Connection::Phase::Lingering:
        linger(connection);
        break;
    }
  }

  void expire(Deadline now) {
    while (!timers_.empty() && timers_.begin()->first <= now) {
      Connection& connection = *timers_.begin()->second;
      if (connection.phase == Connection::Phase::Head) {
        for_connection(connection.id, [&] { reply(connection, 408, {}, {}, true); });
      } else {
        close(connection);
      }
    }
  }

  // ----- phases -----

  void read_head(Connection& connection) {
    ssize_t got = ::recv(connection.socket.fd(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (got > 0) {
      switch (connection.head->feed(std::string_view(buffer_.data(), static_cast<std::size_t>(got)))) {
        case bridge::HeadReader::Progress::NeedMore:
          arm(connection, EPOLLIN);
          return;
        case bridge::HeadReader::Progress::Malformed:
          reply(connection, 400, {}, {}, true);
          return;
        case bridge::HeadReader::Progress::Complete:
          dispatch(connection);
          return;
      }
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      arm(connection, EPOLLIN);
      return;
    }
    close(connection);  // the client closed or failed before its head was complete: nobody to answer
  }

  void dispatch(Connection& connection) {
    const bridge::HeadReader& head = *connection.head;
    const bool with_body = head.method() != "HEAD";
    if (!is_authorized(head.headers(), token_)) {
      reply(connection, 401, kControlContentType, reply_text(error_tree("unauthorized")), with_body);
      return;
    }
    connection.authenticated = true;
    Lane& lane = route_lane(head.method(), head.target()) == RouteLane::Long ? long_ : quick_;
    if (lane.under_way() >= lane.max_requests) {
      reply(connection, 503, kControlContentType, busy_text(), with_body);
      return;
    }
    // Everything that can fail for want of memory comes before the request counts as under way:
    // a failure here closes the connection (or answers it 500, once the request holds it) and
    // costs the lane nothing.
    auto under_way = std::make_shared<UnderWay>(lane.unanswered);
    bridge::RequestHooks hooks;
    hooks.answered = [under_way] { under_way->answered(); };
    if (inbox_) hooks.linger = [inbox = inbox_](bridge::Socket& socket) { return inbox->take(socket); };
    if (options_.inject_fault) options_.inject_fault(ControlBridgeOptions::FaultSite::HandOff);
    // From here on the connection belongs to the request, until it comes back to linger.
    auto bundle = std::make_shared<BridgeRequestBundle>(BridgeRequestBundle{
        app_,
        bridge::ControlRequest(std::move(*connection.head), std::move(connection.socket), options_.http, std::move(hooks)),
        token_});
    close(connection);
    bridge::WorkerPool::Job job = [bundle] { bridge_request_thread_main(std::move(*bundle)); };
    if (lane.pool->try_run(job)) {
      under_way->handed_off();
      return;
    }
    job = nullptr;
    // No thread could be started for it: the client hears so, the connection comes back here to
    // linger (a body still arriving must not turn the close into a reset), and the bridge goes on.
    bundle->request.respond_without_waiting(503, kControlContentType, busy_text());
  }

  static std::string busy_text() { return reply_text(error_tree("busy")); }

  void reply(Connection& connection, unsigned status, std::string_view content_type, std::string_view body,
             bool with_body) {
    connection.head.reset();
    connection.phase = Connection::Phase::Replying;
    connection.reply = bridge::format_reply(status, content_type, body, with_body);
    set_deadline(connection, Clock::now() + options_.http.write_deadline);
    send_reply(connection);
  }

  void send_reply(Connection& connection) {
    while (!connection.reply.empty()) {
      ssize_t sent = ::send(connection.socket.fd(), connection.reply.data(), connection.reply.size(),
                            MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        connection.reply.erase(0, static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        arm(connection, EPOLLOUT);
        return;
      }
      close(connection);
      return;
    }
    // Closing with unread bytes would reset the connection, and the client could lose the
    // reply: end our side and drop what still comes until the client closes.
    connection.socket.shutdown_write();
    connection.phase = Connection::Phase::Lingering;
    set_deadline(connection, Clock::now() + options_.http.linger);
    linger(connection);
  }

  void linger(Connection& connection) {
    for (int i = 0; i < kLingerReads; ++i) {
      ssize_t got = ::recv(connection.socket.fd(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (got > 0) {
        connection.dropped += static_cast<std::size_t>(got);
        if (connection.dropped >= bridge::kLingerBytes) break;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        arm(connection, EPOLLIN);
        return;
      }
      close(connection);  // the client closed, or failed
      return;
    }
    if (connection.dropped >= bridge::kLingerBytes) {
      close(connection);
      return;
    }
    arm(connection, EPOLLIN);  // still sending, within the limit: go on at the next wake-up
  }

  const shell::AppHandle& app_;
  ControlBridgeServer& server_;
  const std::string token_;
  const ControlBridgeOptions options_;
  Lane quick_;
  Lane long_;
  UniqueFd epoll_;
  bool listener_watched_ = false;
  std::optional<Deadline> listener_paused_until_;
  std::shared_ptr<LingerInbox> inbox_;
  std::list<Connection> connections_;  // in the order they were accepted
  std::unordered_map<std::uint64_t, std::list<Connection>::iterator> by_id_;
  std::uint64_t next_id_ = kFirstConnectionId;
  std::multimap<Deadline, Connection*> timers_;
  std::array<char, kReadChunk> buffer_;
};

// Removes the stored handle when it is this loop's, so the next start-up starts a new bridge
// instead of handing the runtime the address of a dead one.
void forget_control_bridge(const shell::AppHandle& app, const std::shared_ptr<std::atomic<bool>>& stop) {
  auto stored = app.state<ControlBridgeState>().handle.lock();
  if (stored->has_value() && (*stored)->stop == stop) stored->reset();
}

}  // namespace

void serve_control_bridge(shell::AppHandle app, ControlBridgeServer server, std::string token,
                          std::shared_ptr<std::atomic<bool>> stop, const ControlBridgeOptions& options) {
  std::optional<std::string> failure;
  try {
    ConnectionLoop loop(app, server, std::move(token), options);
    failure = loop.run(*stop);
  } catch (const std::exception& error) {
    // The loop itself failed (no memory for its own records, say): the bridge is as dead as
    // after a listener error, and is reported and forgotten the same way.
    failure = error.what();
  }
  if (failure) {
    std::fprintf(stderr, "Brenvo control bridge stopped: %s\n", failure->c_str());
    std::fflush(stderr);
    forget_control_bridge(app, stop);
  }
  // Leaving releases the listener (the port closes), the token, the handle and the flag.
}

void bridge_request_thread_main(BridgeRequestBundle bundle) {
  handle_control_request(bundle.app, std::move(bundle.request), bundle.token);
}

}  // namespace brenvo
