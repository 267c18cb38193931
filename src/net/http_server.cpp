/*
 * Accepts TCP connections on one listening socket and runs each as its own coroutine, on HTTP/1.1
 * or HTTP/2 as its first bytes decide. Binding opens the socket and builds a shared state;
 * `serve()` then loops over taking a slot, accepting and spawning, and a finished connection gives
 * its slot back. The state is reference counted: `serve()` and the running connections hold it, so
 * it outlives the server object, whose destructor only posts the closing of the acceptor and
 * slots.
 */
#include "net/http_server.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <exception>
#include <string_view>

#include "log/log.hpp"
#include "net/server_connection.hpp"

namespace vestigar::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace detail {

// Besides a peer hanging up, this covers a close on this side: a pending read then ends with
// operation_aborted, and a later one with bad_descriptor.
bool is_normal_close(const boost::system::error_code& error) noexcept {
  return error == asio::error::eof || error == asio::error::connection_reset ||
         error == asio::error::broken_pipe || error == asio::error::operation_aborted ||
         error == asio::error::bad_descriptor || error == asio::error::not_connected ||
         error == asio::error::connection_aborted ||
         error == boost::beast::http::error::end_of_stream;
}

}  // namespace detail

namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct ServerState {
  // Members are initialised in declaration order, and two depend on it: `acceptor` and `slots` use
  // the member `executor` because `e` is moved from by then, and `slots` reads `c` before
  // `context` takes it. A limit of 0 is raised to 1, since a channel without capacity would leave
  // `serve()` waiting before its first accept.
  ServerState(asio::any_io_executor e, std::vector<asio::any_io_executor> l,
              std::shared_ptr<const detail::ServerContext> c)
      : executor(std::move(e)),
        loops(std::move(l)),
        acceptor(executor),
        slots(executor, std::max<std::size_t>(1, c->limits.max_connections)),
        context(std::move(c)) {}

  // The executor of a new connection: the next loop, or a new strand when there are none.
  asio::any_io_executor connection_executor() {
    if (loops.empty()) return asio::make_strand(executor);
    const asio::any_io_executor& loop = loops[next_loop];
    // With three loops the index goes 0, 1, 2, 0. It needs no lock because only the accept loop
    // gets here.
    next_loop = (next_loop + 1) % loops.size();
    return loop;
  }

  // A connection gives its place back from its own loop or strand, on any thread.
  void release_slot() {
    // Taking out one element makes room for a waiting `async_send` in `serve()`. The elements
    // carry no information, so the handler ignores its argument.
    slots.try_receive([](boost::system::error_code) {});
  }

  asio::any_io_executor executor;
  std::vector<asio::any_io_executor> loops;  // single-threaded loops; empty: strands of executor
  std::size_t next_loop = 0;
  tcp::acceptor acceptor;
  // One element per open connection, used as a counting semaphore: at the cap, taking a place
  // waits until a connection closes, and the next connection stays in the listen backlog.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slots;
  std::shared_ptr<const detail::ServerContext> context;
};

// Reads until the bytes either differ from the HTTP/2 client preface or match all of it.
asio::awaitable<std::expected<bool, boost::system::error_code>> sniff_http2(
    detail::Connection& connection) {
  for (;;) {
    const auto data = connection.buffer.cdata();
    const std::string_view seen(static_cast<const char*>(data.data()), data.size());
    // Only the bytes both sides have are compared. An empty buffer gives n = 0, which matches and
    // leads to a read; "GET" differs at its first byte and "POST" at its second, while "PRI" alone
    // still needs more. Nothing is consumed, so the serving code finds these bytes in the buffer.
    const std::size_t n = std::min(seen.size(), kHttp2Preface.size());
    if (seen.substr(0, n) != kHttp2Preface.substr(0, n)) co_return false;
    if (n == kHttp2Preface.size()) co_return true;
    auto [error, read] = co_await connection.socket.async_read_some(
        connection.buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::unexpected(error);
    connection.buffer.commit(read);
  }
}

asio::awaitable<void> run_connection(std::shared_ptr<detail::Connection> connection) {
  boost::system::error_code ignored;
  connection->socket.set_option(tcp::no_delay(true), ignored);
  // Runs beside the protocol code on the connection's own executor. The captured pointer keeps the
  // connection alive until the watchdog's coroutine has ended, even if that is after this function
  // returns.
  asio::co_spawn(
      connection->socket.get_executor(),
      [connection]() -> asio::awaitable<void> {
        co_await connection->watchdog.run(connection->socket);
      },
      asio::detached);
  try {
    // Set before sniffing, so that a silent peer is already on the clock.
    connection->watchdog.expire_after(connection->context->limits.header_timeout);
    const auto http2 = co_await sniff_http2(*connection);
    if (!http2) {
      if (!detail::is_normal_close(http2.error())) {
        log::debug(log::kServer, "Connection closed before a request (error={})",
                   http2.error().message());
      }
    } else if (*http2) {
      co_await detail::serve_http2(connection);
    } else {
      co_await detail::serve_http1(connection);
    }
  } catch (const std::exception& e) {
    log::warn(log::kServer, "Connection failed (error={})", e.what());
  }
  // Reached after a normal end and after a caught exception alike.
  connection->watchdog.stop();
  connection->socket.close(ignored);
}

// Errors of the listening socket itself, which another accept would only meet again.
bool is_fatal_accept_error(const boost::system::error_code& error) {
  return error == asio::error::operation_aborted || error == asio::error::bad_descriptor ||
         error == asio::error::invalid_argument || error == asio::error::not_socket;
}

// Running out of descriptors or memory clears up only as connections close: wait a little
// instead of spinning on accept.
bool is_resource_error(const boost::system::error_code& error) {
  // ENFILE means the system-wide file table is full; `no_descriptors` covers only the process's
  // own limit.
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory ||
         error == boost::system::error_code(ENFILE, boost::system::system_category());
}

}  // namespace

