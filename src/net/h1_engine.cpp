// The loop's own HTTP/1.1 client. One engine per event loop (an Asio service of its io_context),
// all of it on the loop's thread (or a strand when several threads run the loop):
// - the request head and body leave in one gathered write; the response is parsed by Beast;
// - every chunk of a chunked answer reaches the consumer as one chunk (a chunk larger than a
//   read is handed over in pieces), and everything parsed from one read is ready at once;
// - back-pressure: reading stops while the consumer holds a full buffer;
// - a keep-alive pool per host and port; idle connections are closed by a timer;
// - deadlines (connect, whole transfer) share one timer per loop, moved only to an earlier time.
// Failures are reported with the libcurl code and text of the same failure, so that callers and
// logs see one vocabulary whichever engine carried the transfer.

#include "net/h1_engine.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/chunk_buffer_pool.hpp"
#include "net/completion_batch.hpp"
#include "net/curl_failure.hpp"
#include "net/write_at_once.hpp"
#include "text/ascii.hpp"

namespace vestigar::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// Bytes asked of the socket per read.
constexpr std::size_t kReadBytes = 16 * 1024;
// A chunk longer than this reaches the consumer in pieces of about this size.
constexpr std::size_t kPieceBytes = 16 * 1024;
// Idle connections a loop keeps per host and port at most.
constexpr std::size_t kMaxPooled = 512;
// Parsed targets kept per loop (the targets are few: the upstream and the local model).
constexpr std::size_t kMaxTargets = 16;
constexpr std::uint32_t kHeaderLimit = 100 * 1024;
// Without a configured limit, pooled connections close after libcurl's default idle time.
constexpr std::chrono::seconds kDefaultMaxIdle{118};
// Resolved host names are reused this long, as libcurl's cache does.
constexpr std::chrono::seconds kResolveCacheTime{60};

long long milliseconds_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// What a URL says about where a request goes.
struct Location {
  std::string host;         // a name, or an address (IPv6 without brackets)
  std::uint16_t port = 80;  //
  std::string host_header;  // the Host header's value
  std::string path;         // the request target: path and query
  std::optional<asio::ip::address> address;
};

bool suitable(const urls::url_view& view) {
  if (view.scheme_id() != urls::scheme::http || view.has_userinfo() || !view.has_authority()) {
    return false;
  }
  if (view.has_port() && !view.port().empty() && view.port_number() == 0) return false;
  switch (view.host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      return true;
    case urls::host_type::name:
      return !view.encoded_host().empty() &&
             view.encoded_host().find('%') == std::string_view::npos;
    default:
      return false;
  }
}

// The host of a URL this engine takes (brackets of an IPv6 address removed), without copying.
std::optional<std::string_view> host_if_suitable(std::string_view url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed || !suitable(*parsed)) return std::nullopt;
  std::string_view host = parsed->encoded_host();
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return host;
}

// Null when the URL is not plain http:// this engine takes.
std::optional<Location> locate(std::string_view url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed || !suitable(*parsed)) return std::nullopt;
  const urls::url_view& view = *parsed;
  Location location;
  switch (view.host_type()) {
    case urls::host_type::ipv4:
      location.host = view.host_ipv4_address().to_string();
      location.address = asio::ip::make_address_v4(view.host_ipv4_address().to_uint());
      break;
    case urls::host_type::ipv6: {
      location.host = view.host_ipv6_address().to_string();
      error_code error;
      location.address = asio::ip::make_address_v6(location.host, error);
      if (error) return std::nullopt;
      break;
    }
    case urls::host_type::name: {
      const std::string_view name = view.encoded_host();
      if (name.empty() || name.find('%') != std::string_view::npos) return std::nullopt;
      location.host = std::string(name);
      break;
    }
    default:
      return std::nullopt;
  }
  if (view.has_port() && !view.port().empty()) {
    if (view.port_number() == 0) return std::nullopt;
    location.port = view.port_number();
  }
  location.host_header =
      view.host_type() == urls::host_type::ipv6 ? "[" + location.host + "]" : location.host;
  if (location.port != 80) location.host_header += ":" + std::to_string(location.port);
  location.path = view.encoded_path().empty() ? "/" : std::string(view.encoded_path());
  if (view.has_query()) {
    location.path += '?';
    location.path += view.encoded_query();
  }
  return location;
}

}  // namespace

struct H1Transfer;

