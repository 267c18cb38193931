// The HTTP server on a loopback port, driven by curl (HTTP/1.1 and HTTP/2 by prior knowledge)
// and by raw sockets where a client must misbehave.

#include "net/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/chunk_buffer_pool.hpp"
#include "support/log_records.hpp"
#include "support/raw_client.hpp"

// Tests an HTTP server end to end: a fixture binds it to a free loopback port and runs it on two
// threads with a handler chosen by the test, while clients talk to it over real sockets. The
// clients are child processes (curl, h2load), plain sockets sending hand-written bytes, and an
// nghttp2 session that controls single frames. Handlers and body sources run on the server's
// threads, so they report to the test thread through one-shot signals, atomics and mutex-guarded
// state. A test calls start() first, then drives its clients, and the fixture's teardown stops and
// joins the threads. The parameterised tests run once per protocol.
extern char** environ;

namespace vestigar::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vestigar::testing::RawClient;

enum class Protocol { Http1, Http2 };

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// GoogleTest appends this to the test's name, so the two values must differ and may hold only
// letters, digits and underscores.
std::string protocol_name(const ::testing::TestParamInfo<Protocol>& info) {
  return info.param == Protocol::Http1 ? "Http1" : "Http2";
}

// A one-shot signal between test threads and server coroutines, always waited for with a limit.
class Gate {
 public:
  // Sets the flag under the mutex, then wakes both kinds of waiter: coroutines by cancelling their
  // timers, threads through the condition variable. A second call finds no waiters left and
  // changes nothing.
  void open() {
    std::lock_guard lock(mutex_);
    opened_ = true;
    for (const auto& timer : waiters_) {
      // A timer must not be used from two threads at once, so the cancel is posted to the timer's
      // own executor. The captured shared_ptr keeps the timer alive until then, even if the
      // waiting coroutine is gone.
      asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
    waiters_.clear();
    // Notified with the mutex still held: a thread in wait_for has to take the mutex before it
    // returns, so it cannot get away while notify_all is still using cv_.
    cv_.notify_all();
  }

  bool is_open() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  // Blocks the calling thread, so it is meant for the test thread; handlers use async_wait, which
  // gives the server's thread back. The predicate makes a gate that was opened beforehand return
  // true at once.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return opened_; });
  }

  // True when opened, false at the limit or on cancellation.
  asio::awaitable<bool> async_wait(std::chrono::milliseconds limit) {
    // Shared with waiters_ and with the cancel that open() posts, either of which may outlast this
    // coroutine's frame.
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, limit);
    {
      std::lock_guard lock(mutex_);
      // Checked under the same lock that adds the timer. With two separate locks, open() could run
      // in between, miss the new timer and leave this wait to run to its limit.
      if (opened_) co_return true;
      waiters_.push_back(timer);
    }
    // as_tuple turns the timer's error into a value, so a cancel by open() or of the whole handler
    // does not throw here. The result is dropped, as expiry and cancel look alike to the caller.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mutex_);
    // The flag decides, not the way the timer ended: a gate opened just as the limit passed still
    // counts as opened.
    co_return opened_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool opened_ = false;
  // Guarded by mutex_. A timer whose wait ran into its limit stays here until open() or the gate's
  // destruction.
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
};

// A child process with its output on pipes; killed by its PID if still running at the end.
class Process {
 public:
  // Reports no failure itself: if a pipe cannot be made or the program cannot be started, pid_
  // stays or becomes -1 and finish() returns -1, which a test sees as a wrong exit status.
  explicit Process(const std::vector<std::string>& argv) {
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec covers the original descriptors; the copies that dup2 makes at 1 and 2 do not
    // inherit the flag and stay open in the child.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // Asio's sockets are not close-on-exec: without this the child keeps the servers' listening
    // and accepted sockets open, and a connection the server closes stays open in the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The argument array must end in a null pointer. Its entries point into argv's strings, which
    // the caller keeps alive until the spawn call has returned.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // The spawn functions return the error number and leave the pid unspecified on failure, hence
    // the explicit -1 that kill_now() and wait() test for.
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its write ends: while one is open the pipes never report end of file,
    // and finish() would run to its limit after the child had exited.
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
  }

  // The order matters: wait() blocks without a limit, so a child still running is killed first. If
  // finish() has already reaped it, both calls leave the pid alone.
  ~Process() {
    kill_now();
    wait();
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }

  // Reads until `out` contains `needle`, the output ends, or the limit passes.
  bool read_until(std::string_view needle, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Searches the whole of `out` again after each read, so text that came with an earlier call
    // counts and a needle split over two reads is still found.
    while (out.find(needle) == std::string::npos) {
      if (!pump(deadline)) return out.find(needle) != std::string::npos;
    }
    return true;
  }

  // Reads all output and reaps the process; the exit status, or -1 at the limit.
  int finish(std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Takes both pipes in turn until they close. Reading only one could leave the child blocked on
    // the other once that pipe is full.
    while (pump(deadline)) {
    }
    // A descriptor still open here means the deadline passed. The kill lets wait() return, and as
    // death by a signal is no normal exit the result is -1.
    if (out_fd_ >= 0 || err_fd_ >= 0) kill_now();
    return wait();
  }

  // After reaping, the pid may belong to an unrelated process, so no signal is sent then. This
  // neither reaps the child nor closes its pipes; finish() or the destructor does that.
  void kill_now() {
    if (pid_ > 0 && !reaped_) kill(pid_, SIGKILL);
  }

  // Grows with each read and is never consumed: read_until() leaves the matched text in place, so
  // after finish() it holds the complete output.
  std::string out;
  std::string err;

