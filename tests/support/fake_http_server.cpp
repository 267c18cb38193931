/*
 * An HTTP/1.1 server on a loopback port that plays scripted answers, including broken and stalled
 * ones, and records the requests it gets. One acceptor thread starts a thread per connection,
 * which parses a request, picks a reply, records the request, writes the reply and then closes or
 * loops for the next request. Shared state sits behind mutex_, and changed_ is notified so that
 * tests can wait for counts instead of sleeping. A ChunkGate lets a test decide when chunks go
 * out, and StalledListener holds a port whose accept queue is filled.
 */
#include "support/fake_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "text/ascii.hpp"

namespace vestigar::test {
namespace {

constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// Granularity at which waiting connection threads look for a peer close or a stop.
constexpr auto kSlice = 10ms;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

const char* reason(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

bool has_header(const net::Headers& headers, std::string_view name) {
  return net::find_header(headers, name) != nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ChunkGate

void ChunkGate::release(std::size_t count) {
  {
    std::lock_guard lock(mutex_);
    // The count adds up: release(1) and then release(2) let chunks 0, 1 and 2 through.
    released_ += count;
  }
  changed_.notify_all();
}

// Opens the gate for good: the flag is not cleared again, so chunks of any later index pass as
// well.
void ChunkGate::release_all() {
  {
    std::lock_guard lock(mutex_);
    all_ = true;
  }
  changed_.notify_all();
}

std::size_t ChunkGate::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

// Returns false if the time runs out first. The count covers chunks handed to the kernel, which
// the client may not have read yet.
bool ChunkGate::wait_sent(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return sent_ >= count; });
}

// index is zero-based, so chunk 0 needs released_ to be at least 1. The short slice hands control
// back to write_reply, which looks for a stop or a closed peer before waiting again.
bool ChunkGate::wait_released(std::size_t index, std::chrono::milliseconds slice) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, slice, [&] { return all_ || released_ > index; });
}