struct H1Connection {
  explicit H1Connection(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
  beast::flat_buffer buffer;
  std::string head;  // the request head, its room kept for the next request
  Clock::time_point idle_since;
  bool reused = false;  // taken from the pool
};

// A host and port: the resolved addresses and the idle connections.
struct H1Pool {
  std::vector<tcp::endpoint> resolved;
  Clock::time_point resolved_at;
  std::vector<std::shared_ptr<H1Connection>> idle;  // oldest first
};

struct H1Target {
  Location location;
  H1Pool* pool = nullptr;
};

class H1Engine;

enum class Phase : std::uint8_t { Waiting, Connecting, Sending, Done };

struct H1Transfer;

// Beast's parser with the head's fields and the body going straight to the transfer: the
// fields into the response head (names lower case), the body into chunks for the consumer.
class ResponseReader final : public http::basic_parser<false> {
 public:
  explicit ResponseReader(H1Transfer& transfer) : transfer_(transfer) {
    body_limit(boost::none);  // read_all enforces the caller's limit
    header_limit(kHeaderLimit);
  }
  unsigned status() const noexcept { return status_; }
  // A 1xx head other than 101: the final head follows.
  bool interim() const noexcept { return status_ >= 100 && status_ < 200 && status_ != 101; }

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       error_code& error) override {
    error = http::error::bad_method;  // never called for a response parser
  }
  void on_response_impl(int code, beast::string_view, int, error_code&) override {
    status_ = static_cast<unsigned>(code);
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t remain, beast::string_view body,
                                 error_code&) override;
  void on_finish_impl(error_code&) override {}

  H1Transfer& transfer_;
  unsigned status_ = 0;
};

struct H1Transfer final : Transfer {
  using Transfer::Transfer;

  void take_body(const char* bytes, std::size_t length);
  // A whole chunk of a chunked body, while no piece is pending: handed over at once.
  void take_chunk(const char* bytes, std::size_t length);
  void flush_piece();

  const H1Target* target = nullptr;
  std::unique_ptr<H1Target> own_target;  // when the loop keeps enough targets already
  std::shared_ptr<H1Connection> connection;
  std::optional<ResponseReader> parser;
  std::string piece;  // body bytes not handed over yet
  Phase phase = Phase::Waiting;
  Clock::time_point started;
  Clock::time_point deadline;
  Clock::time_point connect_deadline;
  std::uint64_t received = 0;    // response bytes read on the current connection
  std::uint64_t body_bytes = 0;  // body bytes parsed
  unsigned attempt = 0;          // handlers of an older attempt are stale
  bool retried = false;
  bool sent = false;       // the request has been written whole
  bool receiving = false;  // a read or a wait for readability is pending
  std::size_t active_index = 0;
};

void ResponseReader::on_field_impl(http::field, beast::string_view name, beast::string_view value,
                                   error_code&) {
  if (interim()) return;
  std::string lower_name(name.data(), name.size());
  for (char& c : lower_name) c = text::ascii_lower(c);
  transfer_.head.headers.push_back(
      {std::move(lower_name), std::string(value.data(), value.size())});
}

std::size_t ResponseReader::on_body_impl(beast::string_view body, error_code&) {
  transfer_.take_body(body.data(), body.size());
  return body.size();
}

std::size_t ResponseReader::on_chunk_body_impl(std::uint64_t remain, beast::string_view body,
                                               error_code&) {
  if (body.size() == remain && transfer_.piece.empty()) {
    transfer_.take_chunk(body.data(), body.size());  // the whole chunk is in this read
    return body.size();
  }
  transfer_.take_body(body.data(), body.size());
  if (body.size() == remain) transfer_.flush_piece();  // the chunk is complete
  return body.size();
}

void H1Transfer::take_body(const char* bytes, std::size_t length) {
  body_bytes += length;
  if (!piece.empty() && piece.size() + length > kPieceBytes) flush_piece();
  if (piece.empty()) {
    piece = ChunkBufferPool::of_this_thread().fill(bytes, length);
  } else {
    piece.append(bytes, length);
  }
}

void H1Transfer::take_chunk(const char* bytes, std::size_t length) {
  body_bytes += length;
  deliver_chunk(ChunkBufferPool::of_this_thread().fill(bytes, length));
}

void H1Transfer::flush_piece() {
  if (piece.empty()) return;
  deliver_chunk(std::move(piece));
  piece.clear();
}

