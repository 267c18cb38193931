// HTTP/1.1 on one connection: Beast parses request heads and bodies from the connection's buffer;
// responses are written by hand (a head, then the bytes or the chunks). Requests are answered one
// at a time in order, so pipelined requests wait in the read buffer.

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstring>
#include <exception>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"
#include "net/chunk_buffer_pool.hpp"
#include "net/request_reader.hpp"
#include "net/server_connection.hpp"
#include "net/write_at_once.hpp"

namespace vestigar::net::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t kReadSize = 16 * 1024;
// Bytes one read takes for the buffer: a request head, or a small request whole. Larger bodies of
// declared length are read straight into the request.
constexpr std::size_t kReadSpace = 4 * 1024;
// Bytes of following requests read ahead while a response is in progress; beyond this the
// connection stops reading until the response is done.
constexpr std::size_t kMaxReadAhead = 64 * 1024;
// Capacity a connection keeps between requests; more was only needed for a large body.
constexpr std::size_t kKeptBufferBytes = 2 * kReadSize;
// After answering a request whose body was not read, the rest is drained for at most this long
// and this many bytes before closing, so the client reads the answer instead of a reset.
constexpr auto kLingerTime = 2s;
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
// Chunks up to this size are copied next to their framing; larger ones are written from their
// own buffer, which is given back for reuse once written.
constexpr std::size_t kCopiedChunkBytes = 1024;
// One gathered write holds at most this many buffers (what one writev call takes in Asio) and
// stops taking ready chunks beyond this many bytes.
constexpr std::size_t kMaxWriteBuffers = 64;
constexpr std::size_t kWriteBatchBytes = 64 * 1024;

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

// A transfer coding frames the body only when it is a lone `chunked` on an HTTP/1.1 request. Any
// other coding, a list, or a second field can be framed differently by another reader of the same
// bytes (or not at all: the body would then be read as the next request).
bool has_sound_framing(const RequestReader& parser) {
  if (parser.transfer_encodings() == 0) return true;
  if (parser.transfer_encodings() > 1 || parser.version() < 11 || !parser.chunked()) return false;
  const http::token_list codings(parser.first_transfer_encoding());
  return std::distance(codings.begin(), codings.end()) == 1;
}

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

