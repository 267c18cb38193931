// The libcurl engine. Each event loop (io_context) has its own: one multi handle (the loop's
// connection pool) driven by libcurl's socket interface, its sockets and timer waited on by the
// loop itself. On a loop run by several threads the engine serialises itself on a strand.
// Completions are always posted, never run inside libcurl's callbacks, so a resumed consumer may
// call into the engine at once.

#include "net/curl_engine.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "net/chunk_buffer_pool.hpp"
#include "net/chunk_queue.hpp"
#include "net/curl_failure.hpp"
#include "net/curl_idle_sweep.hpp"
#include "net/curl_library.hpp"
#include "net/transfer.hpp"
#include "text/ascii.hpp"

namespace vestigar::net {

namespace asio = boost::asio;

namespace {

// Finished transfers' handles kept per loop for reuse.
constexpr std::size_t kSpareHandles = 64;
// Parsed URLs kept per loop (the targets are few: the upstream and the local model).
constexpr std::size_t kParsedUrls = 16;
// Idle connections a loop's pool keeps at most.
constexpr long kMaxPooledConnections = 512;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

// A transfer with its libcurl handle.
struct CurlTransfer final : Transfer {
  using Transfer::Transfer;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  bool connection_ready = false;  // the connection was established or taken from the pool
};

class CurlEngine final : public asio::execution_context::service, public TransferEngine {
 public:
  static asio::execution_context::id id;

  // The engine of the loop that runs `executor`, created on first use.
  static std::expected<CurlEngine*, std::string> of(const asio::any_io_executor& executor) {
    if (auto loaded = load_curl(); !loaded) return std::unexpected(std::move(loaded.error()));
    asio::io_context* context = io_context_of(executor);
    if (context == nullptr) {
      return std::unexpected(std::string("the outbound client needs an io_context"));
    }
    CurlEngine& engine = asio::use_service<CurlEngine>(*context);
    if (engine.multi_ == nullptr) {
      return std::unexpected(std::string("failed to create the transfer engine"));
    }
    return &engine;
  }