// Changes whenever an engine is made or destroyed: a loop's address may come back for another
// loop, and a thread's cached engine must not outlive its loop.
std::atomic<std::uint64_t> engine_generation{1};

class H1Engine final : public asio::execution_context::service, public TransferEngine {
 public:
  static asio::execution_context::id id;

  explicit H1Engine(asio::execution_context& context)
      : asio::execution_context::service(context),
        TransferEngine(static_cast<asio::io_context&>(context)),
        deadline_timer_(io_),
        sweep_timer_(io_),
        resolver_(io_) {
    engine_generation.fetch_add(1, std::memory_order_acq_rel);
  }

  H1Engine(const H1Engine&) = delete;
  H1Engine& operator=(const H1Engine&) = delete;
  ~H1Engine() override { engine_generation.fetch_add(1, std::memory_order_acq_rel); }

  std::shared_ptr<Transfer> make_transfer(const ClientSettings& settings,
                                          OutboundRequest request) override {
    return std::make_shared<H1Transfer>(*this, settings, std::move(request));
  }

  void start(const std::shared_ptr<Transfer>& shared) override {
    auto transfer = std::static_pointer_cast<H1Transfer>(shared);
    if (transfer->finished) return;
    transfer->target = target_for(*transfer);
    if (transfer->target == nullptr) {
      transfer->fail(setup_error("the URL does not suit the HTTP/1.1 engine"));
      return;
    }
    const Clock::time_point now = Clock::now();
    transfer->started = now;
    transfer->deadline = now + std::max(transfer->settings.timeout, std::chrono::milliseconds(1));
    transfer->connect_deadline =
        now + std::max(transfer->settings.connect_timeout, std::chrono::milliseconds(1));
    transfer->active_index = active_.size();
    active_.push_back(transfer);
    schedule_deadline(std::min(transfer->deadline, transfer->connect_deadline));
    acquire(transfer);
  }

  void release_spare() {
    for (auto& [pool_key, pool] : pools_) {
      for (auto& connection : pool->idle) {
        connection->buffer.shrink_to_fit();
        std::string().swap(connection->head);
      }
    }
  }

  void cancel(Transfer& base) override {
    auto& transfer = static_cast<H1Transfer&>(base);
    if (transfer.finished) return;
    transfer.abandon();
    end(transfer, /*reusable=*/false);
  }

 private:
  void resume(Transfer& base) override {
    auto& transfer = static_cast<H1Transfer&>(base);
    if (transfer.phase == Phase::Done || transfer.receiving || !transfer.connection) return;
    if (transfer.active_index >= active_.size() ||
        active_[transfer.active_index].get() != &transfer) {
      return;
    }
    receive(active_[transfer.active_index]);
  }

  void shutdown() override {
    stopped_.store(true, std::memory_order_release);
    // Waiters are dropped, not completed: the loop is going away with their coroutines.
    std::vector<std::shared_ptr<H1Transfer>> transfers = std::move(active_);
    active_.clear();
    std::vector<Completion<HeadResult>> heads;
    std::vector<Completion<ChunkResult>> chunks;
    for (auto& transfer : transfers) {
      transfer->finished = true;
      heads.push_back(std::move(transfer->head_waiter));
      chunks.push_back(std::move(transfer->chunk_waiter));
      close(transfer->connection);
      transfer->connection.reset();
      transfer->parser.reset();
    }
    for (auto& [pool_key, pool] : pools_) {
      for (auto& connection : pool->idle) close(connection);
    }
    pools_.clear();
    targets_.clear();
    deadline_timer_.timer.cancel();
    sweep_timer_.timer.cancel();
    resolver_.cancel();
    heads.clear();
    chunks.clear();
  }

  // --- targets and pools ---

  const H1Target* target_for(H1Transfer& transfer) {
    const std::string& url = transfer.request.url;
    if (const auto found = targets_.find(url); found != targets_.end()) return found->second.get();
    std::optional<Location> location = locate(url);
    if (!location) return nullptr;
    const std::string pool_key = location->host + ":" + std::to_string(location->port);
    auto& pool = pools_[pool_key];
    if (!pool) pool = std::make_unique<H1Pool>();
    auto target = std::make_unique<H1Target>(H1Target{std::move(*location), pool.get()});
    const H1Target* kept = target.get();
    if (targets_.size() >= kMaxTargets) {
      transfer.own_target = std::move(target);
      return kept;
    }
    targets_.emplace(url, std::move(target));
    return kept;
  }