// Appends `chunk` to `out`, framed as one chunk when `chunked`, in one step (most chunks of an
// event stream are small and many). Returns the bytes appended.
std::size_t append_copied_chunk(std::string& out, std::string_view chunk, bool chunked) {
  // The size line in lower-case hex digits, written from the back.
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::array<char, 24> size_line{};
  const char* const line_end = size_line.data() + size_line.size();
  const char* line = line_end;
  if (chunked) {
    char* digit = size_line.data() + size_line.size() - 2;
    size_line[size_line.size() - 2] = '\r';
    size_line[size_line.size() - 1] = '\n';
    std::size_t rest = chunk.size();
    do {
      *--digit = kDigits[rest & 15];
      rest >>= 4;
    } while (rest > 0);
    line = digit;
  }
  const auto line_length = static_cast<std::size_t>(line_end - line);
  const std::size_t at = out.size();
  const std::size_t added = line_length + chunk.size() + (chunked ? 2 : 0);
  // The size handed to the operation is not used: g++ 12 passes the grown capacity there.
  out.resize_and_overwrite(at + added, [&](char* bytes, std::size_t) {
    char* to = bytes + at;
    std::memcpy(to, line, line_length);
    std::memcpy(to + line_length, chunk.data(), chunk.size());
    if (chunked) std::memcpy(to + added - 2, "\r\n", 2);
    return at + added;
  });
  return added;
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

// One reader per connection owns the only read on the socket for the connection's whole life:
// it fills the buffer that request heads and bodies are parsed from, and while a request is being
// answered the same pending read is the watch for the client going away. Nothing is armed or
// cancelled per request or per chunk.
class Http1Session : public std::enable_shared_from_this<Http1Session> {
 public:
  explicit Http1Session(std::shared_ptr<Connection> connection)
      : connection_(std::move(connection)),
        socket_(connection_->socket),
        buffer_(connection_->buffer),
        limits_(connection_->context->limits),
        executor_(socket_.get_executor()) {}

  // Runs the session. It must run as its own coroutine whose cancellation slot is connected to
  // cancel_signal(): the signal is emitted when the client goes away while a request is answered.
  asio::awaitable<void> run() {
    // Writes are tried at once and must not block the loop.
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    const DropOnExit drop{room_event_};
    asio::co_spawn(executor_, read_loop(shared_from_this()), asio::detached);
    try {
      co_await serve();
    } catch (const boost::system::system_error& e) {
      // The client went away while a handler or a chunk source was working: it was cancelled.
      if (!gone_ || e.code() != asio::error::operation_aborted) throw;
    }
    stop_reading();
  }

  asio::cancellation_signal& cancel_signal() noexcept { return cancel_; }

 private:
  asio::awaitable<void> serve() {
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
      // A large body grew the buffer; the connection waits for the answer with a small one.
      if (buffer_.size() == 0 && buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
      if (read_error_) {
        // The client left before its request could be answered.
        log_close(read_error_);
        co_return;
      }
      answering_ = true;
      const IdleTrim::Busy busy(connection_->idle_trim, executor_);
      Response response =
          co_await call_handler(connection_->context->handler, std::move(incoming.request));
      if (gone_) co_return;  // the handler was cancelled
      const bool written = co_await write_response(response, head_only, !keep_alive);
      answering_ = false;
      if (!written || gone_) co_return;
      if (!keep_alive) {
        co_await close_gracefully(!incoming.body_read);
        co_return;
      }
    }
  }

  // The connection's only reader. Reads ahead at most kMaxReadAhead unless the parser needs more;
  // a failed read (the client closed or reset, or the socket was closed) ends it.
  static asio::awaitable<void> read_loop(std::shared_ptr<Http1Session> self) {
    const DropOnExit drop{self->data_event_};
    co_await self->read_forever();
  }

  // Reads with plain asynchronous reads: Asio tries one at once and otherwise queues it without
  // touching the epoll registration, where a wait for readability re-arms it with a system call
  // every time. The session consumes (and so may move) the buffer's bytes at any time: a pending
  // read fills read_space_ instead, whose bytes are appended to the buffer once they are here. A
  // body of known length is read straight into the request's string, which only this reader
  // touches until the body is complete.
  asio::awaitable<void> read_forever() {
    boost::system::error_code error;
    while (!error) {
      // While a request is read, the session looks at each read before the next: a head it parses
      // may announce a body that is better read straight into the request.
      while (!stopped_ && !need_more_ && !discarding_ &&
             (buffer_.size() >= kMaxReadAhead || (unseen_ && !answering_))) {
        co_await room_event_.wait();
      }
      if (stopped_) co_return;
      const bool into_body = body_wanted_ > 0;
      const asio::mutable_buffer space =
          into_body ? asio::buffer(body_.data() + body_filled_, body_wanted_ - body_filled_)
                    : asio::buffer(read_space_);
      auto [read_error, n] =
          co_await socket_.async_read_some(space, asio::as_tuple(asio::use_awaitable));
      error = read_error;
      if (into_body) {
        fill_body(n);
      } else if (discarding_) {
        discarded_ += n;
      } else if (n > 0) {
        // A body may have started while the read was pending: its bytes come first.
        std::size_t taken = 0;
        if (body_wanted_ > 0) {
          taken = std::min(n, body_wanted_ - body_filled_);
          std::memcpy(body_.data() + body_filled_, read_space_.data(), taken);
          fill_body(taken);
        }
        if (taken < n) {
          const auto out = buffer_.prepare(n - taken);
          std::memcpy(out.data(), read_space_.data() + taken, n - taken);
          buffer_.commit(n - taken);
          unseen_ = true;
        }
      }
      if (error) break;
      // The parser's need is met: reading on stays within the read-ahead limit, so a large body
      // is parsed as it comes instead of being gathered whole in the buffer first.
      need_more_ = false;
      data_event_.notify();
    }
    read_error_ = error;
    if (answering_ && !stopped_) {
      log_close(error);
      gone_ = true;
      cancel_.emit(asio::cancellation_type::terminal);
    }
    data_event_.notify();
  }

  void fill_body(std::size_t n) {
    body_filled_ += n;
    if (body_filled_ == body_wanted_) body_wanted_ = 0;
  }

  void stop_reading() {
    stopped_ = true;
    room_event_.notify();
  }

  void consumed(std::size_t n) {
    buffer_.consume(n);
    unseen_ = false;
    room_event_.notify();
  }

  // Waits until the buffer grows; false when no more bytes will come (the read failed).
  asio::awaitable<bool> more_data() {
    const std::size_t before = buffer_.size();
    need_more_ = true;
    unseen_ = false;
    room_event_.notify();
    while (buffer_.size() == before && !read_error_) co_await data_event_.wait();
    need_more_ = false;
    co_return buffer_.size() > before;
  }

  // Feeds buffered bytes to `parser` until `done` holds, more bytes are needed and will not come,
  // or the parser fails. Returns the parser's error, or the read's when the bytes stopped.
  template <typename Parser, typename Done>
  asio::awaitable<boost::system::error_code> parse(Parser& parser, Done done) {
    for (;;) {
      boost::system::error_code error;
      if (buffer_.size() > 0) {
        const std::size_t n = parser.put(buffer_.data(), error);
        consumed(n);
        if (error && error != http::error::need_more) co_return error;
        if (done()) co_return boost::system::error_code();
        if (!error && n > 0) continue;
      }
      if (co_await more_data()) continue;
      // No more bytes: the peer closed, reset, or the watchdog closed the socket.
      if (read_error_ == asio::error::eof) {
        parser.put_eof(error);
        if (!error) error = http::error::partial_message;
        co_return error;
      }
      co_return read_error_ ? read_error_ : asio::error::eof;
    }
  }

  // Reads a body of `length` bytes into body_: the bytes already buffered are moved over, the
  // rest is read into it directly, so a large body is copied once and the buffer stays small.
  // Returns the read's error when the bytes stopped before the end.
  asio::awaitable<boost::system::error_code> read_body(std::size_t length) {
    body_.clear();
    body_.reserve(length + kBodySpare);
    const std::size_t buffered = std::min(buffer_.size(), length);
    body_.append(static_cast<const char*>(buffer_.data().data()), buffered);
    consumed(buffered);
    body_filled_ = buffered;
    if (buffered < length) {
      // The reader writes the rest in place; until then those bytes are not read by anyone.
      body_.resize_and_overwrite(length, [](char*, std::size_t size) { return size; });
      body_wanted_ = length;
    }
    while (body_wanted_ > 0 && !read_error_) {
      need_more_ = true;
      room_event_.notify();
      co_await data_event_.wait();
    }
    need_more_ = false;
    body_wanted_ = 0;
    body_.resize(body_filled_);
    if (body_filled_ == length) co_return boost::system::error_code();
    co_return read_error_ == asio::error::eof ? http::error::partial_message : read_error_;
  }

  asio::awaitable<ReadResult> read_request(bool first) {
    ReadResult result;
    if (buffer_.size() == 0) {
      connection_->watchdog.expire_after(first ? limits_.header_timeout : limits_.idle_timeout);
      if (!co_await more_data() || buffer_.size() == 0) {
        log_close(read_error_);
        co_return result;
      }
    }
    connection_->watchdog.expire_after(limits_.header_timeout);
    Incoming incoming;
    Request& request = incoming.request;
    RequestReader parser(request);
    parser.header_limit(static_cast<std::uint32_t>(limits_.max_header_bytes));
    parser.body_limit(limits_.max_body_bytes);
    const boost::system::error_code error =
        co_await parse(parser, [&parser] { return parser.is_header_done(); });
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

    if (!has_sound_framing(parser)) {
      log::debug(log::kServer, "Bad request head (error=ambiguous body framing)");
      result.reject_status = 400;
      co_return result;
    }

    incoming.version = parser.version();
    // A body over the limit is not read, so the connection closes after the answer; the parser
    // stopped before it finished the head.
    incoming.keep_alive = !too_large && parser.keep_alive();
    request.path = request.target.substr(0, request.target.find('?'));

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
        // The client waited for this answer and must now send at once: until the body starts it
        // gets no longer than a head would.
        if (buffer_.size() == 0) {
          connection_->watchdog.expire_after(limits_.header_timeout);
          if (!co_await more_data()) {
            log_close(read_error_);
            co_return result;
          }
        }
      }
      connection_->watchdog.expire_after(limits_.idle_timeout);
      boost::system::error_code body_error;
      const auto length = parser.content_length();
      if (length && !parser.chunked() && request.body.empty() &&
          parser.content_length_remaining() == length) {
        body_error = co_await read_body(static_cast<std::size_t>(*length));
        request.body = std::move(body_);
      } else {
        parser.eager(true);
        body_error = co_await parse(parser, [&parser] { return parser.is_done(); });
      }
      if (body_error == http::error::body_limit) {
        request.body_status = Request::BodyStatus::TooLarge;
        incoming.body_read = false;
      } else if (body_error) {
        request.body_status = Request::BodyStatus::Failed;
        request.body_error = connection_->watchdog.expired() ? "timed out" : body_error.message();
        incoming.body_read = false;
      }
    }
    result.incoming = std::move(incoming);
    co_return result;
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
    co_return co_await write_chunks(*source);
  }

  // What became of the results added to the pending write.
  enum class Taken : std::uint8_t { More, End, Failure };

  // Writes the body of `source` after the head in out_. Each write takes what is ready at that
  // moment (never waiting for more), every chunk still its own chunk. False when the connection
  // cannot carry another response.
  asio::awaitable<bool> write_chunks(ChunkSource& source) {
    pieces_.clear();
    add_bytes(out_.size());
    Taken taken = add_ready(source);
    for (;;) {
      if (!co_await write_pieces()) co_return false;
      if (taken == Taken::End) co_return chunked_;
      if (taken == Taken::Failure) {
        log::warn(log::kServer, "Response body failed; closing the connection (error={})",
                  failure_);
        co_return false;
      }
      connection_->watchdog.expire_never();
      ChunkSource::Next next = co_await next_chunk(source);
      if (gone_) co_return false;
      out_.clear();
      pieces_.clear();
      taken = add(next);
      if (taken == Taken::More) taken = add_ready(source);
    }
  }

  // Adds the results the source has at hand, as long as the write has room.
  Taken add_ready(ChunkSource& source) {
    while (pieces_.size() + 3 <= kMaxWriteBuffers && batch_bytes_ < kWriteBatchBytes) {
      std::optional<ChunkSource::Next> now = source.ready();
      if (!now) break;
      if (const Taken taken = add(*now); taken != Taken::More) return taken;
    }
    return Taken::More;
  }

  Taken add(ChunkSource::Next& next) {
    if (!next) {
      failure_ = std::move(next.error());
      return Taken::Failure;
    }
    if (!next->has_value()) {
      if (chunked_) append_out("0\r\n\r\n");
      return Taken::End;
    }
    std::string& chunk = **next;
    if (chunk.empty()) return Taken::More;
    batch_bytes_ += chunk.size();
    if (chunk.size() <= kCopiedChunkBytes) {
      add_bytes(append_copied_chunk(out_, chunk, chunked_));
      ChunkBufferPool::of_this_thread().give_back(std::move(chunk));
      return Taken::More;
    }
    if (chunked_) {
      const std::size_t before = out_.size();
      append_number(out_, chunk.size(), 16);
      out_.append("\r\n", 2);
      add_bytes(out_.size() - before);
    }
    pieces_.push_back(Piece{written_.size(), chunk.size(), true});
    written_.push_back(std::move(chunk));
    if (chunked_) append_out("\r\n");
    return Taken::More;
  }

  void append_out(std::string_view bytes) {
    out_ += bytes;
    add_bytes(bytes.size());
  }

  // The last `n` bytes of out_ join the pending write.
  void add_bytes(std::size_t n) {
    if (n == 0) return;
    if (!pieces_.empty() && !pieces_.back().own_buffer) {
      pieces_.back().size += n;
    } else {
      pieces_.push_back(Piece{out_.size() - n, n, false});
    }
  }

  // Writes the pending pieces in one gathered write, then gives the buffers of the chunks written
  // from them back for reuse (only now: the write reads them until it completes).
  asio::awaitable<bool> write_pieces() {
    gather_.clear();
    for (const Piece& piece : pieces_) {
      gather_.push_back(piece.own_buffer ? asio::buffer(written_[piece.at])
                                         : asio::buffer(out_.data() + piece.at, piece.size));
    }
    batch_bytes_ = 0;
    const bool written =
        gather_.empty() || co_await write(std::span<const asio::const_buffer>(gather_));
    for (std::string& chunk : written_)
      ChunkBufferPool::of_this_thread().give_back(std::move(chunk));
    written_.clear();
    co_return written;
  }

  template <typename Buffers>
  asio::awaitable<bool> write(const Buffers& buffers) {
    connection_->watchdog.expire_after(limits_.idle_timeout);
    boost::system::error_code error;
    const std::size_t written = write_at_once(socket_, buffers, error);
    if (!error && written < asio::buffer_size(buffers)) {
      error = co_await write_rest(socket_, buffers, written);
    }
    if (error) log_close(error);
    co_return !error;
  }

  asio::awaitable<void> close_gracefully(bool drain) {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (!drain) co_return;
    connection_->watchdog.expire_after(kLingerTime);
    discarding_ = true;
    discarded_ = 0;
    buffer_.clear();
    room_event_.notify();
    while (!read_error_ && discarded_ < kLingerBytes) co_await data_event_.wait();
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
  Handoff data_event_;  // the reader added bytes or stopped
  Handoff room_event_;  // the session consumed bytes, needs more, or stopped
  asio::cancellation_signal cancel_;
  // A pending write: out_ holds the head, chunk framing and copied chunks; written_ the chunks
  // written from their own buffers; pieces_ lists both in order. All keep their capacity.
  struct Piece {
    std::size_t at;  // offset in out_, or index in written_
    std::size_t size;
    bool own_buffer;
  };
  std::string out_;
  std::vector<std::string> written_;
  std::vector<Piece> pieces_;
  std::vector<asio::const_buffer> gather_;
  std::size_t batch_bytes_ = 0;
  std::string failure_;  // why the body source failed
  // A body being read straight from the socket: the reader fills body_ up to body_wanted_ bytes
  // (0: the reader fills the buffer); body_filled_ of them are there.
  std::string body_;
  std::size_t body_wanted_ = 0;
  std::size_t body_filled_ = 0;
  // Where a pending read puts bytes that go to the buffer.
  std::array<char, kReadSpace> read_space_{};
  boost::system::error_code read_error_;  // set once the reader has stopped
  std::size_t discarded_ = 0;
  bool chunked_ = true;
  bool answering_ = false;   // a handler or its response is in progress
  bool gone_ = false;        // the client went away while it was answered
  bool need_more_ = false;   // the parser waits for bytes beyond the read-ahead limit
  bool unseen_ = false;      // the last read into the buffer is not parsed yet
  bool discarding_ = false;  // closing: bytes read are dropped
  bool stopped_ = false;
};

}  // namespace

asio::awaitable<void> serve_http1(std::shared_ptr<Connection> connection) {
  auto session = std::make_shared<Http1Session>(std::move(connection));
  // Its own coroutine, so that the client going away cancels the session and nothing above it.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto [failure] =
      co_await asio::co_spawn(executor, session->run(),
                              asio::bind_cancellation_slot(session->cancel_signal().slot(),
                                                           asio::as_tuple(asio::use_awaitable)));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vestigar::net::detail