 private:
  // False once both pipes are closed or the deadline passed.
  bool pump(std::chrono::steady_clock::time_point deadline) {
    // Once a pipe has ended its descriptor is -1, an entry that poll() skips, so the other pipe
    // can still be waited for.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    // The cast cuts fractions off: with 0.6 ms left this gives 0 ms and counts as the deadline
    // having passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    // A timeout or an interrupted poll() is reported as "go on"; the caller comes back, and the
    // deadline check above then ends the loop if the time is up.
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) return true;
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      // A writer that closes without leftover data raises POLLHUP and no POLLIN. It has to lead to
      // a read as well, because only read() returning 0 shows the end.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      // A reference, so that the -1 stored after closing reaches the member and later calls skip
      // this pipe.
      int& fd = i == 0 ? out_fd_ : err_fd_;
      if (n > 0) {
        (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fd);
        fd = -1;
      }
    }
    return true;
  }

  // Reaps at most once and keeps the status, so finish() followed by the destructor is fine. Gives
  // -1 when nothing was started or the child was ended by a signal, otherwise its exit code.
  int wait() {
    if (pid_ <= 0) return -1;
    if (!reaped_) {
      waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// An HTTP/2 client session on a blocking socket, for what curl cannot do: resetting one stream
// while the connection stays up.
class H2Client {
 public:
  // Builds the session and registers callbacks that sort incoming frames into the public maps by
  // stream id. `this` is handed over as the callbacks' user pointer, so the object must stay at
  // its address for its whole life.
  explicit H2Client(unsigned short port) : socket_(port) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                      std::uint8_t, void* user) {
          if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
            // A later header block on the same stream overwrites the earlier one, so after an
            // interim answer such as 100 the final status is what remains.
            static_cast<H2Client*>(user)->status[frame->hd.stream_id] =
                std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                      std::size_t len, void* user) {
          static_cast<H2Client*>(user)->body[id].append(reinterpret_cast<const char*>(data), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
          static_cast<H2Client*>(user)->closed[id] = code;
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
          auto& self = *static_cast<H2Client*>(user);
          if (frame->hd.type == NGHTTP2_GOAWAY) self.goaway = true;
          if (frame->hd.type == NGHTTP2_WINDOW_UPDATE) ++self.window_updates[frame->hd.stream_id];
          return 0;
        });
    nghttp2_session_client_new(&session_, callbacks, this);
    // The session has its own copy of the callbacks, so this object can go right away.
    nghttp2_session_callbacks_del(callbacks);
    // A client must open with SETTINGS; nghttp2 puts the fixed connection preface in front of it.
    // Both are merely queued here and leave with the first flush().
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() { nghttp2_session_del(session_); }

  bool connected() const { return socket_.connected(); }

  // Queues a request without a body, which ends the client's side of the stream with the head.
  // Returns the new stream id (1, 3, 5 and so on) or a negative nghttp2 error. Nothing is sent
  // until a flush, and nghttp2 copies the strings, so the locals may go.
  std::int32_t get(const std::string& path) {
    const std::string method = "GET";
    const std::string scheme = "http";
    const std::string authority = "127.0.0.1";
    const nghttp2_nv nva[] = {nv(":method", method), nv(":path", path), nv(":scheme", scheme),
                              nv(":authority", authority)};
    return nghttp2_submit_request(session_, nullptr, nva, std::size(nva), nullptr, nullptr);
  }

  // Opens a POST whose body, of `length` bytes, follows with send_body.
  std::int32_t post_head(const std::string& path, std::size_t length) {
    const std::string method = "POST";
    const std::string scheme = "http";
    const std::string authority = "127.0.0.1";
    const std::string declared = std::to_string(length);
    const nghttp2_nv nva[] = {nv(":method", method), nv(":path", path), nv(":scheme", scheme),
                              nv(":authority", authority), nv("content-length", declared)};
    // Stream id -1 asks nghttp2 to open a new stream and return its id. Without the END_STREAM
    // flag the stream stays open for the body that send_body() queues.
    return nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, -1, nullptr, nva, std::size(nva),
                                  nullptr);
  }

  // Queues the whole body of stream `id`, which it ends; frames go out as the windows allow.
  bool send_body(std::int32_t id, std::string bytes) {
    // One buffer serves the whole client and is read while frames go out, so a second upload must
    // not be queued before the first has been sent completely.
    upload_ = std::move(bytes);
    uploaded_ = 0;
    nghttp2_data_provider provider{};
    provider.source.ptr = this;
    provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf,
                                std::size_t length, std::uint32_t* flags,
                                nghttp2_data_source* source, void*) -> ssize_t {
      auto& self = *static_cast<H2Client*>(source->ptr);
      // `length` is already held down by the frame size and the flow-control windows, so a long
      // body takes many calls and uploaded_ carries the position from one to the next.
      const std::size_t n = std::min(length, self.upload_.size() - self.uploaded_);
      std::memcpy(buf, self.upload_.data() + self.uploaded_, n);
      self.uploaded_ += n;
      // Raised in the same call that copies the last bytes, so the last DATA frame also ends the
      // stream. A body of 1000 bytes offered a larger `length` is done in a single call.
      if (self.uploaded_ == self.upload_.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    return nghttp2_submit_data(session_, NGHTTP2_FLAG_END_STREAM, id, &provider) == 0;
  }

  // What the client may still send on stream `id` (0: on the connection).
  std::int32_t send_window(std::int32_t id) const {
    // nghttp2 keeps the connection's window apart from the streams'. For a stream it does not
    // know, including one whose head is still queued, it returns -1, which is below any size a
    // caller waits for.
    return id == 0 ? nghttp2_session_get_remote_window_size(session_)
                   : nghttp2_session_get_stream_remote_window_size(session_, id);
  }

  // Sends what is queued, then takes in what one read brings; false on a failure or the limit.
  bool exchange_once() {
    // The read blocks, so queued frames must leave first; otherwise both ends could wait for each
    // other.
    if (!flush()) return false;
    char buffer[16384];
    const ssize_t n = socket_.receive(buffer, sizeof buffer);
    // Feeding the bytes to the session runs the callbacks, which update the public maps. A closed
    // connection (n == 0) counts as a failure.
    return n > 0 &&
           nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buffer),
                                    static_cast<std::size_t>(n)) >= 0;
  }

  // Sends the client preface and reads the server's first frame, its SETTINGS, which the session
  // is then told were empty: it will open streams without regard to the server's limits. Returns
  // the settings the server announced.
  std::optional<std::map<std::uint16_t, std::uint32_t>> hide_server_settings() {
    // Must run before any other read on this client, since it takes the first bytes off the socket
    // to be the server's first frame. The flush sends the preface and the client's own SETTINGS.
    if (!flush()) return std::nullopt;
    // An HTTP/2 frame header: three bytes of payload length, then type, flags and four bytes of
    // stream id. Length bytes 00 00 12 announce a payload of 18 bytes, which is three settings.
    std::uint8_t head[9];
    if (!socket_.receive_exactly(head, sizeof head) || head[3] != NGHTTP2_SETTINGS) {
      return std::nullopt;
    }
    std::vector<std::uint8_t> payload((head[0] << 16) | (head[1] << 8) | head[2]);
    if (!socket_.receive_exactly(payload.data(), payload.size())) return std::nullopt;
    std::map<std::uint16_t, std::uint32_t> settings;
    // A setting takes six bytes, a 16-bit id and a 32-bit value, both big-endian. For example 00
    // 03 00 00 00 64 gives settings[3] = 100, the limit on concurrent streams. A shorter rest at
    // the end is ignored.
    for (std::size_t i = 0; i + 6 <= payload.size(); i += 6) {
      settings[static_cast<std::uint16_t>((payload[i] << 8) | payload[i + 1])] =
          (std::uint32_t{payload[i + 2]} << 24) | (payload[i + 3] << 16) | (payload[i + 4] << 8) |
          payload[i + 5];
    }
    // The session insists on SETTINGS as the server's first frame, so it is fed an empty one in
    // place of the real one. The acknowledgement it queues in return goes out with the next
    // flush() or take_frames().
    const std::uint8_t empty[9] = {0, 0, 0, NGHTTP2_SETTINGS, 0, 0, 0, 0, 0};
    if (nghttp2_session_mem_recv(session_, empty, sizeof empty) != sizeof empty) {
      return std::nullopt;
    }
    return settings;
  }

  // Only queues the reset; flush() or take_frames() has to follow before the server can learn of
  // it.
  void reset(std::int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }

  // nghttp2 hands out its queue piece by piece, with each pointer good until the next call, so
  // every piece is sent before the next is asked for. Zero means nothing more can go now; body
  // data held back by a window stays queued.
  bool flush() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      if (!socket_.send_all(
              std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)))) {
        return false;
      }
    }
  }

  // The frames queued so far, taken out for sending later with send_raw.
  std::optional<std::string> take_frames() {
    // The same loop as flush(), but the bytes are collected. The session regards them as sent, so
    // they must reach the server through send_raw() in this order, or both ends disagree on the
    // connection's state.
    std::string frames;
    for (;;) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return std::nullopt;
      if (n == 0) return frames;
      frames.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
  }
  bool send_raw(std::string_view bytes) { return socket_.send_all(bytes); }

  // Exchanges frames until stream `id` has closed; false on a failure or the read limit.
  bool run_until_closed(std::int32_t id) {
    char buffer[16384];
    // Returns at once for a stream that closed during an earlier call. Each round flushes first,
    // because reading can queue acknowledgements and window updates or open a window for a waiting
    // body.
    while (!closed.contains(id)) {
      if (!flush()) return false;
      const ssize_t n = socket_.receive(buffer, sizeof buffer);
      if (n <= 0) return false;
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buffer),
                                   static_cast<std::size_t>(n)) < 0) {
        return false;
      }
    }
    return true;
  }

  // By stream id. A stream that got no answer has no entry: check with count(), as operator[]
  // would insert a zero.
  std::map<std::int32_t, int> status;
  std::map<std::int32_t, std::string> body;
  std::map<std::int32_t, std::uint32_t> closed;  // stream id -> error code
  bool goaway = false;                           // the server ended the connection
  std::map<std::int32_t, int> window_updates;    // received, by stream id (0: the connection)

 private:
  // Wraps the pointers without copying, so name and value must live until the submit call returns;
  // the callers hold them in named locals for that. The casts exist because nghttp2's struct has
  // non-const pointers.
  static nghttp2_nv nv(const char* name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                      std::strlen(name), value.size(), NGHTTP2_NV_FLAG_NONE};
  }

  RawClient socket_;
  std::string upload_;
  std::size_t uploaded_ = 0;
  nghttp2_session* session_ = nullptr;
};

