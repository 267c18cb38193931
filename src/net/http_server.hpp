#pragma once

// One listening socket serving HTTP/1.1 and cleartext HTTP/2 (prior knowledge), chosen per
// connection by the first bytes.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <system_error>
#include <vector>

#include "net/http_types.hpp"

namespace vestigar::net {

// Per-connection limits, so that one bad peer cannot hold resources for ever.
// - Body: read up to max_body_bytes; beyond it the handler gets BodyStatus::TooLarge (HTTP/1.1:
//   the connection closes after the answer; HTTP/2: the rest of the stream is dropped).
// - Head: HTTP/1.1 answers 431 and closes above max_header_bytes; HTTP/2 answers 431 on the
//   stream (names + values + 32 per field, as HTTP/2 counts them).
// - Time: a new connection must send a request head (or the HTTP/2 preface) within
//   header_timeout; between HTTP/1.1 requests the first byte may take idle_timeout, then the
//   head header_timeout; a request body must arrive within idle_timeout (after a 100 Continue,
//   its first bytes within header_timeout); every write must complete within idle_timeout; an
//   HTTP/2 connection with no request being answered closes after idle_timeout. While a handler
//   or a chunk source is working, only its own deadlines apply.
// - Connections: at most max_connections open at once; further ones wait in the listen backlog
//   until one closes.
// - Framing: an HTTP/1.1 body framed by anything but a lone `chunked` coding or a length is
//   answered 400 and the connection closes (its bytes are never read as a request).
// - Fixed: at most 100 concurrent HTTP/2 streams per connection (further streams are refused
//   one by one); at most 64 KiB of pipelined HTTP/1.1 requests read ahead; at most 64 KiB of a
//   streamed body queued per HTTP/2 stream.
struct ServerLimits {
  std::size_t max_body_bytes = 2 * 1024 * 1024;
  std::size_t max_header_bytes = 64 * 1024;
  std::chrono::seconds header_timeout{30};  // a request head must arrive within this
  std::chrono::seconds idle_timeout{120};   // a connection with nothing in flight is closed
  std::size_t max_connections = 1024;       // open connections at once; more wait to be accepted
};

class HttpServer {
 public:
  class Impl;
  // Opens the listening socket. The error is the operating system's. Each connection runs on its
  // own strand of `executor`, so any number of threads may run it.
  static std::expected<std::unique_ptr<HttpServer>, boost::system::error_code> bind(
      boost::asio::any_io_executor executor, const boost::asio::ip::tcp::endpoint& endpoint,
      Handler handler, ServerLimits limits = {});
  // The same on event loops that are each run by exactly one thread: connections are handed out
  // round robin and live on their loop without a strand (the handler, its upstream transfers and
  // every write of the connection stay on that thread). The acceptor runs on the first loop.
  static std::expected<std::unique_ptr<HttpServer>, boost::system::error_code> bind(
      std::vector<boost::asio::any_io_executor> loops,
      const boost::asio::ip::tcp::endpoint& endpoint, Handler handler, ServerLimits limits = {});
  ~HttpServer();

  boost::asio::ip::tcp::endpoint local_endpoint() const;
  // Accepts and serves connections until accepting fails for good; returns that error.
  boost::asio::awaitable<boost::system::error_code> serve();

  explicit HttpServer(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vestigar::net