class HttpServer::Impl {
 public:
  explicit Impl(std::shared_ptr<ServerState> s) : state(std::move(s)) {}
  std::shared_ptr<ServerState> state;
};

namespace {

std::expected<std::unique_ptr<HttpServer>, boost::system::error_code> bind_server(
    asio::any_io_executor executor, std::vector<asio::any_io_executor> loops,
    const tcp::endpoint& endpoint, Handler handler, ServerLimits limits) {
  auto context = std::make_shared<const detail::ServerContext>(
      detail::ServerContext{std::move(handler), limits});
  auto state =
      std::make_shared<ServerState>(std::move(executor), std::move(loops), std::move(context));
  boost::system::error_code error;
  tcp::acceptor& acceptor = state->acceptor;
  acceptor.open(endpoint.protocol(), error);
  // Must come before bind to have an effect. Each step is skipped once one has failed, so the
  // first error is the one returned.
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(error);
  return std::make_unique<HttpServer>(std::make_unique<HttpServer::Impl>(std::move(state)));
}

}  // namespace

std::expected<std::unique_ptr<HttpServer>, boost::system::error_code> HttpServer::bind(
    asio::any_io_executor executor, const tcp::endpoint& endpoint, Handler handler,
    ServerLimits limits) {
  return bind_server(std::move(executor), {}, endpoint, std::move(handler), limits);
}

std::expected<std::unique_ptr<HttpServer>, boost::system::error_code> HttpServer::bind(
    std::vector<asio::any_io_executor> loops, const tcp::endpoint& endpoint, Handler handler,
    ServerLimits limits) {
  // An empty list would select strand mode in `bind_server`, and `front()` on it is undefined.
  if (loops.empty()) return std::unexpected(asio::error::invalid_argument);
  // Copied out before the vector is moved from.
  asio::any_io_executor first = loops.front();
  return bind_server(std::move(first), std::move(loops), endpoint, std::move(handler), limits);
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  // The acceptor belongs to serve()'s executor: close it there, which ends serve().
  asio::post(impl_->state->executor, [state = impl_->state] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
    state->slots.close();  // also when serve() waits for a place
  });
}

// Tells the port the system chose when bound to port 0; on an error the result is a default
// endpoint.
tcp::endpoint HttpServer::local_endpoint() const {
  boost::system::error_code ignored;
  return impl_->state->acceptor.local_endpoint(ignored);
}

asio::awaitable<boost::system::error_code> HttpServer::serve() {
  // After this copy the coroutine no longer touches the server object, which may be destroyed
  // while it is suspended. The awaitable starts lazily, so the object must still exist when it
  // first runs.
  const std::shared_ptr<ServerState> state = impl_->state;
  for (;;) {
    auto [closed] = co_await state->slots.async_send(boost::system::error_code(),
                                                     asio::as_tuple(asio::use_awaitable));
    if (closed) co_return asio::error::operation_aborted;
    auto [error, socket] = co_await state->acceptor.async_accept(
        state->connection_executor(), asio::as_tuple(asio::use_awaitable));
    if (error) {
      // No connection took this slot. Kept, each failed accept would lower the cap by one until
      // `serve()` waited for ever.
      state->release_slot();
      if (is_fatal_accept_error(error) || !state->acceptor.is_open()) co_return error;
      log::warn(log::kServer, "Accepting a connection failed (error={})", error.message());
      if (is_resource_error(error)) {
        asio::steady_timer pause(state->executor, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    auto connection = std::make_shared<detail::Connection>(std::move(socket), state->context);
    // Only in loop mode: a strand is new for each connection, so nothing could be shared through
    // it.
    if (!state->loops.empty())
      connection->idle_trim = &IdleTrim::of(connection->socket.get_executor());
    // The completion handler runs once however the coroutine ends, so each slot comes back exactly
    // once.
    asio::co_spawn(connection->socket.get_executor(), run_connection(connection),
                   [state](const std::exception_ptr&) { state->release_slot(); });
  }
}

}  // namespace vestigar::net