void ChunkGate::mark_sent() {
  {
    std::lock_guard lock(mutex_);
    ++sent_;
  }
  changed_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Reply

Reply Reply::respond(unsigned status, std::string body, net::Headers headers) {
  Reply reply;
  reply.kind = Kind::Respond;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers = std::move(headers);
  return reply;
}

Reply Reply::json(unsigned status, std::string body) {
  return respond(status, std::move(body), {{"content-type", "application/json"}});
}

// With a null gate the chunks go out without waiting. An empty string in chunks sends nothing but
// still counts as sent when there is a gate.
Reply Reply::chunked(std::vector<std::string> chunks, std::shared_ptr<ChunkGate> gate,
                     unsigned status, net::Headers headers) {
  Reply reply;
  reply.kind = Kind::Chunked;
  reply.status = status;
  reply.chunks = std::move(chunks);
  reply.gate = std::move(gate);
  reply.headers = std::move(headers);
  return reply;
}

Reply Reply::stream(std::size_t total_bytes, std::size_t chunk_bytes) {
  Reply reply;
  reply.kind = Kind::Stream;
  reply.stream_bytes = total_bytes;
  // A size of 0 would keep write_reply's offset from advancing and its loop from ending.
  reply.chunk_bytes = std::max<std::size_t>(chunk_bytes, 1);
  return reply;
}

Reply Reply::hang() {
  Reply reply;
  reply.kind = Kind::Hang;
  return reply;
}

// declared should exceed the size of sent: with "abc" and 10 the head promises ten bytes, three
// follow and the socket closes, so the client sees a truncated body.
Reply Reply::close_mid_body(std::string sent, std::size_t declared) {
  Reply reply = respond(200, std::move(sent));
  reply.content_length = declared;
  reply.end = End::Close;
  return reply;
}

// As close_mid_body, but the connection ends with a TCP reset instead of an orderly close.
Reply Reply::reset_mid_body(std::string sent, std::size_t declared) {
  Reply reply = close_mid_body(std::move(sent), declared);
  reply.end = End::Reset;
  return reply;
}

Reply Reply::close_without_answer() { return raw_bytes({}, End::Close); }

Reply Reply::reset_without_answer() { return raw_bytes({}, End::Reset); }

// The first chunk is well formed and the second has no valid size. KeepAlive leaves the socket
// open, so the client has to notice the bad framing itself rather than a disconnect.
Reply Reply::garbage_chunked() {
  return raw_bytes(
      "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n"
      "5\r\nhello\r\nzz-not-a-size\r\nmore\r\n",
      End::KeepAlive);
}

// The bytes go out as they are: status, headers and chunk_delay are ignored, while head_delay
// still applies.
Reply Reply::raw_bytes(std::string bytes, End end) {
  Reply reply;
  reply.kind = Kind::Raw;
  reply.raw = std::move(bytes);
  reply.end = end;
  return reply;
}

// A content-length or transfer-encoding given here takes the place of the one write_reply would
// generate for that kind of reply.
Reply& Reply::with_header(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

Reply& Reply::with_head_delay(std::chrono::milliseconds delay) {
  head_delay = delay;
  return *this;
}

Reply& Reply::with_chunk_delay(std::chrono::milliseconds delay) {
  chunk_delay = delay;
  return *this;
}

Reply& Reply::ending(End how) {
  end = how;
  return *this;
}

// ---------------------------------------------------------------------------------------------
// FakeHttpServer

struct FakeHttpServer::Connection {
  // Closed and set to -1 under mutex_ by the connection's own thread, so the destructor can test
  // it before calling shutdown.
  int fd = -1;
  // Counts from 1 in order of acceptance and is copied into RecordedRequest, which lets tests see
  // whether two requests shared a connection.
  std::size_t index = 0;
  std::string buffer;  // received bytes not yet consumed
  bool peer_gone = false;
  std::thread thread;
};

FakeHttpServer::FakeHttpServer() : FakeHttpServer(Options{}) {}

FakeHttpServer::FakeHttpServer(Options options) : options_(options) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake server: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fake server: bind/listen failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // A byte in this pipe wakes accept_loop from its unlimited poll when the server stops.
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("fake server: pipe failed");
  default_reply_ = Reply::respond(200, "");
  // Started last, because the thread uses the listener, the pipe and the default reply set up
  // above.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock before the shutdowns: a connection already in the list gets shut down
    // here, and one accepted later is closed by accept_loop when it sees the flag.
    stopping_ = true;
    // Wakes connection threads blocked in recv/send; they close their own descriptors.
    for (Connection& connection : connections_) {
      if (connection.fd >= 0) ::shutdown(connection.fd, SHUT_RDWR);
    }
  }
  changed_.notify_all();
  const char byte = 0;
  [[maybe_unused]] auto written = ::write(wake_pipe_[1], &byte, 1);
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor is gone, so the list no longer grows.
  for (Connection& connection : connections_) {
    if (connection.thread.joinable()) connection.thread.join();
  }
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

std::string FakeHttpServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

void FakeHttpServer::respond_with(Reply reply) {
  std::lock_guard lock(mutex_);
  default_reply_ = std::move(reply);
  // next_reply prefers a function to the default reply, so an earlier one has to be cleared here.
  // Queued replies stay and still go first.
  reply_fn_ = nullptr;
}

void FakeHttpServer::respond_with(ReplyFn fn) {
  std::lock_guard lock(mutex_);
  reply_fn_ = std::move(fn);
}

void FakeHttpServer::enqueue(Reply reply) {
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(reply));
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// pred runs with mutex_ held and so reads the members directly. The result is pred's value at the
// end, so a timeout still gives true if the condition has just been met.
template <typename Pred>
bool FakeHttpServer::wait(std::chrono::milliseconds timeout, Pred pred) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, pred);
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  return wait(timeout, [&] { return requests_.size() >= count; });
}

std::size_t FakeHttpServer::connections_accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

bool FakeHttpServer::wait_for_connections(std::size_t count,
                                          std::chrono::milliseconds timeout) const {
  return wait(timeout, [&] { return accepted_ >= count; });
}

std::size_t FakeHttpServer::connections_closed_by_peer() const {
  std::lock_guard lock(mutex_);
  return closed_by_peer_;
}

bool FakeHttpServer::wait_for_closed_by_peer(std::size_t count,
                                             std::chrono::milliseconds timeout) const {
  return wait(timeout, [&] { return closed_by_peer_ >= count; });
}

// Includes heads and chunk framing as well as body bytes, and counts what the kernel took rather
// than what the client read.
std::uint64_t FakeHttpServer::bytes_sent() const {
  std::lock_guard lock(mutex_);
  return bytes_sent_;
}

std::size_t FakeHttpServer::send_blocks() const {
  std::lock_guard lock(mutex_);
  return send_blocks_;
}

// send_blocks_ is not lowered again, so a stall that has already cleared still satisfies this.
bool FakeHttpServer::wait_for_send_blocked(std::chrono::milliseconds timeout) const {
  return wait(timeout, [&] { return send_blocks_ > 0; });
}

