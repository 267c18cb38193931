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

#include "net/http_types.hpp"

namespace vestigar::net {

struct ServerLimits {
  std::size_t max_body_bytes = 2 * 1024 * 1024;
  std::size_t max_header_bytes = 64 * 1024;
  std::chrono::seconds header_timeout{30};  // a request head must arrive within this
  std::chrono::seconds idle_timeout{120};   // a connection with nothing in flight is closed
};

class HttpServer {
 public:
  class Impl;
  // Opens the listening socket. The error is the operating system's.
  static std::expected<std::unique_ptr<HttpServer>, boost::system::error_code> bind(
      boost::asio::any_io_executor executor, const boost::asio::ip::tcp::endpoint& endpoint,
      Handler handler, ServerLimits limits = {});
  ~HttpServer();

  boost::asio::ip::tcp::endpoint local_endpoint() const;
  // Accepts and serves connections until accepting fails for good; returns that error.
  boost::asio::awaitable<boost::system::error_code> serve();

  explicit HttpServer(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vestigar::net