// Owns the io_context, its two threads and the server for one test. Requests can be handled on
// both threads at the same time, so whatever a handler shares with the test needs a mutex or an
// atomic.
class ServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which is read back for url() and the raw clients. The
  // listening socket is bound before the threads start, so a client may connect as soon as this
  // returns.
  void start(Handler handler, ServerLimits limits = {}) {
    auto bound = HttpServer::bind(io_.get_executor(),
                                  asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0),
                                  std::move(handler), limits);
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    server_ = std::move(*bound);
    port_ = server_->local_endpoint().port();
    asio::co_spawn(io_, server_->serve(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // stop() makes run() return even with connections open and timers pending, which dropping the
  // work guard alone would not; the joins must come after it. Also works when start() was never
  // called, as there is then no server and no thread.
  void TearDown() override {
    server_.reset();
    work_.reset();
    io_.stop();
    for (std::thread& thread : threads_) thread.join();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Declared before the work guard and the server, so it is destroyed after them; both depend on
  // it.
  asio::io_context io_;
  // Keeps run() from returning, and the threads from ending, at a moment when no work is pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::unique_ptr<HttpServer> server_;
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
};

class ProtocolTest : public ServerTest, public ::testing::WithParamInterface<Protocol> {
 protected:
  // The 20 s transfer limit is below the 30 s of Process::finish(), so a server that hangs shows
  // as curl's own timeout with a message in err. -sS hides the progress meter but keeps errors,
  // and --noproxy keeps proxy settings of the environment out of the test.
  std::vector<std::string> curl(std::vector<std::string> args) const {
    std::vector<std::string> argv{"curl", "-sS", "--noproxy", "*", "--max-time", "20"};
    argv.push_back(GetParam() == Protocol::Http1 ? "--http1.1" : "--http2-prior-knowledge");
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

// A status of 0 means that no complete response head was found.
struct ParsedResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower case
  std::string body;
};

// Parses curl -i output (the last response head, after any 100 Continue).
ParsedResponse parse_response(const std::string& text) {
  ParsedResponse parsed;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t head_end = text.find("\r\n\r\n", pos);
    // Without a complete head the caller gets what was parsed so far: status 0, or that of an
    // interim answer.
    if (head_end == std::string::npos) return parsed;
    std::istringstream head(text.substr(pos, head_end - pos));
    std::string line;
    std::getline(head, line);
    std::istringstream status_line(line);
    std::string version;
    status_line >> version >> parsed.status;
    // Drops the fields of an interim head, so the result holds those of the final one alone.
    parsed.headers.clear();
    while (std::getline(head, line)) {
      // getline() splits at the line feed and leaves the carriage return, which would otherwise
      // end up in the value.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      parsed.headers.emplace_back(name, line.substr(line.find_first_not_of(' ', colon + 1)));
    }
    pos = head_end + 4;
    // Interim answers have a status below 200 and are followed by another head. For "HTTP/1.1 100
    // Continue", a blank line and "HTTP/1.1 200", the first head ends at 21, pos becomes 25, and
    // the second round finds the 200.
    if (parsed.status >= 200) break;
  }
  parsed.body = text.substr(pos);
  return parsed;
}

Response text_response(unsigned status, std::string body) {
  return Response{.status = status, .headers = {}, .body = std::move(body)};
}

// The pid in the name keeps test programs running side by side apart. A second call with the same
// name overwrites the file, and the caller removes it. The unnamed stream is closed at the end of
// its statement, so the bytes are in the file before curl opens it.
std::filesystem::path write_temp_file(const std::string& name, std::size_t size) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("vestigar_http_server_" + std::to_string(getpid()) + "_" + name);
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
  return path;
}

// Checks a request from both ends: the handler stores what it was given and answers with a summary
// of it, which must come back unchanged through curl.
TEST_P(ProtocolTest, HandlerSeesMethodPathHeadersAndBody) {
  std::mutex mutex;
  std::vector<Request> seen;
  std::vector<std::size_t> spare;  // bytes reserved past each body (a copy would not keep them)
  start([&](Request request) -> asio::awaitable<Response> {
    std::string echo = request.method + " " + request.path + " " + request.target + " " +
                       std::to_string(request.body.size());
    {
      std::lock_guard lock(mutex);
      seen.push_back(request);
      spare.push_back(request.body.capacity() - request.body.size());
    }
    co_return Response{.status = 201,
                       .headers = {{"x-b", "1"}, {"X-A", "2"}, {"content-type", "text/plain"}},
                       .body = echo};
  });

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want_method, want_path, want_target, want_body;
  };
  const std::vector<Case> cases = {
      {"post with query",
       {"-X", "POST", "--data-binary", "hello world", "-H", "X-Custom: Value"},
       "POST",
       "/echo/a",
       "/echo/a?x=1&y=2",
       "hello world"},
      {"get without body", {"-H", "X-Custom: Value"}, "GET", "/echo/a", "/echo/a?x=1&y=2", ""},
      {"delete",
       {"-X", "DELETE", "-H", "X-Custom: Value"},
       "DELETE",
       "/echo/a",
       "/echo/a?x=1&y=2",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-i", url("/echo/a?x=1&y=2")});
    Process curl_process(curl(args));
    ASSERT_EQ(curl_process.finish(), 0) << curl_process.err;
    const ParsedResponse response = parse_response(curl_process.out);
    // For the POST case this is "POST /echo/a /echo/a?x=1&y=2 11": path without the query, target
    // with it, and the 11 bytes of "hello world".
    const std::string want_echo = c.want_method + " " + c.want_path + " " + c.want_target + " " +
                                  std::to_string(c.want_body.size());
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, want_echo);
    std::vector<std::string> names;
    for (const auto& [name, value] : response.headers) names.push_back(name);
    // The handler's three fields in its own order, then the content-length that the server adds.
    // The comparison is exact, so a further field or a changed order fails the test.
    const std::vector<std::string> want_names = {"x-b", "x-a", "content-type", "content-length"};
    EXPECT_EQ(names, want_names);
    EXPECT_EQ(response.headers.back().second, std::to_string(want_echo.size()));

    std::lock_guard lock(mutex);
    ASSERT_FALSE(seen.empty());
    const Request& request = seen.back();
    EXPECT_EQ(request.method, c.want_method);
    EXPECT_EQ(request.path, c.want_path);
    EXPECT_EQ(request.target, c.want_target);
    EXPECT_EQ(request.body, c.want_body);
    EXPECT_EQ(request.body_status, Request::BodyStatus::Complete);
    // A body of declared length leaves room past its end for readers that read in wide blocks.
    if (!c.want_body.empty()) {
      EXPECT_GE(spare.back(), kBodySpare);
    }
    const auto custom = std::find_if(request.headers.begin(), request.headers.end(),
                                     [](const Header& h) { return h.name == "x-custom"; });
    ASSERT_NE(custom, request.headers.end());
    EXPECT_EQ(custom->value, "Value");
    for (const Header& header : request.headers) {
      EXPECT_TRUE(std::none_of(header.name.begin(), header.name.end(), [](unsigned char ch) {
        return std::isupper(ch);
      })) << header.name;
    }
  }
}

// Over HTTP/1.1 curl prints the number of new connections after each body: 1 for the first URL,
// then 0 twice if the connection was kept.
TEST_P(ProtocolTest, ConnectionIsReusedForLaterRequests) {
  std::atomic<int> served = 0;
  start([&](Request request) -> asio::awaitable<Response> {
    ++served;
    co_return text_response(200, request.path + " ");
  });
  if (GetParam() == Protocol::Http1) {
    Process curl_process(
        curl({"-w", "%{num_connects}\\n", url("/one"), url("/two"), url("/three")}));
    ASSERT_EQ(curl_process.finish(), 0) << curl_process.err;
    EXPECT_EQ(curl_process.out, "/one 1\n/two 0\n/three 0\n");
  } else {
    // curl 7.88 cannot reuse an h2c connection; h2load sends the requests one after another
    // on its single connection.
    Process load({"h2load", "-n", "3", "-c", "1", "-m", "1", url("/again")});
    ASSERT_EQ(load.finish(), 0) << load.err;
    EXPECT_NE(load.out.find("requests: 3 total, 3 started, 3 done, 3 succeeded"), std::string::npos)
        << load.out;
  }
  EXPECT_EQ(served, 3);
}