  explicit CurlEngine(asio::execution_context& context)
      : asio::execution_context::service(context),
        TransferEngine(static_cast<asio::io_context&>(context)),
        timer_(io_),
        sweep_timer_(io_),
        multi_(curl().multi_init()) {
    if (multi_ == nullptr) return;
    curl().multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlEngine::on_socket);
    curl().multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl().multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlEngine::on_timer);
    curl().multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // libcurl's default limit is four times the transfers running at the moment, so after a
    // lull the next burst found its connections closed and opened new ones. The idle sweep
    // closes what a burst leaves behind.
    curl().multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxPooledConnections);
    sweep_.emplace(multi_);
  }

  CurlEngine(const CurlEngine&) = delete;
  CurlEngine& operator=(const CurlEngine&) = delete;
  // First users of a loop on several threads may race to create its engine; Asio then destroys
  // the loser without shutting it down, and its multi handle must not leak.
  ~CurlEngine() override {
    if (multi_ == nullptr) return;
    sweep_.reset();
    curl().multi_cleanup(multi_);
  }

  // Frees the handles kept for reuse, each with libcurl's transfer buffers (some 80 KiB).
  void release_spare_handles() noexcept {
    for (CURL* easy : spare_easy_) curl().easy_cleanup(easy);
    std::vector<CURL*>().swap(spare_easy_);
  }

  std::shared_ptr<Transfer> make_transfer(const ClientSettings& settings,
                                          OutboundRequest request) override {
    return std::make_shared<CurlTransfer>(*this, settings, std::move(request));
  }

  void start(const std::shared_ptr<Transfer>& shared) override {
    auto transfer = std::static_pointer_cast<CurlTransfer>(shared);
    if (transfer->finished) return;  // cancelled before it started
    act_follows_ = true;
    const bool begun = begin(transfer);
    act_follows_ = false;
    if (!begun) {
      detach(*transfer);
      transfer->fail(setup_error("curl_easy_init or curl_multi_add_handle failed"));
      return;
    }
    // Start at once instead of on libcurl's zero time-out: a pooled connection sends the request
    // now, without another turn of the loop.
    act(CURL_SOCKET_TIMEOUT, 0);
  }

  // Removing a transfer mid-way closes its connection instead of returning it to the pool.
  void cancel(Transfer& transfer) override {
    if (transfer.finished) return;
    transfer.abandon();
    detach(static_cast<CurlTransfer&>(transfer));
  }

 private:
  void resume(Transfer& transfer) override {
    auto& curl_transfer = static_cast<CurlTransfer&>(transfer);
    // May call the write callback at once, which may pause again.
    if (curl_transfer.easy != nullptr) curl().easy_pause(curl_transfer.easy, CURLPAUSE_CONT);
  }

  // A descriptor libcurl asked the loop to watch; libcurl owns it. The sockets of transfers are
  // opened and closed through callbacks, so the loop keeps those registered from the first
  // interest until libcurl closes them: CURL_POLL_REMOVE (sent, for instance, whenever a pooled
  // connection goes idle) only drops the pending waits, and a reused connection costs no
  // registration. Other sockets, which libcurl may close without notice, are let go of (not
  // closed) on CURL_POLL_REMOVE.
  struct Socket {
    Socket(asio::posix::stream_descriptor d, bool reported)
        : descriptor(std::move(d)), close_reported(reported) {}
    asio::posix::stream_descriptor descriptor;
    const bool close_reported;  // libcurl closes it through on_close_socket
    int wanted = 0;             // CURL_POLL_* bits
    unsigned generation = 0;    // waits of an older generation were dropped
    bool reading = false;       // a wait for readability is pending
    bool writing = false;       // a wait for writability is pending
    bool ready_in = false;      // became readable while libcurl was not asking
    bool ready_out = false;
    bool released = false;
  };

  void shutdown() override {
    stopped_.store(true, std::memory_order_release);
    if (multi_ == nullptr) return;
    // Waiters are dropped, not completed: the loop is going away with their coroutines.
    std::vector<std::shared_ptr<CurlTransfer>> transfers;
    for (auto& [easy, transfer] : active_) transfers.push_back(transfer);
    for (auto& transfer : transfers) {
      transfer->finished = true;
      detach(*transfer);
    }
    std::vector<Completion<HeadResult>> heads;
    std::vector<Completion<ChunkResult>> chunks;
    for (auto& transfer : transfers) {
      heads.push_back(std::move(transfer->head_waiter));
      chunks.push_back(std::move(transfer->chunk_waiter));
    }
    sweep_.reset();
    sweep_timer_.cancel();
    curl().multi_cleanup(multi_);  // closes the pooled connections
    multi_ = nullptr;
    for (CURL* easy : spare_easy_) curl().easy_cleanup(easy);
    spare_easy_.clear();
    for (auto& [fd, socket] : sockets_) release(*socket);
    sockets_.clear();
    stop_waiting();
    heads.clear();
    chunks.clear();
  }

  bool begin(const std::shared_ptr<CurlTransfer>& shared) {
    CurlTransfer& transfer = *shared;
    CURL* easy = nullptr;
    if (spare_easy_.empty()) {
      easy = curl().easy_init();
    } else {
      easy = spare_easy_.back();
      spare_easy_.pop_back();
    }
    if (easy == nullptr) return false;
    transfer.easy = easy;
    const ClientSettings& settings = transfer.settings;
    const auto at_least_1ms = [](std::chrono::milliseconds value) {
      return static_cast<long>(std::max<std::chrono::milliseconds::rep>(value.count(), 1));
    };

    curl().easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    if (CURLU* parsed = parsed_url(transfer.request.url)) {
      curl().easy_setopt(easy, CURLOPT_CURLU, parsed);
    } else {
      curl().easy_setopt(easy, CURLOPT_URL, transfer.request.url.c_str());
    }
    curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // HTTP/2 transfers that pause can hang at their end in this curl version.
    curl().easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error_buffer);
    curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, at_least_1ms(settings.timeout));
    curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, at_least_1ms(settings.connect_timeout));
    if (settings.max_idle) {
      curl().easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.max_idle->count()));
    }
    if (settings.ca_file) curl().easy_setopt(easy, CURLOPT_CAINFO, settings.ca_file->c_str());
    if (settings.ca_dir) curl().easy_setopt(easy, CURLOPT_CAPATH, settings.ca_dir->c_str());
    if (settings.tcp_keepalive) {
      const long seconds = std::max<long>(static_cast<long>(settings.tcp_keepalive->count()), 1);
      curl().easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
      curl().easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, seconds);
      curl().easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, seconds);
    }
    curl().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl().easy_setopt(easy, CURLOPT_POST, 1L);
    curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(transfer.request.body.size()));
    curl().easy_setopt(easy, CURLOPT_POSTFIELDS, transfer.request.body.data());

    for (const Header& header : transfer.request.headers) {
      // "Name;" is curl's way to send a header with an empty value.
      const std::string line =
          header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
      transfer.header_list = curl().slist_append(transfer.header_list, line.c_str());
    }
    // Large bodies must not wait for a 100 Continue that many servers never send.
    transfer.header_list = curl().slist_append(transfer.header_list, "Expect:");
    curl().easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.header_list);

    curl().easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlEngine::on_open_socket);
    curl().easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl().easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlEngine::on_close_socket);
    curl().easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    curl().easy_setopt(easy, CURLOPT_PREREQFUNCTION, &CurlEngine::on_prereq);
    curl().easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
    curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlEngine::on_header);
    curl().easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlEngine::on_write);
    curl().easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

    if (curl().multi_add_handle(multi_, easy) != CURLM_OK) return false;
    active_.emplace(easy, shared);
    return true;
  }

  // The URL parsed once: libcurl otherwise parses it again for every transfer. Null when it does
  // not parse (libcurl then reports the failure from the text) or too many are kept already.
  CURLU* parsed_url(const std::string& url) {
    if (const auto found = urls_.find(url); found != urls_.end()) return found->second.get();
    if (urls_.size() >= kParsedUrls) return nullptr;
    UrlHandle parsed(curl().url());
    // The flags libcurl uses for a URL given as text.
    if (!parsed || curl().url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                                  CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
      return nullptr;
    }
    return urls_.emplace(url, std::move(parsed)).first->second.get();
  }

  // Removes the easy handle (if any) from the multi handle and frees it.
  void detach(CurlTransfer& transfer) {
    if (transfer.easy == nullptr) return;
    // The map may hold the last reference.
    const auto found = active_.find(transfer.easy);
    const std::shared_ptr<CurlTransfer> keep_alive =
        found == active_.end() ? nullptr : found->second;
    if (multi_ != nullptr) curl().multi_remove_handle(multi_, transfer.easy);
    if (multi_ != nullptr && spare_easy_.size() < kSpareHandles) {
      // Reused handles keep their buffers: a new handle costs a large zeroed allocation.
      curl().easy_reset(transfer.easy);
      spare_easy_.push_back(transfer.easy);
    } else {
      curl().easy_cleanup(transfer.easy);
    }
    active_.erase(transfer.easy);
    transfer.easy = nullptr;
    curl().slist_free_all(transfer.header_list);
    transfer.header_list = nullptr;
    if (active_.empty() && sweep_ && !sweep_->running()) stop_waiting();
  }

  // Tells libcurl about an event (or its time-out) and finishes the transfers that are done.
  void act(curl_socket_t fd, int bits) {
    if (multi_ == nullptr) return;
    // Any action runs every time-out that is due, the zero ones included.
    act_due_ = false;
    int running = 0;
    curl().multi_socket_action(multi_, fd, bits, &running);
    int queued = 0;
    bool finished = false;
    while (CURLMsg* message = curl().multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      if (sweep_->finish(message->easy_handle)) continue;
      finished = true;
      done(message->easy_handle, message->data.result);
    }
    if (finished) {
      sweep_->transfer_finished(CurlIdleSweep::Clock::now());
      arm_sweep();
    }
    // Without transfers libcurl has nothing to time (it leaves a long time-out behind), and a
    // pending wait would keep the loop busy.
    if (active_.empty() && !sweep_->running()) stop_waiting();
  }

  // Ticks the idle sweep once a second while a pooled connection may be due for closing. The wait
  // does not count as work of the loop: a loop with nothing else to do may stop meanwhile (tests
  // run loops until they run dry), and the sweep goes on when the loop runs again.
  void arm_sweep() {
    if (sweep_armed_ || multi_ == nullptr) return;
    sweep_armed_ = true;
    auto& scheduler = asio::use_service<asio::detail::scheduler>(io_);
    sweep_timer_.expires_after(std::chrono::seconds(1));
    // Not bound to the engine's executor: a bound handler would count as work until it runs.
    sweep_timer_.async_wait([this, &scheduler](boost::system::error_code error) {
      scheduler.work_started();  // balances the work_finished below
      if (error || stopped()) return;
      if (strand_) {
        asio::post(*strand_, [this] { sweep_tick(); });
      } else {
        sweep_tick();
      }
    });
    scheduler.work_finished();
  }

  void sweep_tick() {
    sweep_armed_ = false;
    if (stopped() || multi_ == nullptr) return;
    const auto now = CurlIdleSweep::Clock::now();
    const std::optional<std::chrono::seconds> limit = IdleLimits::instance().shortest();
    sweep_->tick(now, limit);
    if (sweep_->running()) act(CURL_SOCKET_TIMEOUT, 0);
    if (sweep_->due_later(now, limit)) arm_sweep();
  }

  void done(CURL* easy, CURLcode result) {
    const auto found = active_.find(easy);
    if (found == active_.end()) return;
    const std::shared_ptr<CurlTransfer> shared = found->second;
    CurlTransfer& transfer = *shared;
    std::optional<TransferError> error;
    if (result != CURLE_OK) {
      long os_errno = 0;
      curl().easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
      error = make_transfer_error(CurlFailure{
          .code = result,
          .error_buffer = std::string(trim(transfer.error_buffer)),
          .os_errno = os_errno,
          .stage = transfer.head_complete      ? TransferStage::Body
                   : transfer.connection_ready ? TransferStage::Request
                                               : TransferStage::Connect,
          .url = transfer.request.url,
      });
    } else if (!transfer.head_complete) {
      error = TransferError{"the response ended without a complete head",
                            {},
                            "curl reported success without a final response head",
                            false,
                            false,
                            false,
                            false};
    }
    detach(transfer);
    if (error) {
      transfer.fail(std::move(*error));
    } else {
      transfer.finish_clean();
    }
  }

  // --- the loop's side of libcurl's socket interface ---

  static void release(Socket& socket) {
    socket.released = true;
    socket.wanted = 0;
    socket.descriptor.release();  // pending waits end with operation_aborted
  }

  // Cancelling costs no system call; the registration stays.
  static void drop_waits(Socket& socket) {
    ++socket.generation;
    socket.reading = false;
    socket.writing = false;
    socket.ready_in = false;
    socket.ready_out = false;
    boost::system::error_code ignored;
    socket.descriptor.cancel(ignored);
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* data, void*) {
    auto& self = *static_cast<CurlEngine*>(data);
    auto found = self.sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (found == self.sockets_.end()) return 0;
      Socket& socket = *found->second;
      if (socket.close_reported) {
        // Pending waits would keep the loop busy while the connection sits in the pool.
        socket.wanted = 0;
        drop_waits(socket);
        return 0;
      }
      release(socket);
      self.sockets_.erase(found);
      return 0;
    }
    if (found == self.sockets_.end()) {
      boost::system::error_code error;
      asio::posix::stream_descriptor descriptor(self.io_);
      descriptor.assign(fd, error);
      if (error) return -1;
      const bool reported = self.opened_.contains(fd);
      found = self.sockets_.emplace(fd, std::make_shared<Socket>(std::move(descriptor), reported))
                  .first;
    }
    found->second->wanted = what;
    self.arm(fd, found->second);
    return 0;
  }

  static curl_socket_t on_open_socket(void* data, curlsocktype, curl_sockaddr* address) {
    auto& self = *static_cast<CurlEngine*>(data);
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    // An entry for the number is left from a socket libcurl closed without notice.
    if (const auto stale = self.sockets_.find(fd); stale != self.sockets_.end()) {
      release(*stale->second);
      self.sockets_.erase(stale);
    }
    self.opened_.insert(fd);
    return fd;
  }

  static int on_close_socket(void* data, curl_socket_t fd) {
    auto& self = *static_cast<CurlEngine*>(data);
    self.opened_.erase(fd);
    const auto found = self.sockets_.find(fd);
    if (found == self.sockets_.end()) return ::close(fd) == 0 ? 0 : 1;
    Socket& socket = *found->second;
    socket.released = true;
    socket.wanted = 0;
    ++socket.generation;
    boost::system::error_code error;
    socket.descriptor.close(error);  // pending waits end with operation_aborted
    self.sockets_.erase(found);
    return error ? 1 : 0;
  }

  // Waits for what libcurl wants of the socket and is not waited for yet.
  void arm(curl_socket_t fd, const std::shared_ptr<Socket>& socket) {
    if (socket->released) return;
    arm_direction(fd, socket, asio::posix::descriptor_base::wait_read, CURL_POLL_IN,
                  CURL_CSELECT_IN, &Socket::reading, &Socket::ready_in);
    arm_direction(fd, socket, asio::posix::descriptor_base::wait_write, CURL_POLL_OUT,
                  CURL_CSELECT_OUT, &Socket::writing, &Socket::ready_out);
  }

  // One direction of arm(): `waiting` marks a pending wait, `ready` readiness seen while libcurl
  // was not asking (edge-triggered, it would not come again).
  void arm_direction(curl_socket_t fd, const std::shared_ptr<Socket>& socket,
                     asio::posix::descriptor_base::wait_type wait, int poll_bit, int select_bit,
                     bool Socket::*waiting, bool Socket::*ready) {
    if ((socket->wanted & poll_bit) == 0 || (*socket).*waiting) return;
    if ((*socket).*ready) {
      (*socket).*ready = false;
      asio::post(executor_, [this, fd, socket, select_bit] { event(fd, select_bit, socket); });
      return;
    }
    (*socket).*waiting = true;
    socket->descriptor.async_wait(
        wait, asio::bind_executor(
                  executor_, [this, fd, socket, poll_bit, select_bit, waiting, ready,
                              generation = socket->generation](boost::system::error_code error) {
                    if (generation != socket->generation || socket->released) return;
                    (*socket).*waiting = false;
                    if (error == asio::error::operation_aborted) return;
                    if ((socket->wanted & poll_bit) == 0) {
                      (*socket).*ready = true;
                      return;
                    }
                    event(fd, error ? CURL_CSELECT_ERR : select_bit, socket);
                  }));
  }

  void event(curl_socket_t fd, int bits, const std::shared_ptr<Socket>& socket) {
    if (socket->released || stopped()) return;
    act(fd, bits);
    // libcurl reports only changes of what it wants: a socket it still reads needs a new wait.
    arm(fd, socket);
  }

  // libcurl's one timer. A zero time-out (libcurl asks for one whenever a transfer should run at
  // once) becomes a posted call, not a timer: arming the loop's earliest timer costs a system
  // call. Other deadlines are stored, and the one wait is moved only when the deadline comes
  // earlier; a wait that wakes before the stored deadline waits again.
  static int on_timer(CURLM*, long timeout_ms, void* data) {
    auto& self = *static_cast<CurlEngine*>(data);
    if (timeout_ms < 0) {
      self.curl_deadline_.reset();
      return 0;
    }
    if (timeout_ms == 0) {
      self.curl_deadline_.reset();
      self.act_soon();
      return 0;
    }
    const auto deadline =
        asio::steady_timer::clock_type::now() + std::chrono::milliseconds(timeout_ms);
    self.curl_deadline_ = deadline;
    if (!self.timer_waiting_ || deadline < self.timer_.expiry()) self.wait_for_deadline(deadline);
    return 0;
  }

  void act_soon() {
    act_due_ = true;
    if (act_posted_ || act_follows_) return;
    act_posted_ = true;
    asio::post(executor_, [this] {
      act_posted_ = false;
      if (act_due_ && !stopped()) act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void wait_for_deadline(asio::steady_timer::time_point deadline) {
    timer_.expires_at(deadline);
    timer_waiting_ = true;
    const std::uint64_t generation = ++timer_generation_;
    timer_.async_wait(
        asio::bind_executor(executor_, [this, generation](boost::system::error_code error) {
          if (generation != timer_generation_) return;  // replaced or cancelled since
          timer_waiting_ = false;
          if (error || stopped() || !curl_deadline_) return;
          if (*curl_deadline_ > asio::steady_timer::clock_type::now()) {
            wait_for_deadline(*curl_deadline_);
            return;
          }
          curl_deadline_.reset();
          act(CURL_SOCKET_TIMEOUT, 0);
        }));
  }

  // Drops the pending wait without a system call: a pending wait would keep the loop busy.
  void stop_waiting() {
    if (!timer_waiting_) return;
    timer_waiting_ = false;
    ++timer_generation_;
    timer_.cancel();
  }

  // --- transfer callbacks ---

  static int on_prereq(void* data, char*, char*, int, int) {
    static_cast<CurlTransfer*>(data)->connection_ready = true;
    return CURL_PREREQFUNC_OK;
  }

  static std::size_t on_header(char* bytes, std::size_t size, std::size_t count, void* data) {
    CurlTransfer& transfer = *static_cast<CurlTransfer*>(data);
    const std::size_t length = size * count;
    if (transfer.head_complete) return length;  // trailers
    const std::string_view line(bytes, length);
    if (line.starts_with("HTTP/")) {
      transfer.head = ResponseHead{};
      const std::size_t space = line.find(' ');
      if (space != std::string_view::npos && line.size() >= space + 4) {
        unsigned status = 0;
        for (char c : line.substr(space + 1, 3)) {
          if (c < '0' || c > '9') break;
          status = status * 10 + static_cast<unsigned>(c - '0');
        }
        transfer.head.status = status;
      }
      return length;
    }
    if (trim(line).empty()) {
      if (transfer.head.status >= 100 && transfer.head.status < 200) {
        transfer.head = ResponseHead{};  // interim head; the final one follows
        return length;
      }
      transfer.deliver_head();
      return length;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !transfer.head.headers.empty()) {
      transfer.head.headers.back().value += ' ';
      transfer.head.headers.back().value += trim(line);  // obsolete line folding
      return length;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    transfer.head.headers.push_back({text::ascii_lower(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1)))});
    return length;
  }

  static std::size_t on_write(char* bytes, std::size_t size, std::size_t count, void* data) {
    CurlTransfer& transfer = *static_cast<CurlTransfer*>(data);
    const std::size_t length = size * count;
    if (transfer.finished) return length;  // cancelled: removed shortly
    if (!(transfer.chunk_waiter && transfer.chunks.empty()) && transfer.buffered > 0 &&
        transfer.buffered + length > kBodyBufferLimit) {
      // curl keeps these bytes and hands them over again after curl().easy_pause(CONT).
      transfer.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    transfer.deliver_chunk(ChunkBufferPool::of_this_thread().fill(bytes, length));
    return length;
  }

  asio::steady_timer timer_;                                     // libcurl's time-outs
  std::optional<asio::steady_timer::time_point> curl_deadline_;  // when libcurl wants to act
  bool timer_waiting_ = false;          // timer_ has a wait for the current generation
  std::uint64_t timer_generation_ = 0;  // waits of older generations are stale
  bool act_due_ = false;                // libcurl asked to act at once and has not acted since
  bool act_posted_ = false;             // a call to act is posted
  bool act_follows_ = false;            // the caller acts right after libcurl returns
  asio::steady_timer sweep_timer_;
  CURLM* multi_;
  std::optional<CurlIdleSweep> sweep_;  // closes idle pooled connections on time
  bool sweep_armed_ = false;
  std::unordered_map<CURL*, std::shared_ptr<CurlTransfer>> active_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::unordered_set<curl_socket_t> opened_;  // opened by on_open_socket and not closed yet
  std::vector<CURL*> spare_easy_;             // reset handles of finished transfers, for reuse
  struct FreeUrl {
    void operator()(CURLU* url) const noexcept { curl().url_cleanup(url); }
  };
  using UrlHandle = std::unique_ptr<CURLU, FreeUrl>;
  std::unordered_map<std::string, UrlHandle> urls_;  // parsed_url's
};

asio::execution_context::id CurlEngine::id;

void curl_release_spare(asio::execution_context& context) {
  if (!asio::has_service<CurlEngine>(context)) return;
  CurlEngine& engine = asio::use_service<CurlEngine>(context);
  asio::dispatch(engine.executor(), [&engine] { engine.release_spare_handles(); });
}

std::expected<TransferEngine*, std::string> curl_engine_of(const asio::any_io_executor& executor) {
  auto engine = CurlEngine::of(executor);
  if (!engine) return std::unexpected(std::move(engine.error()));
  return *engine;
}

}  // namespace vestigar::net
