// Cleartext HTTP/2 (prior knowledge) on one connection. nghttp2 stays sans-I/O: a reader feeds it
// the socket's bytes, a writer sends what it produces, and each stream's handler runs as its own
// coroutine on the connection's strand. The C callbacks only cast user_data and forward; what
// must not run inside nghttp2 (a handler, the writer) starts once nghttp2 has returned.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <charconv>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "log/log.hpp"
#include "net/chunk_buffer_pool.hpp"
#include "net/chunk_queue.hpp"
#include "net/server_connection.hpp"
#include "net/write_at_once.hpp"
#include "text/ascii.hpp"

namespace vestigar::net::detail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Large enough that a 200 KiB request body comes in a few reads; its pages are touched only as far
// as reads fill them.
constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;
// Streams a client may have open at once; further ones are refused (RST_STREAM REFUSED_STREAM)
// and the connection goes on.
constexpr std::uint32_t kMaxConcurrentStreams = 100;
// nghttp2 ends the whole connection when the client exceeds the limit it acknowledged, so nghttp2
// itself is given this higher one, and the SETTINGS frame on the wire carries the real limit. A
// client that ignores its refusals that far still loses the connection.
constexpr std::uint32_t kStreamCeiling = 10 * kMaxConcurrentStreams;
// A streamed body asks its source for more only while less than this waits to be framed.
constexpr std::size_t kQueueHighWater = 64 * 1024;
// Flow control does not bound what the server holds (each body is gathered whole and bounded by
// the body limit), so the windows only pace the client. The connection's window is opened wide
// once, and a stream that declares its length gets room for all of it with its head: the client
// sends a large body without waiting for window updates, and none are sent while it does. The
// defaults stay in the SETTINGS frame (see start_session).
constexpr std::int32_t kConnectionWindow = 16 * 1024 * 1024;

bool status_has_body(unsigned status) { return status >= 200 && status != 204 && status != 304; }

// If `frame` (one whole frame as nghttp2 produced it) is the server's SETTINGS, writes
// kMaxConcurrentStreams into its stream limit and returns true.
bool announce_stream_limit(std::uint8_t* frame, std::size_t size) {
  constexpr std::size_t kHead = 9;
  constexpr std::size_t kEntry = 6;
  if (size < kHead || frame[3] != NGHTTP2_SETTINGS || (frame[4] & NGHTTP2_FLAG_ACK) != 0) {
    return false;
  }
  for (std::size_t at = kHead; at + kEntry <= size; at += kEntry) {
    if (((frame[at] << 8) | frame[at + 1]) != NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) continue;
    for (int i = 0; i < 4; ++i) {
      frame[at + 2 + i] = static_cast<std::uint8_t>(kMaxConcurrentStreams >> (24 - 8 * i));
    }
  }
  return true;
}

// Headers that HTTP/2 forbids or that the server writes itself.
bool is_excluded_header(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" ||
         lower_name == "proxy-connection" || lower_name == "transfer-encoding" ||
         lower_name == "upgrade" || lower_name == "content-length";
}

nghttp2_nv make_nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                    const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
                    name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

struct Stream {
  Stream(std::int32_t stream_id, const asio::any_io_executor& executor)
      : id(stream_id), drained(executor) {}

  std::int32_t id;
  Request request;
  std::string authority;
  std::size_t header_bytes = 0;
  std::optional<std::size_t> declared_length;  // a content-length within the body limit
  bool headers_too_large = false;
  bool dispatched = false;
  bool head_only = false;  // a HEAD request: the answer has no body
  bool submitted = false;  // the response head was submitted
  bool running = false;    // its responder coroutine has not finished
  bool closed = false;     // nghttp2 closed it, or the connection ended
  asio::cancellation_signal cancel;

  // The response body waiting to be framed.
  ChunkQueue queue;
  std::size_t offset = 0;  // consumed bytes of queue.front()
  std::size_t queued = 0;
  bool eof = false;
  bool failed = false;  // the source failed: reset once the queue is sent
  bool deferred = false;
  Event drained;
};