// The handlers form a barrier that opens when the last of the 20 has arrived. Two server threads
// suffice because async_wait suspends the coroutine and does not hold its thread.
TEST_P(ProtocolTest, ServesManyRequestsConcurrently) {
  constexpr int kRequests = 20;
  std::atomic<int> arrived = 0;
  std::atomic<int> together = 0;
  Gate all_arrived;
  start([&](Request) -> asio::awaitable<Response> {
    // The atomic increment yields the value 20 to exactly one handler, which opens the gate for
    // the others and then finds it open itself.
    if (++arrived == kRequests) all_arrived.open();
    // Every handler waits for all others: they can only finish if they run at the same time.
    if (co_await all_arrived.async_wait(10s)) ++together;
    co_return text_response(200, "done");
  });
  // h2load: HTTP/1.1 with one connection per request, or HTTP/2 with all requests as streams
  // of one connection. (curl 7.88 --parallel fails streams that join an h2c connection before
  // the server's settings arrive.)
  const std::string count = std::to_string(kRequests);
  std::vector<std::string> args{"h2load", "-n", count, "-m", count};
  if (GetParam() == Protocol::Http1) {
    // Twenty requests over twenty connections leave one for each, so HTTP/1.1's one-after-another
    // order on a connection cannot hold the barrier up.
    args.insert(args.end(), {"--h1", "-c", count});
  } else {
    args.insert(args.end(), {"-c", "1"});
  }
  args.push_back(url("/many"));
  Process load(args);
  ASSERT_EQ(load.finish(), 0) << load.err;
  EXPECT_NE(load.out.find("requests: 20 total, 20 started, 20 done, 20 succeeded"),
            std::string::npos)
      << load.out;
  EXPECT_NE(load.out.find("status codes: 20 2xx"), std::string::npos) << load.out;
  EXPECT_EQ(together, kRequests);
}

TEST_P(ProtocolTest, BodyLimitAndExpectContinue) {
  // Nothing passes this value to the server, so it has to equal the limit the server applies by
  // itself; if that changes, the cases below must follow.
  constexpr std::size_t kLimit = 2 * 1024 * 1024;
  std::mutex mutex;
  std::optional<Request> last;
  start([&](Request request) -> asio::awaitable<Response> {
    Response response = text_response(200, std::to_string(request.body.size()));
    // The handler runs for oversized bodies too and learns of them through body_status. The 413 is
    // this handler's choice, not an answer the server makes on its own.
    if (request.body_status == Request::BodyStatus::TooLarge) response.status = 413;
    if (request.body_status == Request::BodyStatus::Failed) response.status = 400;
    request.body.clear();
    std::lock_guard lock(mutex);
    last = std::move(request);
    co_return response;
  });

  struct Case {
    std::string name;
    std::size_t size;
    bool chunked;
    int want_status;
  };
  const std::vector<Case> cases = {
      {"small, length", 1000, false, 200},
      {"1.5 MiB, length", kLimit * 3 / 4, false, 200},
      {"at the limit, length", kLimit, false, 200},
      {"over the limit, length", kLimit + 1, false, 413},
      {"small, chunked", 1000, true, 200},
      {"at the limit, chunked", kLimit, true, 200},
      {"over the limit, chunked", kLimit + 1, true, 413},
      {"far over the limit, chunked", kLimit * 3, true, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = write_temp_file("body", c.size);
    // curl waits this long for 100 Continue before sending anyway: a missing answer shows up
    // as the 20 s transfer limit.
    std::vector<std::string> args{"-i", "--expect100-timeout", "30", "--data-binary",
                                  "@" + file.string()};
    // With this header curl sends no Content-Length, so the server cannot tell the size from the
    // head and has to notice the excess while the bytes arrive. The header check further down
    // confirms it for both protocols.
    if (c.chunked) args.insert(args.end(), {"-H", "Transfer-Encoding: chunked"});
    args.push_back(url("/upload"));
    Process curl_process(curl(args));
    const int exit_code = curl_process.finish();
    std::filesystem::remove(file);
    // Expected for the 413 cases too: refusing a body must not break the transfer before curl has
    // read the answer.
    ASSERT_EQ(exit_code, 0) << curl_process.err;
    const ParsedResponse response = parse_response(curl_process.out);
    EXPECT_EQ(response.status, c.want_status);
    if (c.want_status == 200) {
      EXPECT_EQ(response.body, std::to_string(c.size));
    }

    std::lock_guard lock(mutex);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->header("content-length") == nullptr, c.chunked) << "client framing";
    if (GetParam() == Protocol::Http1 && c.size > 1024 * 1024) {
      ASSERT_NE(last->header("expect"), nullptr) << "curl asks for 100 Continue";
    }
    // Emptied so that the next case cannot pass on this case's request.
    last.reset();
  }
}

TEST_P(ProtocolTest, HeadersOverTheLimitAreRejected) {
  std::atomic<int> calls = 0;
  ServerLimits limits;
  limits.max_header_bytes = 8 * 1024;
  start(
      [&](Request) -> asio::awaitable<Response> {
        ++calls;
        co_return text_response(200, "ok");
      },
      limits);
  Process big(curl({"-i", "-H", "x-big: " + std::string(10 * 1024, 'b'), url("/big")}));
  // The exit status is left unchecked, since what counts is the answer in the output. Zero calls
  // then show that the server sent the 431 without the handler.
  big.finish();
  EXPECT_EQ(parse_response(big.out).status, 431) << big.err;
  EXPECT_EQ(calls, 0);

  Process fine(curl({"-i", "-H", "x-big: " + std::string(4 * 1024, 'b'), url("/fine")}));
  ASSERT_EQ(fine.finish(), 0) << fine.err;
  EXPECT_EQ(parse_response(fine.out).status, 200);
  EXPECT_EQ(calls, 1);
}

// Yields the given chunks; before chunk i (i > 0) it waits for gates[i - 1] if there is one.
class ScriptedSource : public ChunkSource {
 public:
  // Held by the test as well as by the source, because the server destroys the source and the test
  // reads the counters afterwards.
  struct Shared {
    std::vector<std::shared_ptr<Gate>> gates;
    // Counts the script entries handed out, failures included; the end of the script is not
    // counted.
    std::atomic<int> produced = 0;
    std::atomic<bool> waited_too_long = false;
    Gate waiting;  // opened when next() waits for a gate
    Gate dropped;  // opened by the destructor
  };

  ScriptedSource(std::vector<Next> script, std::shared_ptr<Shared> shared)
      : script_(std::move(script)), shared_(std::move(shared)) {}
  ~ScriptedSource() override { shared_->dropped.open(); }

  asio::awaitable<Next> next() override {
    const std::size_t index = index_++;
    // With two gates and three chunks, index 0 passes freely, index 1 waits for gates[0], index 2
    // for gates[1], and index 3 reports the end without waiting.
    if (index > 0 && index <= shared_->gates.size()) {
      shared_->waiting.open();
      Gate& gate = *shared_->gates[index - 1];
      const bool opened = co_await gate.async_wait(std::chrono::milliseconds(20000));
      // async_wait returns false both at its limit and on cancellation, so the state has to be
      // asked to tell them apart. A cancelled source stops here, before the chunk is counted as
      // produced.
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        co_return std::unexpected(std::string("cancelled"));
      }
      // Records the timeout but still delivers the chunk, so the test fails on the flag instead of
      // hanging.
      if (!opened) shared_->waited_too_long = true;
    }
    if (index >= script_.size()) co_return Next(std::nullopt);
    ++shared_->produced;
    Next chunk = script_[index];
    co_return chunk;
  }

 private:
  std::vector<Next> script_;
  std::shared_ptr<Shared> shared_;
  std::size_t index_ = 0;
};

Response streamed(std::vector<ChunkSource::Next> script,
                  const std::shared_ptr<ScriptedSource::Shared>& shared) {
  return Response{.status = 200,
                  .headers = {{"content-type", "text/event-stream"}},
                  .body = std::make_unique<ScriptedSource>(std::move(script), shared)};
}

TEST_P(ProtocolTest, StreamedBodyReachesTheClientChunkByChunk) {
  auto shared = std::make_shared<ScriptedSource::Shared>();
  shared->gates = {std::make_shared<Gate>(), std::make_shared<Gate>()};
  const std::vector<ChunkSource::Next> script = {std::string("chunk-1\n"), std::string("chunk-2\n"),
                                                 std::string("end\n")};
  start([script, shared](Request) -> asio::awaitable<Response> {
    co_return streamed(script, shared);
  });
  // -N turns off curl's output buffering. Without it the first chunk could sit inside curl, and
  // the test would wait for text that had already arrived.
  Process curl_process(curl({"-N", url("/stream")}));
  // The source produces chunk 2 only after the client has shown chunk 1.
  ASSERT_TRUE(curl_process.read_until("chunk-1\n", 20s)) << curl_process.err;
  // Exact, not a race: the source cannot pass gates[0] until the test opens it on the next line.
  EXPECT_EQ(shared->produced, 1);
  shared->gates[0]->open();
  ASSERT_TRUE(curl_process.read_until("chunk-2\n", 20s)) << curl_process.err;
  EXPECT_EQ(shared->produced, 2);
  shared->gates[1]->open();
  EXPECT_EQ(curl_process.finish(), 0) << curl_process.err;
  EXPECT_EQ(curl_process.out, "chunk-1\nchunk-2\nend\n");
  EXPECT_FALSE(shared->waited_too_long);
  EXPECT_TRUE(shared->dropped.wait_for(10s));
}

