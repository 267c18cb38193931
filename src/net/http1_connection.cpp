// HTTP/1.1 on one connection: Beast parses request heads and bodies; responses are written by
// hand (a head, then the bytes or the chunks). Requests are answered one at a time in order, so
// pipelined requests wait in the read buffer.

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <charconv>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "log/log.hpp"
#include "net/server_connection.hpp"

namespace vestigar::net::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t kReadSize = 16 * 1024;
// Bytes of following requests read ahead while a response is in progress; beyond this the
// connection stops reading until the response is done.
constexpr std::size_t kMaxReadAhead = 64 * 1024;
// After answering a request whose body was not read, the rest is drained for at most this long
// and this many bytes before closing, so the client reads the answer instead of a reset.
constexpr auto kLingerTime = 2s;
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

struct Incoming {
  Request request;
  unsigned version = 11;
  bool keep_alive = true;
  bool body_read = true;  // false: the body was not read to its end
};

// What became of a read request head: a request to answer, or an error answer and close.
struct ReadResult {
  std::optional<Incoming> incoming;
  std::optional<unsigned> reject_status;  // answer this status and close
};

bool status_has_body(unsigned status) { return status >= 200 && status != 204 && status != 304; }

// Headers the server writes itself from the body it sends.
bool is_framing_header(std::string_view name) {
  return beast::iequals(name, "content-length") || beast::iequals(name, "transfer-encoding") ||
         beast::iequals(name, "connection");
}

void append_number(std::string& out, std::size_t value, int base) {
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value, base).ptr;
  out.append(digits.data(), end);
}

enum class Framing : std::uint8_t { Length, Chunked, UntilClose, None };

void append_head(std::string& out, const Response& response, Framing framing, std::size_t length,
                 bool close) {
  out += "HTTP/1.1 ";
  append_number(out, response.status, 10);
  out += ' ';
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(response.status));
  if (!reason.starts_with('<')) out += reason;
  out += "\r\n";
  for (const Header& header : response.headers) {
    if (is_framing_header(header.name)) continue;
    out += header.name;
    out += ": ";
    out += header.value;
    out += "\r\n";
  }
  if (framing == Framing::Length) {
    out += "Content-Length: ";
    append_number(out, length, 10);
    out += "\r\n";
  } else if (framing == Framing::Chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
}

template <typename T>
struct Watched {
  std::optional<T> value;
  bool done = false;
  asio::cancellation_signal cancel;  // outlives the operation's coroutine
};

asio::awaitable<Response> call_handler(const Handler& handler, Request request) {
  try {
    co_return co_await handler(std::move(request));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      log::debug(log::kServer, "Request handler cancelled");
    } else {
      log::error(log::kServer, "Request handler failed (error={})", e.what());
    }
  } catch (const std::exception& e) {
    log::error(log::kServer, "Request handler failed (error={})", e.what());
  }
  co_return Response{.status = 500, .headers = {}, .body = std::string()};
}