  void acquire(const std::shared_ptr<H1Transfer>& transfer) {
    H1Pool& pool = *transfer->target->pool;
    if (!transfer->retried && !pool.idle.empty()) {
      transfer->connection = std::move(pool.idle.back());
      pool.idle.pop_back();
      transfer->connection->reused = true;
      send(transfer);
      return;
    }
    connect(transfer);
  }

  void connect(const std::shared_ptr<H1Transfer>& transfer) {
    transfer->phase = Phase::Connecting;
    const Location& location = transfer->target->location;
    H1Pool& pool = *transfer->target->pool;
    if (location.address) {
      connect_to(transfer, {tcp::endpoint(*location.address, location.port)}, 0, {});
      return;
    }
    if (!pool.resolved.empty() && Clock::now() - pool.resolved_at < kResolveCacheTime) {
      connect_to(transfer, pool.resolved, 0, {});
      return;
    }
    resolver_.async_resolve(
        location.host, std::to_string(location.port), tcp::resolver::numeric_service,
        asio::bind_executor(executor_, [this, transfer, attempt = transfer->attempt](
                                           error_code error, tcp::resolver::results_type found) {
          if (attempt != transfer->attempt || stopped()) return;
          if (error || found.empty()) {
            fail(*transfer, CURLE_COULDNT_RESOLVE_HOST,
                 "Could not resolve host: " + transfer->target->location.host, 0,
                 TransferStage::Connect);
            return;
          }
          H1Pool& resolved_pool = *transfer->target->pool;
          resolved_pool.resolved.clear();
          for (const auto& entry : found) resolved_pool.resolved.push_back(entry.endpoint());
          resolved_pool.resolved_at = Clock::now();
          connect_to(transfer, resolved_pool.resolved, 0, {});
        }));
  }

  void connect_to(const std::shared_ptr<H1Transfer>& transfer, std::vector<tcp::endpoint> endpoints,
                  std::size_t index, error_code last_error) {
    const Location& location = transfer->target->location;
    if (index >= endpoints.size()) {
      fail(*transfer, CURLE_COULDNT_CONNECT,
           fmt::format("Failed to connect to {} port {} after {} ms: Couldn't connect to server",
                       location.host, location.port, milliseconds_since(transfer->started)),
           last_error.value(), TransferStage::Connect);
      return;
    }
    const tcp::endpoint endpoint = endpoints[index];
    auto connection = std::make_shared<H1Connection>(io_);
    error_code error;
    // Opened by hand for SOCK_CLOEXEC: the process starts helpers of its own.
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    const std::size_t tried_all = endpoints.size();
    if (fd < 0) {
      connect_to(transfer, std::move(endpoints), tried_all,
                 error_code(errno, boost::system::system_category()));
      return;
    }
    connection->socket.assign(endpoint.protocol(), fd, error);
    if (!error) connection->socket.set_option(tcp::no_delay(true), error);
    if (!error) connection->socket.non_blocking(true, error);
    if (!error && transfer->settings.tcp_keepalive) {
      const int seconds =
          std::max<int>(static_cast<int>(transfer->settings.tcp_keepalive->count()), 1);
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
    }
    if (error) {
      close(connection);
      connect_to(transfer, std::move(endpoints), tried_all, error);
      return;
    }
    transfer->connection = connection;
    connection->socket.async_connect(
        endpoint,
        asio::bind_executor(executor_,
                            [this, transfer, connection, index, endpoints = std::move(endpoints),
                             attempt = transfer->attempt](error_code failure) mutable {
                              if (attempt != transfer->attempt || stopped()) return;
                              if (failure) {
                                close(connection);
                                transfer->connection.reset();
                                connect_to(transfer, std::move(endpoints), index + 1, failure);
                                return;
                              }
                              send(transfer);
                            }));
  }