// Every chunk is ready at once, in a buffer from the thread's chunk pool as the client's chunks
// are, and each is filled only after the one before it was handed over: a buffer given back for
// reuse before its write completed would be refilled with the next chunk's bytes.
class BurstSource : public ChunkSource {
 public:
  BurstSource(std::vector<std::size_t> sizes, bool fails)
      : sizes_(std::move(sizes)), fails_(fails) {}

  // Used by the source and by the test's expectation alike. Neighbouring chunks differ in their
  // letter, so a buffer refilled too early shows as wrong bytes; the letters repeat after 26
  // chunks.
  static std::string chunk_bytes(std::size_t index, std::size_t size) {
    return std::string(size, static_cast<char>('a' + index % 26));
  }

  asio::awaitable<Next> next() override { co_return produce(); }
  // Always holds a value: the end and the failure are delivered this way too, and the source never
  // reports that it has nothing yet.
  std::optional<Next> ready() override { return produce(); }

 private:
  Next produce() {
    // index_ is not advanced here, so asking again after the end gives the same result.
    if (index_ == sizes_.size()) {
      if (fails_) return std::unexpected(std::string("source failed"));
      return std::nullopt;
    }
    const std::string bytes = chunk_bytes(index_, sizes_[index_]);
    ++index_;
    return ChunkBufferPool::of_this_thread().fill(bytes.data(), bytes.size());
  }

  std::vector<std::size_t> sizes_;
  bool fails_;
  std::size_t index_ = 0;
};

// The chunks of an HTTP/1.1 chunked body exactly as framed, and whether the final chunk came
// (with nothing after it).
struct ChunkFrames {
  std::vector<std::string> chunks;
  bool final_chunk = false;
  // Stays true for a body that stops cleanly between two chunks without the final one. That is
  // what a response cut off by a failed source looks like, so final_chunk has to be checked
  // separately.
  bool well_formed = true;
};

