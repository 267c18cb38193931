#pragma once

// Internals of the HTTP server shared by its HTTP/1.1 and HTTP/2 halves: one accepted connection
// with its deadline, and a wake-up primitive for coroutines on the connection's executor. Not for
// use outside src/net.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <memory>
#include <utility>

#include "net/http_server.hpp"
#include "net/http_types.hpp"
#include "net/idle_trim.hpp"

namespace vestigar::net::detail {

struct ServerContext {
  Handler handler;
  ServerLimits limits;
};

// Wakes one coroutine waiting on the connection's executor. A notification that comes before the
// wait is kept, so a waiter always re-checks its condition in a loop.
class Event {
 public:
  explicit Event(const boost::asio::any_io_executor& executor)
      : timer_(executor, std::chrono::steady_clock::time_point::max()) {}

  void notify() {
    ready_ = true;
    timer_.cancel();
  }

  boost::asio::awaitable<void> wait() {
    while (!ready_) {
      co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    ready_ = false;
  }

 private:
  boost::asio::steady_timer timer_;
  bool ready_ = false;
};

// Like Event, but a waiter is resumed at once, inside notify() and until it waits again: a
// hand-over between two coroutines of one connection costs no round through the loop (each such
// round also polls the kernel for readiness). For coroutines that re-check all shared state after
// each notify() and wait(); not where the notifier is inside a library's callback.
class Handoff {
 public:
  void notify() {
    if (!waiter_) {
      ready_ = true;
      return;
    }
    boost::asio::any_completion_handler<void()> waiter(std::move(waiter_));
    std::move(waiter)();
  }

  boost::asio::awaitable<void> wait() {
    if (std::exchange(ready_, false)) co_return;
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        // Swapped in: Asio 1.26's move assignment of this type wraps it in itself.
        [this](auto handler) {
          boost::asio::any_completion_handler<void()>(std::move(handler)).swap(waiter_);
        },
        boost::asio::use_awaitable);
  }

  // Destroys a waiting coroutine without resuming it. A coroutine that would notify it is being
  // torn down with its loop: otherwise the two would keep each other alive.
  void drop() noexcept { waiter_ = nullptr; }

 private:
  boost::asio::any_completion_handler<void()> waiter_;
  bool ready_ = false;
};

// Drops the wait of the coroutine on the other side of a Handoff when the owner of this object
// ends, which matters only when the loop tears it down: a normal end has woken the other already.
class DropOnExit {
 public:
  explicit DropOnExit(Handoff& handoff) : handoff_(handoff) {}
  DropOnExit(const DropOnExit&) = delete;
  DropOnExit& operator=(const DropOnExit&) = delete;
  ~DropOnExit() { handoff_.drop(); }

 private:
  Handoff& handoff_;
};

// Closes a connection's socket when its deadline passes. Moving the deadline later only stores a
// value; the timer is re-armed when it wakes, so per-request deadlines cost no timer operations.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Watchdog(const boost::asio::any_io_executor& executor)
      : timer_(executor, Clock::time_point::max()) {}

  void expire_after(Clock::duration duration) { expire_at(Clock::now() + duration); }
  void expire_never() { deadline_ = Clock::time_point::max(); }
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }
  bool expired() const noexcept { return expired_; }

  // Runs until stop() or the deadline; then closes `socket`.
  boost::asio::awaitable<void> run(boost::asio::ip::tcp::socket& socket) {
    while (!stopped_) {
      co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (stopped_) break;
      if (deadline_ <= Clock::now()) {
        expired_ = true;
        boost::system::error_code ignored;
        socket.close(ignored);
        break;
      }
      timer_.expires_at(deadline_);
    }
  }

 private:
  void expire_at(Clock::time_point deadline) {
    deadline_ = deadline;
    if (deadline < timer_.expiry()) timer_.expires_at(deadline);  // wakes run() to re-arm
  }

  boost::asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool stopped_ = false;
  bool expired_ = false;
};

// One accepted connection. Its socket's executor (a single-threaded loop, or a strand) runs
// everything that touches the connection.
struct Connection {
  Connection(boost::asio::ip::tcp::socket s, std::shared_ptr<const ServerContext> c)
      : socket(std::move(s)), watchdog(socket.get_executor()), context(std::move(c)) {}

  boost::asio::ip::tcp::socket socket;
  boost::beast::flat_buffer buffer;  // bytes read and not yet consumed
  Watchdog watchdog;
  std::shared_ptr<const ServerContext> context;
  IdleTrim* idle_trim = nullptr;  // its loop's, when the loop has one thread; else none
};

// Serve the connection until it closes. `connection->buffer` holds the bytes read so far (for
// HTTP/2, the client's preface at least); the watchdog is running.
boost::asio::awaitable<void> serve_http1(std::shared_ptr<Connection> connection);
boost::asio::awaitable<void> serve_http2(std::shared_ptr<Connection> connection);

// Expected ends of a connection (peer closed or reset, our own close) rather than failures.
bool is_normal_close(const boost::system::error_code& error) noexcept;

}  // namespace vestigar::net::detail