std::uint16_t FakeHttpServer::closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("fake server: closed_port failed");
  }
  ::close(fd);  // never listened on: connecting is refused
  return ntohs(address.sin_port);
}

void FakeHttpServer::accept_loop() {
  for (;;) {
    // poll ignores a negative descriptor, so with accept off the thread waits for the wake pipe
    // alone and clients stay in the kernel's backlog.
    pollfd fds[2] = {{options_.accept ? listen_fd_ : -1, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (options_.send_buffer_bytes > 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &options_.send_buffer_bytes,
                   sizeof options_.send_buffer_bytes);
    }
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // The new thread keeps a reference to this element, so connections_ has to be a container
    // whose elements stay put as it grows.
    Connection& connection = connections_.emplace_back();
    connection.fd = fd;
    connection.index = ++accepted_;
    connection.thread = std::thread([this, &connection] { serve(connection); });
    changed_.notify_all();
  }
}

// Queued replies come first and are used up, then the function, then the default, which can be
// sent again and again.
Reply FakeHttpServer::next_reply(const RecordedRequest& request) {
  ReplyFn fn;
  {
    std::lock_guard lock(mutex_);
    if (!queued_.empty()) {
      Reply reply = std::move(queued_.front());
      queued_.pop_front();
      return reply;
    }
    if (!reply_fn_) return *default_reply_;
    fn = reply_fn_;
  }
  return fn(request);  // unlocked: it may look at the server
}

namespace {

enum class ReadResult : std::uint8_t { Ok, PeerClosed, Failed };

// Reads more bytes into `buffer`; PeerClosed on EOF or reset.
ReadResult read_more(int fd, std::string& buffer) {
  char bytes[16 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
    if (n > 0) {
      buffer.append(bytes, static_cast<std::size_t>(n));
      return ReadResult::Ok;
    }
    if (n == 0) return ReadResult::PeerClosed;
    if (errno == EINTR) continue;
    return errno == ECONNRESET ? ReadResult::PeerClosed : ReadResult::Failed;
  }
}

}  // namespace

bool FakeHttpServer::send_all(Connection& connection, std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd fd{connection.fd, POLLOUT, 0};
    // A zero-time poll that finds no room marks a blocked send; the count goes up once per stall,
    // not once per slice of the wait below.
    if (::poll(&fd, 1, 0) == 0) {
      {
        std::lock_guard lock(mutex_);
        ++send_blocks_;
      }
      changed_.notify_all();
      while (::poll(&fd, 1, static_cast<int>(kSlice.count())) == 0) {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
      }
    }
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; otherwise SIGPIPE could end the
    // whole test process. A partial send is normal, and the loop goes on with the rest.
    const ssize_t n = ::send(connection.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == EPIPE || errno == ECONNRESET) connection.peer_gone = true;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    std::lock_guard lock(mutex_);
    bytes_sent_ += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool FakeHttpServer::write_chunk(Connection& connection, std::string_view data) {
  if (data.empty()) return true;  // an empty chunk would end the body
  // The size is in hexadecimal: 26 bytes give "1a", then the data and a line break.
  std::string framed = fmt::format("{:x}\r\n", data.size());
  framed.append(data);
  framed.append("\r\n");
  return send_all(connection, framed);
}

bool FakeHttpServer::peer_closed(Connection& connection) {
  if (connection.peer_gone) return true;
  pollfd fd{connection.fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&fd, 1, 0) <= 0) return false;
  char byte;
  // MSG_PEEK leaves a pipelined next request in the socket, and MSG_DONTWAIT keeps the check from
  // blocking. A result of 0 means the peer has closed its side.
  const ssize_t n = ::recv(connection.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) connection.peer_gone = true;
  return connection.peer_gone;
}

bool FakeHttpServer::write_reply(Connection& connection, const Reply& reply) {
  const auto stopping = [&] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };
  // Delays and gates wait in slices so that a peer close or a stop ends them early.
  const auto pause = [&](std::chrono::milliseconds delay) {
    const auto until = std::chrono::steady_clock::now() + delay;
    // A 25 ms delay is waited as 10, 10 and about 5 ms; a notification on changed_ may wake it
    // early, after which the clock is read again. False tells the caller to abandon the reply.
    while (std::chrono::steady_clock::now() < until) {
      if (stopping() || peer_closed(connection)) return false;
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::min<std::chrono::nanoseconds>(
                                  kSlice, until - std::chrono::steady_clock::now()));
    }
    return true;
  };
  if (reply.head_delay.count() > 0 && !pause(reply.head_delay)) return false;

  if (reply.kind == Reply::Kind::Raw) return send_all(connection, reply.raw);

  // Hang is handled by serve and Raw has returned above, so anything but Respond is Chunked or
  // Stream here.
  const bool chunked = reply.kind != Reply::Kind::Respond;
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
  for (const net::Header& header : reply.headers) {
    head += fmt::format("{}: {}\r\n", header.name, header.value);
  }
  if (chunked) {
    if (!has_header(reply.headers, "transfer-encoding")) head += "transfer-encoding: chunked\r\n";
  } else if (!has_header(reply.headers, "content-length")) {
    head += fmt::format("content-length: {}\r\n", reply.content_length.value_or(reply.body.size()));
  }
  head += "\r\n";
  if (!chunked) {
    head += reply.body;
    return send_all(connection, head);
  }
  if (!send_all(connection, head)) return false;

  if (reply.kind == Reply::Kind::Chunked) {
    for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
      if (reply.gate) {
        // The loop leaves on a release, a stop or a closed peer, so a gate that a test forgets to
        // open does not block the destructor.
        while (!reply.gate->wait_released(i, kSlice)) {
          if (stopping() || peer_closed(connection)) return false;
        }
      }
      if (i > 0 && reply.chunk_delay.count() > 0 && !pause(reply.chunk_delay)) return false;
      if (!write_chunk(connection, reply.chunks[i])) return false;
      if (reply.gate) reply.gate->mark_sent();
    }
  } else {
    std::string chunk;
    for (std::size_t offset = 0; offset < reply.stream_bytes;) {
      // For 10 bytes in chunks of 4 the sizes are 4, 4 and 2.
      const std::size_t size = std::min(reply.chunk_bytes, reply.stream_bytes - offset);
      chunk.resize(size);
      // The offset in the whole body picks the byte, so the content does not depend on the chunk
      // size and a client can check it by position.
      for (std::size_t i = 0; i < size; ++i) chunk[i] = stream_byte(offset + i);
      if (!write_chunk(connection, chunk)) return false;
      offset += size;
    }
  }
  // With final_chunk false the body gets no end marker, and the client cannot take it as complete.
  return !reply.final_chunk || send_all(connection, "0\r\n\r\n");
}