asio::awaitable<ChunkSource::Next> next_chunk(ChunkSource& source) {
  try {
    co_return co_await source.next();
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

// What a watched operation gives when it ends by an exception the wrappers did not catch.
// (Not passed as a coroutine argument: g++ 12 mis-copies prvalue class arguments of coroutines.)
template <typename T>
T fallback_value();
template <>
Response fallback_value<Response>() {
  return Response{.status = 500, .headers = {}, .body = std::string()};
}
template <>
ChunkSource::Next fallback_value<ChunkSource::Next>() {
  return std::unexpected(std::string("response body failed"));
}

class Http1Session : public std::enable_shared_from_this<Http1Session> {
 public:
  explicit Http1Session(std::shared_ptr<Connection> connection)
      : connection_(std::move(connection)),
        socket_(connection_->socket),
        buffer_(connection_->buffer),
        limits_(connection_->context->limits),
        executor_(socket_.get_executor()),
        event_(executor_) {}

  asio::awaitable<void> run() {
    for (bool first = true;; first = false) {
      ReadResult read = co_await read_request(first);
      if (read.reject_status) {
        Response answer{.status = *read.reject_status, .headers = {}, .body = std::string()};
        co_await write_response(answer, false, true);
        co_await close_gracefully(true);
        co_return;
      }
      if (!read.incoming) co_return;
      Incoming& incoming = *read.incoming;
      const bool head_only = incoming.request.method == "HEAD";
      const bool keep_alive = incoming.keep_alive && incoming.body_read;
      chunked_ = incoming.version >= 11;

      connection_->watchdog.expire_never();
      std::optional<Response> response = co_await watched(
          call_handler(connection_->context->handler, std::move(incoming.request)));
      if (!response) co_return;  // the client went away; the handler was cancelled
      if (!co_await write_response(*response, head_only, !keep_alive)) co_return;
      if (!keep_alive) {
        co_await close_gracefully(!incoming.body_read);
        co_return;
      }
    }
  }

 private:
  asio::awaitable<ReadResult> read_request(bool first) {
    ReadResult result;
    if (buffer_.size() == 0) {
      connection_->watchdog.expire_after(first ? limits_.header_timeout : limits_.idle_timeout);
      auto [error, n] = co_await socket_.async_read_some(buffer_.prepare(kReadSize),
                                                         asio::as_tuple(asio::use_awaitable));
      if (error) {
        log_close(error);
        co_return result;
      }
      buffer_.commit(n);
    }
    connection_->watchdog.expire_after(limits_.header_timeout);
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits_.max_header_bytes));
    parser.body_limit(limits_.max_body_bytes);
    auto [error, n] = co_await http::async_read_header(socket_, buffer_, parser,
                                                       asio::as_tuple(asio::use_awaitable));
    bool too_large = false;
    if (error == http::error::body_limit) {
      too_large = true;  // the declared length is over the limit; the fields are parsed
    } else if (error == http::error::header_limit) {
      result.reject_status = 431;
      co_return result;
    } else if (error) {
      if (is_normal_close(error) || error == http::error::partial_message ||
          connection_->watchdog.expired()) {
        log_close(error);
      } else {
        log::debug(log::kServer, "Bad request head (error={})", error.message());
        result.reject_status = 400;
      }
      co_return result;
    }

    auto& head = parser.get();
    Incoming incoming;
    incoming.version = head.version();
    incoming.keep_alive = head.keep_alive();
    Request& request = incoming.request;
    request.method = head.method_string();
    request.target = head.target();
    request.path = request.target.substr(0, request.target.find('?'));
    request.headers.reserve(8);
    for (const auto& field : head) {
      std::string name(field.name_string());
      for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      }
      request.headers.push_back(Header{std::move(name), std::string(field.value())});
    }

    if (too_large) {
      request.body_status = Request::BodyStatus::TooLarge;
      incoming.body_read = false;
    } else if (!parser.is_done()) {
      const std::string* expect = request.header("expect");
      if (expect != nullptr && beast::iequals(*expect, "100-continue") && incoming.version >= 11) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        connection_->watchdog.expire_after(limits_.idle_timeout);
        auto [write_error, written] = co_await asio::async_write(
            socket_, asio::buffer(kContinue), asio::as_tuple(asio::use_awaitable));
        if (write_error) {
          log_close(write_error);
          co_return result;
        }
      }
      connection_->watchdog.expire_after(limits_.idle_timeout);
      auto [body_error, body_n] =
          co_await http::async_read(socket_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
      if (body_error == http::error::body_limit) {
        request.body_status = Request::BodyStatus::TooLarge;
        incoming.body_read = false;
      } else if (body_error) {
        request.body_status = Request::BodyStatus::Failed;
        request.body_error = connection_->watchdog.expired() ? "timed out" : body_error.message();
        incoming.body_read = false;
      }
    }
    request.body = std::move(head.body());
    result.incoming = std::move(incoming);
    co_return result;
  }

  // Runs `operation` as its own coroutine while watching the socket. When the client goes away
  // the operation gets terminal cancellation and nullopt is returned once it has finished.
  template <typename T>
  asio::awaitable<std::optional<T>> watched(asio::awaitable<T> operation) {
    auto state = std::make_shared<Watched<T>>();
    asio::co_spawn(
        executor_, run_watched(state, std::move(operation)),
        asio::bind_cancellation_slot(
            state->cancel.slot(), [state, self = shared_from_this()](std::exception_ptr) mutable {
              if (!state->done) {
                self->finish_watched(*state, fallback_value<T>());
              }
              // The signal in `state` must outlive co_spawn's own
              // unwinding, which follows this call.
              asio::post(self->executor_, [state = std::move(state)] {});
            }));
    // An operation that did not suspend has finished already: no need to watch the socket.
    bool gone = false;
    while (!state->done) {
      if (gone || buffer_.size() >= kMaxReadAhead) {
        co_await event_.wait();
        continue;
      }
      auto [error, n] = co_await socket_.async_read_some(
          buffer_.prepare(kReadSize),
          asio::bind_cancellation_slot(read_cancel_.slot(), asio::as_tuple(asio::use_awaitable)));
      if (!error) {
        buffer_.commit(n);
        continue;
      }
      if (state->done) break;
      log_close(error);
      gone = true;
      state->cancel.emit(asio::cancellation_type::terminal);
    }
    if (gone) co_return std::nullopt;
    std::optional<T> result = std::move(state->value);
    co_return result;
  }

  // Stores the result as soon as it is there; co_spawn's own completion comes later, posted.
  template <typename T>
  asio::awaitable<void> run_watched(std::shared_ptr<Watched<T>> state,
                                    asio::awaitable<T> operation) {
    std::shared_ptr<Http1Session> self = shared_from_this();
    T value = co_await std::move(operation);
    finish_watched(*state, std::move(value));
  }

  template <typename T>
  void finish_watched(Watched<T>& state, T value) {
    state.value.emplace(std::move(value));
    state.done = true;
    read_cancel_.emit(asio::cancellation_type::terminal);
    event_.notify();
  }

  // False when the connection cannot carry another response.
  asio::awaitable<bool> write_response(Response& response, bool head_only, bool close) {
    out_.clear();
    const bool has_body = status_has_body(response.status) && !head_only;
    if (auto* bytes = std::get_if<std::string>(&response.body)) {
      const bool length = status_has_body(response.status);
      append_head(out_, response, length ? Framing::Length : Framing::None, bytes->size(), close);
      if (has_body && bytes->size() <= 4096) {
        out_ += *bytes;
        co_return co_await write(asio::buffer(out_));
      }
      const std::array<asio::const_buffer, 2> buffers{
          asio::buffer(out_), has_body ? asio::buffer(*bytes) : asio::const_buffer()};
      co_return co_await write(buffers);
    }
    auto source = std::move(std::get<std::unique_ptr<ChunkSource>>(response.body));
    if (!has_body || !source) {
      append_head(out_, response, Framing::None, 0, close);
      co_return co_await write(asio::buffer(out_));
    }
    append_head(out_, response, chunked_ ? Framing::Chunked : Framing::UntilClose, 0,
                close || !chunked_);
    if (!co_await write(asio::buffer(out_))) co_return false;
    for (;;) {
      connection_->watchdog.expire_never();
      std::optional<ChunkSource::Next> next = co_await watched(next_chunk(*source));
      if (!next) co_return false;
      if (!*next) {
        log::warn(log::kServer, "Response body failed; closing the connection (error={})",
                  next->error());
        co_return false;
      }
      if (!next->value()) break;
      const std::string& chunk = *next->value();
      if (chunk.empty()) continue;
      if (!chunked_) {
        if (!co_await write(asio::buffer(chunk))) co_return false;
        continue;
      }
      out_.clear();
      append_number(out_, chunk.size(), 16);
      out_ += "\r\n";
      const std::array<asio::const_buffer, 3> buffers{asio::buffer(out_), asio::buffer(chunk),
                                                      asio::buffer("\r\n", 2)};
      if (!co_await write(buffers)) co_return false;
    }
    if (!chunked_) co_return false;
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    co_return co_await write(asio::buffer(kLastChunk));
  }

  template <typename Buffers>
  asio::awaitable<bool> write(const Buffers& buffers) {
    connection_->watchdog.expire_after(limits_.idle_timeout);
    auto [error, n] =
        co_await asio::async_write(socket_, buffers, asio::as_tuple(asio::use_awaitable));
    if (error) {
      log_close(error);
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<void> close_gracefully(bool drain) {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (!drain) co_return;
    connection_->watchdog.expire_after(kLingerTime);
    std::size_t drained = 0;
    while (drained < kLingerBytes) {
      buffer_.clear();
      auto [error, n] = co_await socket_.async_read_some(buffer_.prepare(kReadSize),
                                                         asio::as_tuple(asio::use_awaitable));
      if (error) break;
      drained += n;
    }
  }

  void log_close(const boost::system::error_code& error) const {
    if (connection_->watchdog.expired()) {
      log::debug(log::kServer, "Connection timed out");
    } else if (!is_normal_close(error)) {
      log::debug(log::kServer, "Connection closed (error={})", error.message());
    }
  }

  std::shared_ptr<Connection> connection_;
  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  const ServerLimits& limits_;
  asio::any_io_executor executor_;
  Event event_;
  asio::cancellation_signal read_cancel_;
  std::string out_;
  bool chunked_ = true;
};

}  // namespace

asio::awaitable<void> serve_http1(std::shared_ptr<Connection> connection) {
  auto session = std::make_shared<Http1Session>(std::move(connection));
  co_await session->run();
}

}  // namespace vestigar::net::detail