asio::awaitable<ChunkSource::Next> next_chunk(ChunkSource& source) {
  try {
    co_return co_await source.next();
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return std::unexpected(std::string(e.what()));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  explicit Http2Session(std::shared_ptr<Connection> connection)
      : connection_(std::move(connection)),
        socket_(connection_->socket),
        limits_(connection_->context->limits),
        executor_(socket_.get_executor()) {}

  ~Http2Session() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  asio::awaitable<void> run() {
    if (!start_session()) co_return;
    // Writes are tried at once and must not block the loop.
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    const DropOnExit drop{write_event_};
    asio::co_spawn(executor_, write_loop(shared_from_this()), asio::detached);
    {
      auto initial = connection_->buffer.cdata();
      const bool ok = receive(static_cast<const std::uint8_t*>(initial.data()), initial.size());
      connection_->buffer.consume(connection_->buffer.size());
      if (!ok) {
        finish();
        co_return;
      }
    }
    const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kReadSize]);
    while (!closed_) {
      update_deadline();
      auto [error, n] = co_await socket_.async_read_some(asio::buffer(buffer.get(), kReadSize),
                                                         asio::as_tuple(asio::use_awaitable));
      if (error) {
        log_close(error);
        break;
      }
      if (!receive(buffer.get(), n)) break;
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
    }
    finish();
  }

 private:
  bool start_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
    // nghttp2 keeps closed streams for the old priority scheme, up to the stream ceiling per
    // connection; nothing here uses them, and a long-lived connection would hold a thousand.
    nghttp2_option* options = nullptr;
    if (nghttp2_option_new(&options) != 0) {
      nghttp2_session_callbacks_del(callbacks);
      return false;
    }
    nghttp2_option_set_no_closed_streams(options, 1);
    const int rv = nghttp2_session_server_new2(&session_, callbacks, this, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) {
      log::warn(log::kServer, "HTTP/2 session failed (error={})", nghttp2_strerror(rv));
      return false;
    }
    // The ceiling is rewritten to the limit when the frame is sent (write_frames).
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kStreamCeiling},
    };
    // Only the stream limit: curl 7.88 fails streams that join a connection whose server
    // announced other settings, such as windows or a header list size ("Error in the HTTP2
    // framing layer"). The header limit is enforced on receipt instead.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    // A WINDOW_UPDATE, sent with the SETTINGS frame.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    return true;
  }

  // nghttp2_session_mem_recv consumes all input bytes on success. The requests it completed are
  // answered once it has returned; a handler that answers at once wakes the writer itself.
  bool receive(const std::uint8_t* data, std::size_t size) {
    const auto rv = nghttp2_session_mem_recv(session_, data, size);
    start_complete_requests();
    // Most input (a request's frames) asks for no answer yet: the writer sleeps on.
    if (nghttp2_session_want_write(session_) != 0) write_event_.notify();
    if (rv < 0) {
      log::debug(log::kServer, "HTTP/2 connection failed (error={})",
                 nghttp2_strerror(static_cast<int>(rv)));
      return false;
    }
    return true;
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Http2Session> self) {
    co_await self->write_frames();
  }

  asio::awaitable<void> write_frames() {
    std::string out;
    while (!closed_) {
      out.clear();
      for (;;) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          log::debug(log::kServer, "HTTP/2 framing failed (error={})",
                     nghttp2_strerror(static_cast<int>(n)));
          finish();
          co_return;
        }
        if (n == 0) break;
        // The data is valid only until the next call.
        const std::size_t start = out.size();
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        if (!limit_announced_) {
          limit_announced_ = announce_stream_limit(
              reinterpret_cast<std::uint8_t*>(out.data() + start), static_cast<std::size_t>(n));
        }
        if (out.size() >= kWriteBatch) break;
      }
      if (out.empty()) {
        if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
          finish();
          co_return;
        }
        co_await write_event_.wait();
        continue;
      }
      writing_ = true;
      connection_->watchdog.expire_after(limits_.idle_timeout);
      const asio::const_buffer bytes = asio::buffer(out);
      boost::system::error_code error;
      const std::size_t written = write_at_once(socket_, bytes, error);
      if (!error && written < bytes.size()) error = co_await write_rest(socket_, bytes, written);
      writing_ = false;
      if (error) {
        log_close(error);
        finish();
        co_return;
      }
      update_deadline();
    }
  }

  // While a handler answers, its own deadlines apply; otherwise the connection is idle (also
  // with streams whose request never completes).
  void update_deadline() {
    if (closed_ || writing_) return;
    const bool answering = std::any_of(streams_.begin(), streams_.end(),
                                       [](const auto& entry) { return entry.second->dispatched; });
    if (answering) {
      connection_->watchdog.expire_never();
    } else {
      connection_->watchdog.expire_after(limits_.idle_timeout);
    }
  }

  // The connection is over: every stream still answering is cancelled.
  void finish() {
    if (closed_) return;
    closed_ = true;
    for (auto& [id, stream] : streams_) close_stream(stream);
    streams_.clear();
    write_event_.notify();
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  void close_stream(const std::shared_ptr<Stream>& stream) {
    stream->closed = true;
    stream->drained.notify();
    if (!stream->running) return;
    // Emitted outside nghttp2's callbacks, and only while the responder is still suspended.
    asio::post(executor_, [stream] {
      if (stream->running) stream->cancel.emit(asio::cancellation_type::terminal);
    });
  }

  // The open stream's entry, or nullptr; good until streams_ changes. (A pointer to the entry:
  // nghttp2 reports each header on its own, and copying the shared pointer each time costs two
  // atomic operations.)
  const std::shared_ptr<Stream>* find(std::int32_t id) const {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
  }

  // The request is complete (or refused with its head): it is answered once nghttp2 returns.
  void dispatch(const std::shared_ptr<Stream>& stream) {
    stream->dispatched = true;
    stream->head_only = stream->request.method == "HEAD";
    if (!stream->authority.empty() && stream->request.header("host") == nullptr) {
      stream->request.headers.push_back(Header{"host", stream->authority});
    }
    complete_.push_back(stream);
  }

  // Starts a responder for each request dispatched during the last nghttp2_session_mem_recv: it
  // runs at once, up to its first wait.
  void start_complete_requests() {
    if (complete_.empty()) return;
    std::vector<std::shared_ptr<Stream>> complete;
    complete.swap(complete_);
    for (const std::shared_ptr<Stream>& stream : complete) {
      if (stream->closed) continue;  // reset by the client in the same read: nobody to answer
      stream->running = true;
      asio::co_spawn(executor_, respond(shared_from_this(), stream),
                     asio::bind_cancellation_slot(
                         stream->cancel.slot(), [executor = executor_, stream](std::exception_ptr) {
                           // The stream's signal must outlive co_spawn's own
                           // unwinding, which follows this call.
                           asio::post(executor, [stream] {});
                         }));
    }
  }

  static asio::awaitable<void> respond(std::shared_ptr<Http2Session> self,
                                       std::shared_ptr<Stream> stream) {
    const IdleTrim::Busy busy(self->connection_->idle_trim, self->executor_);
    try {
      co_await self->answer(*stream);
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted || !stream->closed) {
        log::error(log::kServer, "Request handler failed (error={})", e.what());
        self->fail_stream(*stream);
      }
    } catch (const std::exception& e) {
      log::error(log::kServer, "Request handler failed (error={})", e.what());
      self->fail_stream(*stream);
    }
    stream->running = false;
  }

  void fail_stream(Stream& stream) {
    if (stream.closed || closed_) return;
    if (stream.submitted) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
    } else {
      Response answer{.status = 500, .headers = {}, .body = std::string()};
      submit(stream, answer, false);
    }
    write_event_.notify();
  }

  asio::awaitable<void> answer(Stream& stream) {
    Response response;
    if (stream.headers_too_large) {
      response.status = 431;
    } else {
      response = co_await connection_->context->handler(std::move(stream.request));
    }
    if (stream.closed || closed_) co_return;
    auto* source = std::get_if<std::unique_ptr<ChunkSource>>(&response.body);
    if (source == nullptr || *source == nullptr || !status_has_body(response.status) ||
        stream.head_only) {
      submit(stream, response, false);
      write_event_.notify();
      co_return;
    }
    std::unique_ptr<ChunkSource> chunks = std::move(*source);
    submit(stream, response, true);
    write_event_.notify();
    for (;;) {
      while (stream.queued >= kQueueHighWater && !stream.closed) co_await stream.drained.wait();
      if (stream.closed) co_return;
      ChunkSource::Next next = co_await next_chunk(*chunks);
      if (stream.closed || closed_) co_return;
      // Whatever else is ready joins it, so that the writer frames and sends it all at once.
      for (bool more = enqueue(stream, next); more && stream.queued < kQueueHighWater;) {
        std::optional<ChunkSource::Next> now = chunks->ready();
        if (!now) break;
        more = enqueue(stream, *now);
      }
      if (stream.deferred) {
        stream.deferred = false;
        nghttp2_session_resume_data(session_, stream.id);
      }
      write_event_.notify();
      if (stream.eof || stream.failed) co_return;
    }
  }

  // Queues a result of the body source for framing; false once the source is done.
  static bool enqueue(Stream& stream, ChunkSource::Next& next) {
    if (!next) {
      log::warn(log::kServer, "Response body failed; resetting the stream (error={})",
                next.error());
      stream.failed = true;
      return false;
    }
    if (!next->has_value()) {
      stream.eof = true;
      return false;
    }
    if (!(*next)->empty()) {
      stream.queued += (*next)->size();
      stream.queue.push_back(std::move(**next));
    }
    return true;
  }

  // Submits the head and, for a byte body, the body; a streamed body follows through the queue.
  void submit(Stream& stream, Response& response, bool streamed) {
    stream.submitted = true;
    std::vector<std::string> names;
    names.reserve(response.headers.size() + 2);
    const std::string status = std::to_string(response.status);
    std::vector<nghttp2_nv> nva;
    nva.reserve(response.headers.size() + 2);
    static const std::string kStatus = ":status";
    nva.push_back(make_nv(kStatus, status));
    for (const Header& header : response.headers) {
      // Names mostly come lower case already (this server's own and the relayed ones).
      const bool lower = std::none_of(header.name.begin(), header.name.end(),
                                      [](char c) { return text::ascii_lower(c) != c; });
      const std::string& name =
          lower ? header.name : names.emplace_back(text::ascii_lower(header.name));
      if (is_excluded_header(name)) continue;
      nva.push_back(make_nv(name, header.value));
    }
    const bool has_body = status_has_body(response.status);
    std::string length;
    static const std::string kContentLength = "content-length";
    auto* bytes = std::get_if<std::string>(&response.body);
    if (bytes != nullptr && has_body) {
      length = std::to_string(bytes->size());
      nva.push_back(make_nv(kContentLength, length));
    }
    bool with_data = streamed;
    if (bytes != nullptr && has_body && !stream.head_only && !bytes->empty()) {
      with_data = true;
      stream.queued = bytes->size();
      stream.queue.push_back(std::move(*bytes));
      stream.eof = true;
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = &read_body;
    const int rv = nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(),
                                           with_data ? &provider : nullptr);
    if (rv != 0) {
      log::debug(log::kServer, "HTTP/2 response failed (error={})", nghttp2_strerror(rv));
    }
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<Stream*>(source->ptr);
    ChunkBufferPool& pool = ChunkBufferPool::of_this_thread();
    std::size_t copied = 0;
    while (copied < length && !stream.queue.empty()) {
      std::string& front = stream.queue.front();
      const std::size_t n = std::min(length - copied, front.size() - stream.offset);
      std::memcpy(buf + copied, front.data() + stream.offset, n);
      copied += n;
      stream.offset += n;
      stream.queued -= n;
      if (stream.offset == front.size()) {
        pool.give_back(std::move(front));
        stream.queue.drop_front();
        stream.offset = 0;
      }
    }
    if (stream.queued < kQueueHighWater) stream.drained.notify();
    if (copied == 0 && stream.failed) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // RST_STREAM with INTERNAL_ERROR
    }
    if (stream.queue.empty() && stream.eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(copied);
    }
    if (copied == 0) {
      stream.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(copied);
  }

  static Http2Session& self(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return self(user_data).begin_headers(*frame);
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user_data) {
    return self(user_data).header(*frame,
                                  std::string_view(reinterpret_cast<const char*>(name), namelen),
                                  std::string_view(reinterpret_cast<const char*>(value), valuelen));
  }
  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* user_data) {
    return self(user_data).data_chunk(stream_id, data, len);
  }
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return self(user_data).frame_received(*frame);
  }
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                             void* user_data) {
    return self(user_data).stream_closed(stream_id);
  }

  int begin_headers(const nghttp2_frame& frame) {
    if (frame.hd.type != NGHTTP2_HEADERS || frame.headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    if (streams_.size() >= kMaxConcurrentStreams) {
      // Not entered in streams_: the rest of its frames are ignored until the reset is sent
      // (receive() wakes the writer once nghttp2 returns).
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, frame.hd.stream_id,
                                NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    auto stream = std::make_shared<Stream>(frame.hd.stream_id, executor_);
    stream->request.headers.reserve(kExpectedRequestHeaders);
    streams_.emplace(frame.hd.stream_id, std::move(stream));
    return 0;
  }

  int header(const nghttp2_frame& frame, std::string_view name, std::string_view value) {
    const std::shared_ptr<Stream>* const entry = find(frame.hd.stream_id);
    if (entry == nullptr) return 0;
    Stream* const stream = entry->get();
    if (stream->dispatched || stream->headers_too_large) return 0;
    stream->header_bytes += name.size() + value.size() + 32;
    if (stream->header_bytes > limits_.max_header_bytes) {
      stream->headers_too_large = true;
      return 0;
    }
    Request& request = stream->request;
    if (name.starts_with(':')) {
      if (name == ":method") {
        request.method = value;
      } else if (name == ":path") {
        request.target = value;
        request.path = request.target.substr(0, request.target.find('?'));
      } else if (name == ":authority") {
        stream->authority = value;
      }
      return 0;
    }
    request.headers.push_back(Header{std::string(name), std::string(value)});
    // A declared length sets the body aside once, with kBodySpare bytes past it, instead of
    // growing it frame by frame; nghttp2 holds the stream to the length it declares.
    if (name == "content-length") {
      std::size_t length = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (error == std::errc() && end == value.data() + value.size() &&
          length <= limits_.max_body_bytes) {
        request.body.reserve(length + kBodySpare);
        stream->declared_length = length;
      }
    }
    return 0;
  }

  int data_chunk(std::int32_t stream_id, const std::uint8_t* data, std::size_t len) {
    const std::shared_ptr<Stream>* const entry = find(stream_id);
    if (entry == nullptr || (*entry)->dispatched) return 0;
    const std::shared_ptr<Stream>& stream = *entry;
    std::string& body = stream->request.body;
    if (body.size() + len > limits_.max_body_bytes) {
      // The handler answers now; the rest of the stream is read and dropped.
      stream->request.body_status = Request::BodyStatus::TooLarge;
      dispatch(stream);
      return 0;
    }
    body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  int frame_received(const nghttp2_frame& frame) {
    if (frame.hd.type != NGHTTP2_HEADERS && frame.hd.type != NGHTTP2_DATA) return 0;
    const std::shared_ptr<Stream>* const entry = find(frame.hd.stream_id);
    if (entry == nullptr || (*entry)->dispatched) return 0;
    const std::shared_ptr<Stream>& stream = *entry;
    if (stream->headers_too_large || (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      dispatch(stream);
    } else if (frame.hd.type == NGHTTP2_HEADERS) {
      open_window(*stream);
    }
    return 0;
  }

  // Room for a declared body beyond the default window. Twice its length: nghttp2 sends a window
  // update once half the window is used, and none for the frame that ends the stream.
  void open_window(const Stream& stream) {
    constexpr std::size_t kMaxWindow = (std::size_t{1} << 31) - 1;
    if (!stream.declared_length || *stream.declared_length <= NGHTTP2_INITIAL_WINDOW_SIZE / 2) {
      return;
    }
    const std::size_t window = std::min(2 * *stream.declared_length, kMaxWindow);
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, stream.id,
                                          static_cast<std::int32_t>(window));
  }

  int stream_closed(std::int32_t stream_id) {
    const auto it = streams_.find(stream_id);
    if (it == streams_.end()) return 0;
    close_stream(it->second);
    streams_.erase(it);
    return 0;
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
  const ServerLimits& limits_;
  asio::any_io_executor executor_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::vector<std::shared_ptr<Stream>> complete_;  // dispatched, responder not started yet
  // Woken outside nghttp2's calls only: the writer runs at once, inside notify().
  Handoff write_event_;
  bool writing_ = false;
  bool closed_ = false;
  bool limit_announced_ = false;  // the SETTINGS frame has been rewritten
};

}  // namespace

asio::awaitable<void> serve_http2(std::shared_ptr<Connection> connection) {
  auto session = std::make_shared<Http2Session>(std::move(connection));
  co_await session->run();
}

}  // namespace vestigar::net::detail