  void send(const std::shared_ptr<H1Transfer>& transfer) {
    transfer->phase = Phase::Sending;
    transfer->received = 0;
    transfer->sent = false;
    transfer->parser.emplace(*transfer);
    transfer->head.headers.clear();
    transfer->head.headers.reserve(16);
    H1Connection& connection = *transfer->connection;
    write_head(*transfer, connection.head);
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(connection.head),
                                                       asio::buffer(transfer->request.body)};
    // What the socket does not take at once goes out asynchronously.
    error_code error;
    const std::size_t n = write_at_once(connection.socket, buffers, error);
    if (error) {
      sent_failed(transfer, error);
      return;
    }
    if (n == asio::buffer_size(buffers)) {
      transfer->sent = true;
    } else {
      asio::async_write(connection.socket, unwritten(buffers, n),
                        asio::bind_executor(executor_, [this, transfer, keep = transfer->connection,
                                                        attempt = transfer->attempt](
                                                           error_code failure, std::size_t) {
                          if (attempt != transfer->attempt || stopped()) return;
                          if (failure) {
                            sent_failed(transfer, failure);
                            return;
                          }
                          transfer->sent = true;
                        }));
    }
    // The answer is read while the body goes out: a server may answer before it has read all.
    receive(transfer);
  }

  void sent_failed(const std::shared_ptr<H1Transfer>& transfer, error_code error) {
    if (may_retry(*transfer)) {
      retry(transfer);
      return;
    }
    fail(*transfer, CURLE_SEND_ERROR, "Send failure: " + error.message(), error.value(),
         transfer->head_complete ? TransferStage::Body : TransferStage::Request);
  }

  static void write_head(const H1Transfer& transfer, std::string& head) {
    const Location& location = transfer.target->location;
    head.clear();
    head += "POST ";
    head += location.path;
    head += " HTTP/1.1\r\n";
    bool has_host = false;
    bool has_accept = false;
    for (const Header& header : transfer.request.headers) {
      if (text::iequals_ascii(header.name, "host")) has_host = true;
      if (text::iequals_ascii(header.name, "accept")) has_accept = true;
    }
    if (!has_host) {
      head += "Host: ";
      head += location.host_header;
      head += "\r\n";
    }
    // The head libcurl sends for https upstreams has it too: the same request whatever the scheme.
    if (!has_accept) head += "Accept: */*\r\n";
    for (const Header& header : transfer.request.headers) {
      // The body's framing is the client's own; no 100 Continue is ever awaited.
      if (text::iequals_ascii(header.name, "content-length") ||
          text::iequals_ascii(header.name, "transfer-encoding") ||
          text::iequals_ascii(header.name, "expect")) {
        continue;
      }
      head += header.name;
      head += header.value.empty() ? ":" : ": ";
      head += header.value;
      head += "\r\n";
    }
    head += "Content-Length: ";
    head += std::to_string(transfer.request.body.size());
    head += "\r\n\r\n";
  }

  // Reads the answer's next bytes. Asio tries the read at once (this version counts only an end of
  // stream as having emptied the socket) and otherwise queues it without touching the epoll
  // registration.
  void receive(const std::shared_ptr<H1Transfer>& transfer) {
    H1Connection& connection = *transfer->connection;
    transfer->receiving = true;
    connection.socket.async_read_some(
        connection.buffer.prepare(kReadBytes),
        asio::bind_executor(
            executor_, [this, transfer, keep = transfer->connection, attempt = transfer->attempt](
                           error_code error, std::size_t n) {
              if (attempt != transfer->attempt || stopped()) return;
              transfer->receiving = false;
              if (strand_) {
                received(transfer, error, n);
                return;
              }
              CompletionBatch batch(io_);
              received(transfer, error, n);
              batch.run();
            }));
  }

  void received(const std::shared_ptr<H1Transfer>& transfer, error_code error, std::size_t n) {
    for (;;) {
      H1Connection& connection = *transfer->connection;
      if (n > 0) {
        connection.buffer.commit(n);
        transfer->received += n;
        if (!parse(transfer)) return;
      }
      if (error) {
        ended(transfer, error);
        return;
      }
      // Room for another read, or a pause until the consumer drains.
      if (transfer->buffered + transfer->piece.size() + kReadBytes > kBodyBufferLimit) {
        transfer->paused = true;
        return;
      }
      if (n < kReadBytes) {
        receive(transfer);  // most likely empty now
        return;
      }
      // A full read: more is most likely there already, and it is ready for the consumer
      // together with what was read.
      n = connection.socket.read_some(connection.buffer.prepare(kReadBytes), error);
      if (error == asio::error::would_block || error == asio::error::try_again) {
        receive(transfer);
        return;
      }
    }
  }

  // Feeds what was read to the parser. False once the transfer ended.
  bool parse(const std::shared_ptr<H1Transfer>& transfer) {
    H1Connection& connection = *transfer->connection;
    for (;;) {
      auto& parser = *transfer->parser;
      error_code error;
      std::size_t used = 0;
      if (connection.buffer.size() > 0) {
        used = parser.put(connection.buffer.data(), error);
        connection.buffer.consume(used);
      }
      if (error && error != http::error::need_more) {
        malformed(transfer, error);
        return false;
      }
      if (!transfer->head_complete && parser.is_header_done()) {
        if (parser.interim()) {
          transfer->parser.emplace(*transfer);
          continue;
        }
        transfer->head.status = parser.status();
        transfer->deliver_head();
        // From here on one call parses every chunk at hand instead of returning after each
        // chunk's head and body.
        parser.eager(true);
      }
      if (parser.is_done()) {
        transfer->flush_piece();
        complete(transfer);
        return false;
      }
      if (error || used == 0 || connection.buffer.size() == 0) break;
    }
    // Bytes of a body without chunks go out per read; a chunk waits for its end.
    if (!transfer->parser->chunked()) transfer->flush_piece();
    return true;
  }

  void complete(const std::shared_ptr<H1Transfer>& transfer) {
    transfer->finish_clean();
    // An answer that came before the whole request went out leaves the connection unusable.
    if (transfer->sent) {
      settle(*transfer);
    } else {
      end(*transfer, /*reusable=*/false);
    }
  }

  // Pools the connection of a finished transfer, or closes it.
  void settle(H1Transfer& transfer) {
    const bool reusable = transfer.parser && transfer.parser->keep_alive() && transfer.connection &&
                          transfer.connection->buffer.size() == 0;
    end(transfer, reusable);
  }

  // The connection ended (end of stream or an error) before the answer did.
  void ended(const std::shared_ptr<H1Transfer>& transfer, error_code error) {
    auto& parser = *transfer->parser;
    if (error == asio::error::eof && transfer->head_complete && parser.need_eof()) {
      error_code eof_error;
      parser.put_eof(eof_error);
      if (!eof_error) {
        transfer->flush_piece();
        transfer->phase = Phase::Done;
        transfer->finish_clean();
        end(*transfer, /*reusable=*/false);
        return;
      }
    }
    if (may_retry(*transfer)) {
      retry(transfer);
      return;
    }
    transfer->flush_piece();
    const TransferStage stage =
        transfer->head_complete ? TransferStage::Body : TransferStage::Request;
    if (error != asio::error::eof) {
      fail(*transfer, CURLE_RECV_ERROR, "Recv failure: " + error.message(), error.value(), stage);
      return;
    }
    if (transfer->received == 0) {
      fail(*transfer, CURLE_GOT_NOTHING, "Empty reply from server", 0, stage);
      return;
    }
    if (!transfer->head_complete) {
      fail(*transfer, CURLE_WEIRD_SERVER_REPLY, "Connection closed within the response head", 0,
           stage);
      return;
    }
    if (const auto remain = parser.content_length_remaining(); remain && !parser.chunked()) {
      fail(*transfer, CURLE_PARTIAL_FILE,
           fmt::format("transfer closed with {} bytes remaining to read", *remain), 0, stage);
      return;
    }
    fail(*transfer, CURLE_PARTIAL_FILE, "transfer closed with outstanding read data remaining", 0,
         stage);
  }

  void malformed(const std::shared_ptr<H1Transfer>& transfer, error_code error) {
    transfer->flush_piece();
    if (!transfer->head_complete) {
      fail(*transfer, CURLE_WEIRD_SERVER_REPLY, "Invalid response head: " + error.message(), 0,
           TransferStage::Request);
      return;
    }
    fail(*transfer, CURLE_RECV_ERROR, "Invalid response body: " + error.message(), 0,
         TransferStage::Body);
  }

  // A pooled connection the peer had closed: nothing of the request can have been processed.
  static bool may_retry(const H1Transfer& transfer) {
    return transfer.connection && transfer.connection->reused && transfer.received == 0 &&
           !transfer.head_complete && !transfer.retried;
  }

  void retry(const std::shared_ptr<H1Transfer>& transfer) {
    close(transfer->connection);
    transfer->connection.reset();
    transfer->retried = true;
    ++transfer->attempt;
    transfer->receiving = false;
    connect(transfer);
  }

  void fail(H1Transfer& transfer, int code, std::string text, long os_errno, TransferStage stage) {
    transfer.fail(make_transfer_error(CurlFailure{
        .code = code,
        .error_buffer = std::move(text),
        .os_errno = os_errno,
        .stage = stage,
        .url = transfer.request.url,
    }));
    end(transfer, /*reusable=*/false);
  }

  // The transfer leaves the engine; its connection goes back to the pool or is closed.
  void end(H1Transfer& transfer, bool reusable) {
    transfer.phase = Phase::Done;
    ++transfer.attempt;  // pending handlers are stale now
    transfer.receiving = false;
    if (std::shared_ptr<H1Connection> connection = std::move(transfer.connection)) {
      if (reusable && !stopped()) {
        pool(*transfer.target->pool, std::move(connection));
      } else {
        close(connection);
      }
    }
    transfer.parser.reset();
    if (transfer.active_index < active_.size() &&
        active_[transfer.active_index].get() == &transfer) {
      const std::size_t index = transfer.active_index;
      const std::shared_ptr<H1Transfer> keep = std::move(active_[index]);
      if (index + 1 < active_.size()) {
        active_[index] = std::move(active_.back());
        active_[index]->active_index = index;
      }
      active_.pop_back();
    }
  }

  static void close(const std::shared_ptr<H1Connection>& connection) {
    if (!connection) return;
    error_code ignored;
    connection->socket.close(ignored);  // pending waits end with operation_aborted
  }

  void pool(H1Pool& pool, std::shared_ptr<H1Connection> connection) {
    if (pool.idle.size() >= kMaxPooled) {
      close(pool.idle.front());
      pool.idle.erase(pool.idle.begin());
    }
    connection->idle_since = Clock::now();
    connection->buffer.clear();
    pool.idle.push_back(std::move(connection));
    schedule_sweep(pool.idle.back()->idle_since + idle_limit());
  }

  static std::chrono::seconds idle_limit() {
    return IdleLimits::instance().shortest().value_or(kDefaultMaxIdle);
  }

  // --- timers ---
  //
  // Neither timer counts as work of the loop: a loop with nothing else to do may stop meanwhile
  // (tests run loops until they run dry), and a wait goes on when the loop runs again. A
  // handler not bound to the engine's executor does not count either; it goes to the strand
  // itself when there is one.

  template <typename Handler>
  void wait_uncounted(asio::steady_timer& timer, Handler handler) {
    auto& scheduler = asio::use_service<asio::detail::scheduler>(io_);
    timer.async_wait([this, &scheduler, handler = std::move(handler)](error_code error) mutable {
      scheduler.work_started();  // balances the work_finished below
      if (error || stopped()) return;
      if (strand_) {
        asio::post(*strand_, std::move(handler));
      } else {
        handler();
      }
    });
    scheduler.work_finished();
  }

  // A timer that is only ever moved to an earlier time: arming it is a system call, and a later
  // deadline is found again when the earlier one fires.
  struct EarliestTimer {
    explicit EarliestTimer(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    bool armed = false;
    Clock::time_point at;
    std::uint64_t generation = 0;  // tells a superseded wait from the current one
  };

  template <typename OnDue>
  void schedule(EarliestTimer& earliest, Clock::time_point when, OnDue on_due) {
    if (earliest.armed && when >= earliest.at) return;
    earliest.armed = true;
    earliest.at = when;
    earliest.timer.expires_at(when);
    const std::uint64_t generation = ++earliest.generation;
    wait_uncounted(earliest.timer, [&earliest, generation, on_due] {
      if (generation != earliest.generation) return;
      earliest.armed = false;
      on_due();
    });
  }

  void schedule_deadline(Clock::time_point when) {
    schedule(deadline_timer_, when, [this] { expire_due(); });
  }

  void expire_due() {
    const Clock::time_point now = Clock::now();
    std::vector<std::shared_ptr<H1Transfer>> due;
    std::optional<Clock::time_point> next;
    for (const auto& transfer : active_) {
      const Clock::time_point at = transfer->phase <= Phase::Connecting
                                       ? std::min(transfer->deadline, transfer->connect_deadline)
                                       : transfer->deadline;
      if (at <= now) {
        due.push_back(transfer);
      } else if (!next || at < *next) {
        next = at;
      }
    }
    for (const auto& transfer : due) expire(*transfer);
    if (next) schedule_deadline(*next);
  }

  void expire(H1Transfer& transfer) {
    const long long elapsed = milliseconds_since(transfer.started);
    if (transfer.phase <= Phase::Connecting && transfer.connect_deadline <= transfer.deadline) {
      fail(transfer, CURLE_OPERATION_TIMEDOUT,
           fmt::format("Connection timeout after {} ms", elapsed), 0, TransferStage::Connect);
      return;
    }
    std::string text = fmt::format("Operation timed out after {} milliseconds with {}", elapsed,
                                   transfer.body_bytes);
    if (transfer.parser && transfer.head_complete && !transfer.parser->chunked()) {
      if (const auto length = transfer.parser->content_length()) {
        text += fmt::format(" out of {}", *length);
      }
    }
    text += " bytes received";
    const TransferStage stage = transfer.head_complete                ? TransferStage::Body
                                : transfer.phase <= Phase::Connecting ? TransferStage::Connect
                                                                      : TransferStage::Request;
    fail(transfer, CURLE_OPERATION_TIMEDOUT, std::move(text), 0, stage);
  }

  void schedule_sweep(Clock::time_point when) {
    schedule(sweep_timer_, when, [this] { sweep(); });
  }

  void sweep() {
    const Clock::time_point now = Clock::now();
    const std::chrono::seconds limit = idle_limit();
    std::optional<Clock::time_point> next;
    for (auto& [pool_key, pool] : pools_) {
      auto& idle = pool->idle;
      std::size_t expired = 0;
      while (expired < idle.size() && idle[expired]->idle_since + limit <= now) {
        close(idle[expired]);
        ++expired;
      }
      idle.erase(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(expired));
      if (!idle.empty()) {
        const Clock::time_point at = idle.front()->idle_since + limit;
        if (!next || at < *next) next = at;
      }
    }
    if (next) schedule_sweep(*next);
  }

  EarliestTimer deadline_timer_;
  EarliestTimer sweep_timer_;
  tcp::resolver resolver_;
  std::vector<std::shared_ptr<H1Transfer>> active_;                     // started and not ended
  std::unordered_map<std::string, std::unique_ptr<H1Pool>> pools_;      // by "host:port"
  std::unordered_map<std::string, std::unique_ptr<H1Target>> targets_;  // by URL
};