void FakeHttpServer::wait_for_peer_close(Connection& connection) {
  // Reads and discards until the peer closes or the server stops (shutdown wakes recv).
  std::string ignored;
  while (!connection.peer_gone) {
    ignored.clear();
    const ReadResult result = read_more(connection.fd, ignored);
    if (result == ReadResult::PeerClosed) connection.peer_gone = true;
    if (result != ReadResult::Ok) return;
    std::lock_guard lock(mutex_);
    if (stopping_) return;
  }
}

void FakeHttpServer::finish(Connection& connection, Reply::End end) {
  if (connection.peer_gone) {
    {
      std::lock_guard lock(mutex_);
      ++closed_by_peer_;
    }
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  if (end == Reply::End::Reset) {
    // Lingering switched on with a time of 0 makes close discard unsent data and send a reset
    // instead of a normal FIN.
    linger abort{1, 0};
    ::setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  ::close(connection.fd);
  // Cleared in the same locked step as the close, so the destructor cannot shut down a descriptor
  // number that the system has already given to something else.
  connection.fd = -1;
}

void FakeHttpServer::serve(Connection& connection) {
  Reply::End end = Reply::End::Close;
  for (;;) {
    // Request head.
    std::size_t head_end;
    while ((head_end = connection.buffer.find("\r\n\r\n")) == std::string::npos) {
      if (connection.buffer.size() > kMaxHeadBytes) return finish(connection, end);
      const ReadResult result = read_more(connection.fd, connection.buffer);
      if (result == ReadResult::PeerClosed) connection.peer_gone = true;
      if (result != ReadResult::Ok) return finish(connection, end);
    }
    RecordedRequest request;
    request.connection = connection.index;
    std::string_view head(connection.buffer.data(), head_end);
    const std::size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const std::size_t space1 = line.find(' ');
    const std::size_t space2 = line.find(' ', space1 + 1);
    // For "GET /x HTTP/1.1" the blanks are at 3 and 6, giving "GET" and "/x". A line with fewer
    // than two is dropped without an answer.
    if (space1 == std::string_view::npos || space2 == std::string_view::npos) {
      return finish(connection, end);
    }
    request.method = line.substr(0, space1);
    request.target = line.substr(space1 + 1, space2 - space1 - 1);
    std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
    while (!rest.empty()) {
      const std::size_t next = rest.find("\r\n");
      const std::string_view field = rest.substr(0, next);
      rest = next == std::string_view::npos ? "" : rest.substr(next + 2);
      const std::size_t colon = field.find(':');
      if (colon == std::string_view::npos) continue;
      request.headers.push_back({text::ascii_lower(trim(field.substr(0, colon))),
                                 std::string(trim(field.substr(colon + 1)))});
    }
    // head, line and rest point into this buffer, so the fields are copied out before the erase.
    // What remains is the start of the body or of a further request.
    connection.buffer.erase(0, head_end + 4);

    if (const std::string* expect = request.header("expect");
        expect != nullptr && text::ascii_lower(*expect) == "100-continue") {
      if (!send_all(connection, "HTTP/1.1 100 Continue\r\n\r\n")) return finish(connection, end);
    }

    // Request body.
    const std::string* transfer_encoding = request.header("transfer-encoding");
    // Chunked framing is checked first and wins over a content-length sent with it.
    if (transfer_encoding != nullptr &&
        text::ascii_lower(*transfer_encoding).find("chunked") != std::string::npos) {
      for (;;) {
        std::size_t size_end;
        while ((size_end = connection.buffer.find("\r\n")) == std::string::npos) {
          const ReadResult result = read_more(connection.fd, connection.buffer);
          if (result == ReadResult::PeerClosed) connection.peer_gone = true;
          if (result != ReadResult::Ok) return finish(connection, end);
        }
        std::size_t size = 0;
        std::from_chars(connection.buffer.data(), connection.buffer.data() + size_end, size, 16);
        // "5\r\nhello\r\n" has size_end 1 and size 5, so 1 + 2 + 5 + 2 = 10 bytes must be there
        // before the chunk is taken out.
        while (connection.buffer.size() < size_end + 2 + size + 2) {
          const ReadResult result = read_more(connection.fd, connection.buffer);
          if (result == ReadResult::PeerClosed) connection.peer_gone = true;
          if (result != ReadResult::Ok) return finish(connection, end);
        }
        request.body.append(connection.buffer, size_end + 2, size);
        connection.buffer.erase(0, size_end + 2 + size + 2);
        if (size == 0) break;  // trailers are not supported
      }
    } else if (const std::string* length = request.header("content-length"); length != nullptr) {
      std::size_t size = 0;
      std::from_chars(length->data(), length->data() + length->size(), size);
      while (connection.buffer.size() < size) {
        const ReadResult result = read_more(connection.fd, connection.buffer);
        if (result == ReadResult::PeerClosed) connection.peer_gone = true;
        if (result != ReadResult::Ok) return finish(connection, end);
      }
      request.body = connection.buffer.substr(0, size);
      connection.buffer.erase(0, size);
    }

    // Chosen before the request is recorded: a reply function that calls requests() does not see
    // the current one, and a test woken by wait_for_requests can change the reply without
    // affecting this request. Recording still comes before writing, so a client holding an answer
    // finds its request listed.
    const Reply reply = next_reply(request);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    changed_.notify_all();

    if (reply.kind == Reply::Kind::Hang) {
      wait_for_peer_close(connection);
      return finish(connection, Reply::End::Close);
    }
    // False means the peer left, the send failed or the server is stopping, so the reply's own
    // ending no longer applies.
    if (!write_reply(connection, reply)) return finish(connection, Reply::End::Close);
    end = reply.end;
    if (end != Reply::End::KeepAlive) return finish(connection, end);
    if (const std::string* connection_header = request.header("connection");
        connection_header != nullptr && text::ascii_lower(*connection_header) == "close") {
      return finish(connection, Reply::End::Close);
    }
    // Raw replies may leave the peer confused about framing: the next request, if any, is served,
    // otherwise the loop sees the peer's close.
  }
}

// ---------------------------------------------------------------------------------------------
// StalledListener

StalledListener::StalledListener() {
  // Nothing calls accept on this socket, so once the queue is full a client's connect stays
  // pending rather than being refused.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listen_fd_, 0) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("stalled listener: bind/listen failed");
  }
  port_ = ntohs(address.sin_port);
  // A backlog of 0 admits one connection; a few more make sure the queue is full whatever the
  // kernel's rounding. They stay pending (non-blocking connects).
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because a connect to a full queue would otherwise wait inside the constructor.
    // The results are ignored; the descriptors stay open until the destructor so that the
    // connections remain pending.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers_.push_back(fd);
  }
}

StalledListener::~StalledListener() {
  for (const int fd : fillers_) ::close(fd);
  ::close(listen_fd_);
}

}  // namespace vestigar::test