// Walks the body one frame at a time: size line, data, line end. For "5\r\nhello\r\n0\r\n\r\n" the
// size is 5, "hello" is stored, 7 bytes are removed, and the zero size then leaves "\r\n", which
// marks the final chunk.
ChunkFrames parse_chunk_frames(std::string_view body) {
  ChunkFrames frames;
  while (!body.empty()) {
    const std::size_t line_end = body.find("\r\n");
    std::size_t size = 0;
    const auto [end, error] = std::from_chars(body.data(), body.data() + line_end, size, 16);
    if (line_end == std::string_view::npos || error != std::errc() ||
        end != body.data() + line_end) {
      frames.well_formed = false;
      return frames;
    }
    body.remove_prefix(line_end + 2);
    if (size == 0) {
      // Only the closing line end may be left, so trailer fields or stray bytes after the last
      // chunk count as malformed.
      frames.final_chunk = body == "\r\n";
      frames.well_formed = frames.final_chunk;
      return frames;
    }
    if (body.size() < size + 2 || body.substr(size, 2) != "\r\n") {
      frames.well_formed = false;
      return frames;
    }
    frames.chunks.emplace_back(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
  return frames;
}

TEST_P(ProtocolTest, ChunksReadyTogetherKeepTheirBytesAndEachStaysAChunk) {
  // Small chunks are copied next to their framing, large ones written from their own buffers; a
  // write holds a bounded number of buffers and bytes, so this burst takes several writes.
  std::vector<std::size_t> sizes = {5, 0, 2000, 1, 1024, 1025, 70000, 3};
  // Adds 34 chunks of 1500 bytes among 66 of 37, which makes 108 in all; 107 of them carry bytes
  // and must come out as chunks.
  for (int i = 0; i < 100; ++i) sizes.push_back(i % 3 == 0 ? 1500 : 37);
  std::vector<std::string> want;
  std::string want_body;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] == 0) continue;  // an empty chunk is no chunk
    // Uses the position in `sizes`, empty chunk included, because the source counts that one as
    // well: the third size is filled with 'c' although it is the second chunk expected.
    want.push_back(BurstSource::chunk_bytes(i, sizes[i]));
    want_body += want.back();
  }
  // The handler keeps its own copy: the test learns that an answer is done only through a
  // socket, which orders nothing between the server's threads and this one.
  start([sizes](Request request) -> asio::awaitable<Response> {
    co_return Response{.status = 200,
                       .headers = {{"content-type", "text/event-stream"}},
                       .body = std::make_unique<BurstSource>(sizes, request.path == "/fails")};
  });
  const struct {
    const char* name;
    const char* path;
    bool fails;
  } cases[] = {{"clean end", "/burst", false}, {"source fails after its chunks", "/fails", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (GetParam() == Protocol::Http1) {
      RawClient client(port_);
      ASSERT_TRUE(client.connected());
      // Connection: close makes the server end the connection after the answer, which is what
      // read_to_close() waits for.
      ASSERT_TRUE(client.send_all("GET " + std::string(c.path) +
                                  " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
      std::string received;
      ASSERT_TRUE(client.read_to_close(received));
      const std::size_t head_end = received.find("\r\n\r\n");
      ASSERT_NE(head_end, std::string::npos) << received.substr(0, 200);
      EXPECT_NE(received.substr(0, head_end).find("Transfer-Encoding: chunked"), std::string::npos);
      const ChunkFrames frames =
          parse_chunk_frames(std::string_view(received).substr(head_end + 4));
      // A failed source ends the connection without the final chunk.
      EXPECT_TRUE(frames.well_formed);
      EXPECT_EQ(frames.final_chunk, !c.fails);
      // Compares frame counts, so a server that merged two ready chunks into one frame would fail
      // even with the right bytes.
      ASSERT_EQ(frames.chunks.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(frames.chunks[i], want[i]) << "chunk " << i;
      }
    } else {
      Process curl_process(curl({"-o", "-", url(c.path)}));
      const int exit_code = curl_process.finish();
      if (c.fails) {
        EXPECT_EQ(exit_code, 92) << curl_process.err;  // the stream was reset
      } else {
        EXPECT_EQ(exit_code, 0) << curl_process.err;
        // Compared outside the macro so that a mismatch does not print two bodies of 127500 bytes.
        EXPECT_TRUE(curl_process.out == want_body) << "body differs";
      }
    }
  }
}

// By the time the source fails, the head with its 200 has been made and cannot be taken back, so a
// broken transfer is the client's only sign that the body is incomplete.
TEST_P(ProtocolTest, FailedSourceAbortsTheResponse) {
  auto shared = std::make_shared<ScriptedSource::Shared>();
  const std::vector<ChunkSource::Next> script = {std::string("part-1\n"),
                                                 std::unexpected(std::string("upstream broke"))};
  start([script, shared](Request) -> asio::awaitable<Response> {
    co_return streamed(script, shared);
  });
  Process curl_process(curl({"-N", url("/stream")}));
  const int exit_code = curl_process.finish();
  // 18: transfer closed with outstanding read data; 92: HTTP/2 stream reset.
  EXPECT_EQ(exit_code, GetParam() == Protocol::Http1 ? 18 : 92) << curl_process.err;
  // curl drops HTTP/2 data that arrives together with the stream's reset.
  if (GetParam() == Protocol::Http1) {
    EXPECT_EQ(curl_process.out, "part-1\n");
  }
}

TEST_P(ProtocolTest, SlowReaderSlowsTheSource) {
  constexpr int kChunks = 400;
  constexpr std::size_t kChunkSize = 256 * 1024;
  // Socket buffers on both ends hold a few MiB; a server that buffers for a slow client would
  // drain all 100 MiB of the source at once.
  constexpr int kBound = 48;
  std::atomic<int> produced = 0;
  Gate started;
  Gate dropped;
  class Endless : public ChunkSource {
   public:
    Endless(std::atomic<int>& count, Gate& first, Gate& gone)
        : count_(count), first_(first), gone_(gone) {}
    ~Endless() override { gone_.open(); }
    asio::awaitable<Next> next() override {
      first_.open();
      if (count_ >= kChunks) co_return Next(std::nullopt);
      ++count_;
      co_return std::string(kChunkSize, 'z');
    }

   private:
    std::atomic<int>& count_;
    Gate& first_;
    Gate& gone_;
  };
  start([&](Request) -> asio::awaitable<Response> {
    co_return Response{.status = 200,
                       .headers = {},
                       .body = std::make_unique<Endless>(produced, started, dropped)};
  });
  Process curl_process(curl({"--limit-rate", "1K", "-o", "/dev/null", url("/slow")}));
  ASSERT_TRUE(started.wait_for(20s));
  // Give an unbounded server time to run ahead; a correct one stops at the socket buffers.
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock lock(mutex);
  // Nobody notifies this variable, so it serves as a sleep whose condition is checked at the start
  // and again at the end. False means the count was still within the bound after 1.5 s.
  const bool ran_ahead = never.wait_for(lock, 1500ms, [&] { return produced > kBound; });
  lock.unlock();
  EXPECT_FALSE(ran_ahead) << "produced " << produced << " chunks";
  std::printf("chunks produced for a slow reader: %d\n", produced.load());
  // Killing curl closes its socket in the middle of the body; the server has to notice that and
  // destroy the source, whose destructor opens the gate.
  curl_process.kill_now();
  EXPECT_TRUE(dropped.wait_for(10s)) << "source not dropped when the client left";
}

TEST_P(ProtocolTest, ClientLeavingCancelsTheHandler) {
  Gate started;
  Gate was_cancelled;
  start([&](Request) -> asio::awaitable<Response> {
    started.open();
    // Nobody opens this gate, so the wait ends either by cancellation or after 20 s.
    Gate never;
    co_await never.async_wait(20s);
    // Tells a cancelled wait from one that ran out, so was_cancelled opens only if the server
    // really cancelled the handler.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) was_cancelled.open();
    co_return text_response(200, "late");
  });
  Process curl_process(curl({url("/wait")}));
  // The client may go only once the handler is running; otherwise there might be no handler to
  // cancel.
  ASSERT_TRUE(started.wait_for(20s));
  curl_process.kill_now();
  EXPECT_TRUE(was_cancelled.wait_for(10s));
}

TEST_P(ProtocolTest, ClientLeavingDropsTheSource) {
  auto shared = std::make_shared<ScriptedSource::Shared>();
  shared->gates = {std::make_shared<Gate>()};
  const std::vector<ChunkSource::Next> script = {std::string("first\n"), std::string("never\n")};
  start([script, shared](Request) -> asio::awaitable<Response> {
    co_return streamed(script, shared);
  });
  Process curl_process(curl({"-N", url("/stream")}));
  ASSERT_TRUE(curl_process.read_until("first\n", 20s)) << curl_process.err;
  // Makes sure the source has reached its gate before curl is killed, so the test covers a source
  // that is waiting and not one whose chunk is being written.
  ASSERT_TRUE(shared->waiting.wait_for(20s));
  curl_process.kill_now();
  EXPECT_TRUE(shared->dropped.wait_for(10s));
  // Still one: the cancelled next() returned before it counted its chunk.
  EXPECT_EQ(shared->produced, 1);
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, ProtocolTest,
                         ::testing::Values(Protocol::Http1, Protocol::Http2), protocol_name);

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  start([](Request request) -> asio::awaitable<Response> {
    if (request.path == "/slow") {
      // Delays the first answer so that answering out of order would show.
      asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return text_response(200, request.path);
  });
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(
      client.send_all("GET /slow HTTP/1.1\r\nHost: a\r\n\r\nGET /fast HTTP/1.1\r\nHost: a\r\n\r\n"
                      "GET /last HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  std::string received;
  ASSERT_TRUE(client.read_to_close(received));
  const auto slow = received.find("/slow");
  const auto fast = received.find("/fast");
  const auto last = received.find("/last");
  // With the last position known to be valid, the two comparisons below also prove that the others
  // were found, because a missing text gives npos, the largest value.
  ASSERT_NE(last, std::string::npos) << received;
  EXPECT_LT(slow, fast);
  EXPECT_LT(fast, last);
}

// The read buffer grows for a large body and shrinks between requests; bodies bigger than the
// read-ahead limit must still arrive byte for byte, whether the next request is already in the
// buffer (pipelined) or comes only after the answer.
TEST_F(ServerTest, LargeBodiesOnOneConnectionArriveWhole) {
  // A pattern in which neighbouring bytes differ, so shifted or repeated pieces show: with seed
  // 'x' (120) it begins 'q', 'x'. The pattern repeats every 26 bytes, and a loss of a multiple of
  // that shows in the length.
  const auto body_of = [](std::size_t size, char seed) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return body;
  };
  start([&body_of](Request request) -> asio::awaitable<Response> {
    // The path names the size and the seed the client used.
    const std::size_t size = std::stoul(request.path.substr(1, request.path.find('-') - 1));
    const char seed = request.path.back();
    co_return text_response(
        200, request.path + (request.body == body_of(size, seed) ? " whole" : " broken"));
  });
  const auto post = [&body_of](std::size_t size, char seed, bool close) {
    const std::string body = body_of(size, seed);
    return "POST /" + std::to_string(size) + "-" + seed +
           " HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
           (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
  };
  const std::vector<std::pair<std::size_t, char>> requests = {
      {300 * 1024, 'x'}, {70 * 1024, 'y'}, {100, 'z'}, {1024 * 1024, 'w'}};

  {
    SCOPED_TRACE("pipelined");
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    std::string all;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // Only the last request asks for the close, so read_to_close() returns after the four
      // answers.
      all += post(requests[i].first, requests[i].second, i + 1 == requests.size());
    }
    ASSERT_TRUE(client.send_all(all));
    std::string received;
    ASSERT_TRUE(client.read_to_close(received));
    for (const auto& [size, seed] : requests) {
      EXPECT_NE(received.find("/" + std::to_string(size) + "-" + seed + " whole"),
                std::string::npos)
          << received;
    }
  }
  {
    SCOPED_TRACE("one after another");
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    for (const auto& [size, seed] : requests) {
      ASSERT_TRUE(client.send_all(post(size, seed, false)));
      std::string received;
      const std::string want = "/" + std::to_string(size) + "-" + seed + " whole";
      // The next body is sent only after this answer has arrived, so it cannot already lie in the
      // server's buffer as it may in the pipelined half.
      EXPECT_TRUE(client.read_until(received, want)) << received;
    }
  }
}

TEST_F(ServerTest, SilentAndStalledClientsAreDisconnected) {
  ServerLimits limits;
  // Both limits are far below the client's 10 s read limit, so a connection that the server leaves
  // open fails the case.
  limits.header_timeout = 1s;
  limits.idle_timeout = 1s;
  start([](Request) -> asio::awaitable<Response> { co_return text_response(200, "ok"); }, limits);
  struct Case {
    std::string name;
    std::string send;
  };
  const std::vector<Case> cases = {
      {"nothing sent", ""},
      {"half a head", "GET / HTTP/1.1\r\nHost: a\r\n"},
      {"idle after a request", "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
      // Each request moves the deadline; the last one's must still hold.
      {"idle after many requests", repeated("GET / HTTP/1.1\r\nHost: a\r\n\r\n", 50)},
      {"half a head after many requests",
       repeated("GET / HTTP/1.1\r\nHost: a\r\n\r\n", 50) + "GET / HTTP/1.1\r\nHost: a\r\n"},
      // A body of declared length is read apart from the heads; its stall must still count.
      {"half a body", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\nabc"},
      {"HTTP/2 preface, then nothing", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
      {"half a preface", "PRI * HTTP/2.0\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send_all(c.send));
    std::string received;
    EXPECT_TRUE(client.read_to_close(received)) << "still open after 10 s";
  }
}

TEST_F(ServerTest, Http2StreamResetCancelsOnlyItsHandler) {
  Gate started;
  Gate was_cancelled;
  start([&](Request request) -> asio::awaitable<Response> {
    if (request.path != "/wait") co_return text_response(200, "ok " + request.path);
    started.open();
    Gate never;
    co_await never.async_wait(20s);
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) was_cancelled.open();
    co_return text_response(200, "late");
  });
  H2Client client(port_);
  ASSERT_TRUE(client.connected());
  const std::int32_t waiting = client.get("/wait");
  ASSERT_TRUE(client.flush());
  // The reset must find a running handler. get() merely queued the request, so without the flush
  // before this line the gate would not open.
  ASSERT_TRUE(started.wait_for(20s));
  client.reset(waiting);
  ASSERT_TRUE(client.flush());
  EXPECT_TRUE(was_cancelled.wait_for(10s));

  // A fresh request on the same connection shows that the reset ended one stream and not the
  // session.
  const std::int32_t next = client.get("/next");
  ASSERT_TRUE(client.run_until_closed(next));
  EXPECT_EQ(client.status[next], 200);
  EXPECT_EQ(client.body[next], "ok /next");
  EXPECT_EQ(client.closed[next], 0u);
  EXPECT_EQ(client.status.count(waiting), 0u) << "the reset stream got no answer";
}

// Requests that arrive together are all answered, each by its own handler; one that the client
// reset in the same bytes is never handed to a handler.
TEST_F(ServerTest, Http2RequestsReadTogetherAreAnsweredUnlessReset) {
  std::mutex mutex;
  std::vector<std::string> seen;
  start([&](Request request) -> asio::awaitable<Response> {
    {
      const std::lock_guard lock(mutex);
      seen.push_back(request.path);
    }
    co_return text_response(200, "ok " + request.path);
  });
  H2Client client(port_);
  ASSERT_TRUE(client.connected());
  // Gets the preface and the SETTINGS exchange out of the way, so the frames taken below are the
  // requests, the reset and an acknowledgement.
  ASSERT_TRUE(client.hide_server_settings());
  // One write holds both requests' heads, the reset of the second and a third request.
  const std::int32_t first = client.get("/first");
  const std::int32_t gone = client.get("/gone");
  // Takes the request heads out as bytes before the reset is queued. nghttp2 drops a request that
  // is reset while its head is still in the queue, and the server would then never see it.
  std::optional<std::string> frames = client.take_frames();
  ASSERT_TRUE(frames);
  client.reset(gone);
  const std::int32_t last = client.get("/last");
  const std::optional<std::string> more = client.take_frames();
  ASSERT_TRUE(more);
  ASSERT_TRUE(client.send_raw(*frames + *more));
  ASSERT_TRUE(client.run_until_closed(first));
  ASSERT_TRUE(client.run_until_closed(last));
  EXPECT_EQ(client.body[first], "ok /first");
  EXPECT_EQ(client.body[last], "ok /last");
  EXPECT_EQ(client.status.count(gone), 0u);
  const std::lock_guard lock(mutex);
  // Exact content and order: /gone must be missing although its head came before the head of
  // /last.
  EXPECT_EQ(seen, (std::vector<std::string>{"/first", "/last"}));
}

// A client that declares its body's length may send all of it at once: the windows are opened
// for it with the head, and no window update is needed while it uploads.
TEST_F(ServerTest, Http2DeclaredBodyIsSentWithoutWaitingForWindows) {
  start([](Request request) -> asio::awaitable<Response> {
    const bool whole = request.body == std::string(request.body.size(), 'b');
    co_return text_response(200, std::to_string(request.body.size()) + (whole ? " whole" : ""));
  });
  H2Client client(port_);
  ASSERT_TRUE(client.connected());
  // 1000 bytes fit HTTP/2's initial window of 65535, the other sizes do not and need the server to
  // open both windows further.
  for (const std::size_t size :
       {std::size_t{1000}, std::size_t{200 * 1024}, std::size_t{1 << 20}, std::size_t{2 << 20}}) {
    SCOPED_TRACE(size);
    const std::int32_t id = client.post_head("/upload", size);
    ASSERT_GT(id, 0);
    const auto room = static_cast<std::int32_t>(size);
    // Runs at least once per size, because the window of a stream whose head is still queued reads
    // as -1; the first exchange sends that head. The connection's window is shared with the
    // earlier uploads and has to be large enough as well.
    while (client.send_window(id) < room || client.send_window(0) < room) {
      ASSERT_TRUE(client.exchange_once()) << "the windows stayed shut";
    }
    // A copy taken once the windows are open; an update that arrives while the body is sent makes
    // the later comparison fail.
    const auto updates = client.window_updates;
    ASSERT_TRUE(client.send_body(id, std::string(size, 'b')));
    ASSERT_TRUE(client.run_until_closed(id));
    EXPECT_EQ(client.status[id], 200);
    EXPECT_EQ(client.body[id], std::to_string(size) + " whole");
    EXPECT_EQ(client.window_updates, updates) << "windows were updated during the upload";
  }
}

TEST_F(ServerTest, MalformedRequestGets400AndClose) {
  start([](Request) -> asio::awaitable<Response> { co_return text_response(200, "ok"); });
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  // The second line has no colon, so it is no header field.
  ASSERT_TRUE(client.send_all("GET / HTTP/1.1\r\nBad Header\r\n\r\n"));
  std::string received;
  ASSERT_TRUE(client.read_to_close(received));
  EXPECT_TRUE(received.starts_with("HTTP/1.1 400 ")) << received;
}

TEST_F(ServerTest, HandlerExceptionGives500) {
  start([](Request) -> asio::awaitable<Response> {
    throw std::runtime_error("handler bug");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // plain call itself and not the awaited handler.
    co_return text_response(200, "unreachable");
  });
  for (const std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(protocol);
    Process curl_process({"curl", "-sS", "--noproxy", "*", "--max-time", "20", protocol, "-o",
                          "/dev/null", "-w", "%{http_code}", url("/")});
    ASSERT_EQ(curl_process.finish(), 0) << curl_process.err;
    EXPECT_EQ(curl_process.out, "500");
  }
}

TEST_F(ServerTest, AmbiguousBodyFramingGets400AndClose) {
  std::mutex mutex;
  std::vector<std::string> paths;
  start([&](Request request) -> asio::awaitable<Response> {
    std::lock_guard lock(mutex);
    paths.push_back(request.path);
    co_return text_response(200, "ok");
  });
  // Each head is followed by bytes that read as a second request if the body were taken to be
  // empty or framed differently.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  // 35, exactly the bytes that follow the head in every case.
  const std::string length = std::to_string(smuggled.size());
  struct Case {
    std::string name;
    std::string head;
  };
  const std::vector<Case> cases = {
      {"gzip", "Transfer-Encoding: gzip\r\n"},
      {"identity", "Transfer-Encoding: identity\r\n"},
      {"xchunked", "Transfer-Encoding: xchunked\r\n"},
      {"chunked, then identity", "Transfer-Encoding: chunked, identity\r\n"},
      {"gzip, then chunked", "Transfer-Encoding: gzip, chunked\r\n"},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n"},
      {"two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"},
      {"empty value", "Transfer-Encoding: \r\n"},
      {"gzip with a length", "Transfer-Encoding: gzip\r\nContent-Length: " + length + "\r\n"},
      {"chunked, then a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"},
      {"a length, then chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(
        client.send_all("POST /first HTTP/1.1\r\nHost: a\r\n" + c.head + "\r\n" + smuggled));
    std::string received;
    EXPECT_TRUE(client.read_to_close(received)) << "still open after 10 s";
    EXPECT_TRUE(received.starts_with("HTTP/1.1 400 ")) << received;
    // Starts at 1 to skip the first answer's own status line; another match means that the bytes
    // after the head were answered as a request.
    EXPECT_EQ(received.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << received;
  }
  {
    // An HTTP/1.0 message cannot carry a transfer coding at all.
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send_all(
        "POST /first HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled));
    std::string received;
    EXPECT_TRUE(client.read_to_close(received)) << "still open after 10 s";
    EXPECT_TRUE(received.starts_with("HTTP/1.1 400 ")) << received;
  }
  std::lock_guard lock(mutex);
  // Covers /first too: a request with unclear framing must not reach the handler at all, not even
  // with an empty body.
  EXPECT_EQ(paths, std::vector<std::string>{}) << "a handler ran";
}

TEST_F(ServerTest, ChunkedBodyIsFramedAndTheNextRequestFollows) {
  std::mutex mutex;
  std::vector<std::string> seen;
  start([&](Request request) -> asio::awaitable<Response> {
    // No co_await happens while the lock is held, so it cannot be carried over a suspension to
    // another thread.
    std::lock_guard lock(mutex);
    seen.push_back(request.path + " " + request.body);
    co_return text_response(200, request.path);
  });
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  // Case and blanks around the coding do not matter.
  ASSERT_TRUE(
      client.send_all("POST /first HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:  Chunked \r\n\r\n"
                      "5\r\nhello\r\n0\r\n\r\n"
                      "GET /second HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  std::string received;
  ASSERT_TRUE(client.read_to_close(received));
  EXPECT_NE(received.find("/second"), std::string::npos) << received;
  std::lock_guard lock(mutex);
  // "hello" without its framing shows that the chunk was decoded. The second entry ends in a blank
  // because that body is empty, so none of the first request's bytes leaked into it.
  EXPECT_EQ(seen, (std::vector<std::string>{"/first hello", "/second "}));
}

TEST_F(ServerTest, ExpectContinueWithoutABodyIsHeldOnlyForTheHeadTimeout) {
  ServerLimits limits;
  limits.header_timeout = 1s;
  limits.idle_timeout = 120s;  // longer than the client's 10 s read limit
  std::atomic<int> calls = 0;
  start(
      [&](Request) -> asio::awaitable<Response> {
        ++calls;
        co_return text_response(200, "ok");
      },
      limits);
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send_all(
      "POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n"));
  std::string received;
  // The client now stays silent: it has its 100 Continue and sends none of the 10 bytes. With the
  // idle limit at 120 s, only the 1 s head limit can close the connection in time.
  ASSERT_TRUE(client.read_until(received, "\r\n\r\n"));
  EXPECT_TRUE(received.starts_with("HTTP/1.1 100 Continue\r\n")) << received;
  EXPECT_TRUE(client.read_to_close(received)) << "still open after 10 s";
  EXPECT_EQ(calls, 0);
}

TEST_F(ServerTest, ConnectionsBeyondTheCapWaitUntilOneCloses) {
  ServerLimits limits;
  limits.max_connections = 2;
  std::atomic<int> calls = 0;
  start(
      [&](Request request) -> asio::awaitable<Response> {
        ++calls;
        co_return text_response(200, request.path);
      },
      limits);
  // Leaves the connection open, as it asks for no close. Having an answer proves that the server
  // accepted the connection, so both places are taken before the third client comes.
  const auto ask = [](RawClient& client, const std::string& path) {
    std::string received;
    EXPECT_TRUE(client.send_all("GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_TRUE(client.read_until(received, path)) << received;
  };
  auto first = std::make_unique<RawClient>(port_);
  RawClient second(port_);
  ASSERT_TRUE(first->connected() && second.connected());
  ask(*first, "/first");
  ask(second, "/second");

  // The kernel completes the handshake; the server must not take the connection yet.
  RawClient third(port_);
  ASSERT_TRUE(third.connected());
  ASSERT_TRUE(third.send_all("GET /third HTTP/1.1\r\nHost: a\r\n\r\n"));
  // Zero from poll() means that nothing became readable within 500 ms, neither an answer nor a
  // close.
  pollfd waiting{third.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&waiting, 1, 500), 0) << "answered above the cap";
  EXPECT_EQ(calls, 2);

  // Destroying the client closes its socket and frees a place; the third client's request has been
  // waiting in the kernel and is answered without being sent again.
  first.reset();
  std::string received;
  EXPECT_TRUE(third.read_until(received, "/third")) << received;
  EXPECT_EQ(calls, 3);
  ask(second, "/again");  // the connections below the cap were never disturbed
}

// The capture outlives the server: its threads may log until TearDown has stopped them.
class LoggedServerTest : public ServerTest {
 protected:
  test::LogRecords logs_;
};

TEST_F(LoggedServerTest, RunningOutOfDescriptorsPausesAcceptingOnly) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime opens a pipe to check an object's type on a virtual call: with no
  // descriptor left it reports sound objects as broken.
  GTEST_SKIP() << "needs descriptors to be exhausted, which the sanitizer runtime cannot bear";
#endif
  start([](Request request) -> asio::awaitable<Response> {
    co_return text_response(200, request.path);
  });
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  // Put back whatever happens below: the rest of the program needs descriptors.
  std::vector<int> fillers;
  // A failed ASSERT returns from the test at once, so the clean-up sits in a destructor. It holds
  // references and therefore closes whatever fillers remain at that moment.
  struct Restore {
    const rlimit& limit;
    std::vector<int>& fds;
    ~Restore() {
      for (const int fd : fds) close(fd);
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  } restore{original, fillers};

  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  rlimit lowered = original;
  // The limit is one above the highest number allowed, so open descriptors stay valid and free
  // numbers remain only in the gaps below. The hard limit is untouched, which lets the old value
  // be restored without privileges.
  lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // dup() takes the lowest free number each time, so this fills the gaps until it fails; errno is
  // checked next, before another call can change it.
  for (int fd = dup(0); fd >= 0; fd = dup(0)) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  // One free descriptor for the client; none is left for the server to accept it with.
  ASSERT_FALSE(fillers.empty());
  close(fillers.back());
  fillers.pop_back();
  RawClient client(port_);
  ASSERT_TRUE(client.connected()) << std::strerror(client.error());
  ASSERT_TRUE(client.send_all("GET /waited HTTP/1.1\r\nHost: a\r\n\r\n"));
  // Waiting for the log entry proves that the server tried to accept and failed while no
  // descriptor was free. Releasing them earlier could let the accept succeed at the first try.
  ASSERT_TRUE(logs_.wait_for_message("Accepting a connection failed", 10s));

  for (const int fd : fillers) close(fd);
  fillers.clear();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
  std::string received;
  // The connection was neither lost nor reset: it stayed with the kernel, together with its
  // request, until the server could accept again.
  EXPECT_TRUE(client.read_until(received, "/waited")) << received;
  RawClient later(port_);
  ASSERT_TRUE(later.connected());
  ASSERT_TRUE(later.send_all("GET /later HTTP/1.1\r\nHost: a\r\n\r\n"));
  received.clear();
  EXPECT_TRUE(later.read_until(received, "/later")) << received;
}

TEST_F(ServerTest, Http2StreamsAboveTheLimitAreRefusedAlone) {
  constexpr int kLimit = 100;
  std::atomic<int> holding = 0;
  Gate all_held;
  Gate release;
  start([&](Request request) -> asio::awaitable<Response> {
    if (request.path != "/hold") co_return text_response(200, "ok " + request.path);
    if (++holding == kLimit) all_held.open();
    co_await release.async_wait(20s);
    co_return text_response(200, "held");
  });
  H2Client client(port_);
  ASSERT_TRUE(client.connected());
  // The client is told nothing of the limit, so it sends what a hostile client would.
  const auto settings = client.hide_server_settings();
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->at(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), std::uint32_t{kLimit});

  std::vector<std::int32_t> held;
  for (int i = 0; i < kLimit; ++i) held.push_back(client.get("/hold"));
  ASSERT_TRUE(client.flush());
  // All 100 handlers must be running before the next request goes out, so that it is certainly the
  // one above the limit.
  ASSERT_TRUE(all_held.wait_for(20s));

  const std::int32_t extra = client.get("/extra");
  ASSERT_TRUE(client.run_until_closed(extra));
  // This code tells a client that the request was not processed at all, so it may be sent again.
  EXPECT_EQ(client.closed[extra], std::uint32_t{NGHTTP2_REFUSED_STREAM});
  EXPECT_EQ(client.status.count(extra), 0u);
  EXPECT_FALSE(client.goaway) << "the whole connection was refused";

  release.open();
  for (const std::int32_t id : held) {
    SCOPED_TRACE(id);
    // The answers can arrive in a different order; a stream that closed while an earlier one was
    // awaited returns at once.
    ASSERT_TRUE(client.run_until_closed(id));
    EXPECT_EQ(client.status[id], 200);
    EXPECT_EQ(client.body[id], "held");
    EXPECT_EQ(client.closed[id], 0u);
  }
  // With the held streams finished, their places must be free again for a new one.
  const std::int32_t after = client.get("/after");
  ASSERT_TRUE(client.run_until_closed(after));
  EXPECT_EQ(client.status[after], 200);
  EXPECT_EQ(client.body[after], "ok /after");
}

}  // namespace
}  // namespace vestigar::net