asio::execution_context::id H1Engine::id;

void h1_release_spare(asio::execution_context& context) {
  if (!asio::has_service<H1Engine>(context)) return;
  H1Engine& engine = asio::use_service<H1Engine>(context);
  asio::dispatch(engine.executor(), [&engine] { engine.release_spare(); });
}

namespace {

// What h1_engine_for learnt about the URLs and the loops a thread used last: each transfer asks.
struct KnownUrl {
  std::string url;
  std::optional<std::string> host;  // set when the engine takes the URL
};
struct ThreadCache {
  std::array<KnownUrl, 4> urls;
  std::size_t next_url = 0;
  asio::io_context* context = nullptr;
  H1Engine* engine = nullptr;
  std::uint64_t generation = 0;
};
thread_local ThreadCache thread_cache;

}  // namespace

TransferEngine* h1_engine_for(const asio::any_io_executor& executor, std::string_view url,
                              const ProxyVariables& proxies) {
  ThreadCache& cache = thread_cache;
  const KnownUrl* known = nullptr;
  for (const KnownUrl& entry : cache.urls) {
    if (entry.url == url) {
      known = &entry;
      break;
    }
  }
  if (known == nullptr) {
    KnownUrl& entry = cache.urls[cache.next_url];
    cache.next_url = (cache.next_url + 1) % cache.urls.size();
    entry.url = url;
    const std::optional<std::string_view> host = host_if_suitable(url);
    entry.host = host ? std::optional<std::string>(*host) : std::nullopt;
    known = &entry;
  }
  if (!known->host) return nullptr;
  if (proxy_may_apply(*known->host, proxies)) return nullptr;
  asio::io_context* context = io_context_of(executor);
  if (context == nullptr) return nullptr;
  const std::uint64_t generation = engine_generation.load(std::memory_order_acquire);
  if (cache.context != context || cache.generation != generation) {
    cache.engine = &asio::use_service<H1Engine>(*context);
    cache.context = context;
    cache.generation = engine_generation.load(std::memory_order_acquire);
  }
  return cache.engine;
}

}  // namespace vestigar::net
