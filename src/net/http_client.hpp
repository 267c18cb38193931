#pragma once

// The outbound HTTP client: POST with a body, the response head before the body, the body whole
// or as a stream of chunks with back-pressure. A transfer runs on the event loop (io_context) of
// the calling coroutine, and each loop keeps its own connection pools (one per engine). Awaitable
// calls resume on the caller's executor and honour terminal cancellation (the transfer is removed
// and its connection closed).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "net/http_types.hpp"
#include "net/transfer_error.hpp"

namespace vestigar::net {

// Which engine carries a transfer.
enum class ClientEngine : std::uint8_t {
  Automatic,  // plain http:// without a proxy on the loop's own HTTP/1.1 client, the rest on
              // libcurl
  Libcurl,    // every transfer on libcurl
};

struct ClientSettings {
  std::chrono::milliseconds timeout{120'000};         // whole transfer, body included
  std::chrono::milliseconds connect_timeout{10'000};  // TCP + TLS (+ proxy)
  // Pooled connections idle this long are closed, also when no new request comes. The pool is
  // shared: the shortest limit of the live clients applies to it.
  std::optional<std::chrono::seconds> max_idle;
  std::optional<std::chrono::seconds> tcp_keepalive;  // idle and interval
  // Certificate authorities trusted for https: a PEM bundle and a hashed folder (OpenSSL's
  // c_rehash form). Unset: the environment's SSL_CERT_FILE / SSL_CERT_DIR when set there, else
  // the system's default.
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;
  ClientEngine engine = ClientEngine::Automatic;
};

struct OutboundRequest {
  std::string url;
  Headers headers;  // sent as given; the client adds only its own standard headers
  std::string body;
};

class BodyStream;

// The most body bytes a transfer holds for its consumer; when full, the transfer pauses (and the
// connection's receive window fills) until the consumer asks for more.
inline constexpr std::size_t kBodyBufferLimit = 64 * 1024;

struct ResponseHead {
  unsigned status = 0;
  Headers headers;  // names lower case
};

// The body of a response whose head has arrived. Destroying it cancels the transfer at once and
// closes its connection (it is not returned to the pool).
class BodyStream {
 public:
  class Impl;
  explicit BodyStream(std::shared_ptr<Impl> impl);
  BodyStream(BodyStream&&) noexcept;
  BodyStream& operator=(BodyStream&&) noexcept;
  ~BodyStream();

  // The next chunk as it arrived, nullopt at the clean end, or the failure. At most a bounded
  // amount is buffered: the transfer pauses until the consumer asks again.
  boost::asio::awaitable<std::expected<std::optional<std::string>, TransferError>> next();
  // What next() would yield at once, without waiting: a chunk that is here already or the clean
  // end. Nullopt when next() would wait, and on a failure (next() reports it). Only on the
  // transfer's own thread; elsewhere always nullopt.
  std::optional<std::optional<std::string>> ready();
  // The whole remaining body, at most `max_bytes` of it. A longer body fails with "response body
  // exceeds N bytes" (a body failure) as soon as the limit is passed, and the transfer is cut
  // (its connection closed): the rest is never read.
  boost::asio::awaitable<std::expected<std::string, TransferError>> read_all(
      std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

  // The most body bytes this transfer held at one time: chunks waiting for the consumer, plus
  // what read_all has gathered so far (diagnostics).
  std::size_t peak_buffered_bytes() const noexcept;

 private:
  std::shared_ptr<Impl> impl_;
};

struct StreamedResponse {
  ResponseHead head;
  BodyStream body;
};

class HttpClient {
 public:
  class Impl;
  // Fills unset CA locations from the environment, and reads the proxy variables there once: which
  // engine carries a transfer follows them as they were now. Fails with the client library's
  // error text.
  static std::expected<std::shared_ptr<HttpClient>, std::string> create(ClientSettings settings);
  ~HttpClient();

  // POSTs the request; completes when the response head has arrived or the attempt failed.
  // The failure's parts are described in net/curl_failure.hpp.
  boost::asio::awaitable<std::expected<StreamedResponse, TransferError>> post(
      OutboundRequest request);

  const ClientSettings& settings() const noexcept;

  // Frees what the client keeps on the loop of `executor` for later transfers (handles and their
  // buffers); pooled connections stay open.
  static void release_spare(const boost::asio::any_io_executor& executor);

  explicit HttpClient(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vestigar::net
