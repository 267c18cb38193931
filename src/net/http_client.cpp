// The libcurl adapter. One engine thread owns the multi handle (the process's connection pool)
// and every easy handle; other threads talk to it only through its command queue and
// curl_multi_wakeup. Each transfer's state is shared between that thread and its consumer, so
// neither side can leave the other with a dangling pointer; completions are posted to the
// awaiting coroutine's executor.

#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/curl_failure.hpp"
#include "net/curl_idle_sweep.hpp"

namespace vestigar::net {

namespace asio = boost::asio;

namespace {

using HeadResult = std::expected<ResponseHead, TransferError>;
using ChunkResult = std::expected<std::optional<std::string>, TransferError>;
template <typename T>
using Completion = std::move_only_function<void(T)>;

// A pause is lifted once the consumer has drained the buffer to this level.
constexpr std::size_t kResumeBelowBytes = kBodyBufferLimit / 2;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

// State of one transfer, shared by the engine thread and the consumer.
struct Transfer {
  Transfer(const ClientSettings& client_settings, OutboundRequest outbound)
      : settings(client_settings), request(std::move(outbound)) {}

  const ClientSettings settings;
  const OutboundRequest request;

  // Engine thread only.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  bool connection_ready = false;  // the connection was established or taken from the pool
  bool head_complete = false;     // the final (non-1xx) head was received
  ResponseHead head;

  // Shared, under `mutex`.
  std::mutex mutex;
  Completion<HeadResult> head_waiter;
  Completion<ChunkResult> chunk_waiter;
  std::deque<std::string> chunks;
  std::size_t buffered = 0;
  std::size_t peak_buffered = 0;
  bool paused = false;             // the engine returned CURL_WRITEFUNC_PAUSE
  bool unpause_requested = false;  // an Unpause command is queued
  bool finished = false;           // no more chunks will come
  std::optional<TransferError> failure;

  // Consumer side: the next chunk or the terminal result, if one is available. Sets
  // `request_unpause` when the engine should lift a pause.
  std::optional<ChunkResult> take_locked(bool& request_unpause) {
    if (!chunks.empty()) {
      std::string chunk = std::move(chunks.front());
      chunks.pop_front();
      buffered -= chunk.size();
      if (paused && !unpause_requested && buffered <= kResumeBelowBytes) {
        unpause_requested = true;
        request_unpause = true;
      }
      return ChunkResult(std::move(chunk));
    }
    if (finished) {
      if (failure) return ChunkResult(std::unexpected(*failure));
      return ChunkResult(std::nullopt);
    }
    return std::nullopt;
  }
};

// The process-wide engine: one thread, one multi handle, one connection pool.
class Engine {
 public:
  static std::expected<std::shared_ptr<Engine>, std::string> shared() {
    static std::once_flag once;
    static CURLcode init_result = CURLE_OK;
    std::call_once(once, [] {
      // curl reports broken connections as errors; the signal would end the process.
      std::signal(SIGPIPE, SIG_IGN);
      init_result = curl_global_init(CURL_GLOBAL_DEFAULT);
    });
    if (init_result != CURLE_OK) return std::unexpected(curl_easy_strerror(init_result));

    // Created once and never destroyed: completions may be in flight until the process ends, and
    // tearing the engine down at exit could post them to executors that are gone.
    static const auto* const engine =
        new std::expected<std::shared_ptr<Engine>, std::string>(make_engine());
    return *engine;
  }

  ~Engine() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
  }

  // The idle limits of the live clients; the pool uses the shortest.
  void add_idle_limit(std::optional<std::chrono::seconds> limit) {
    if (!limit) return;
    std::lock_guard lock(mutex_);
    idle_limits_.insert(*limit);
  }
  void remove_idle_limit(std::optional<std::chrono::seconds> limit) {
    if (!limit) return;
    std::lock_guard lock(mutex_);
    if (const auto found = idle_limits_.find(*limit); found != idle_limits_.end()) {
      idle_limits_.erase(found);
    }
  }

  void start(std::shared_ptr<Transfer> transfer) { command(Op::Start, std::move(transfer)); }
  void cancel(std::shared_ptr<Transfer> transfer) { command(Op::Cancel, std::move(transfer)); }
  void unpause(std::shared_ptr<Transfer> transfer) { command(Op::Unpause, std::move(transfer)); }

 private:
  enum class Op : std::uint8_t { Start, Cancel, Unpause };
  struct Command {
    Op op;
    std::shared_ptr<Transfer> transfer;
  };

  static std::expected<std::shared_ptr<Engine>, std::string> make_engine() {
    CURLM* multi = curl_multi_init();
    if (multi == nullptr)
      return std::unexpected(std::string("failed to create the transfer engine"));
    return std::shared_ptr<Engine>(new Engine(multi));
  }

  explicit Engine(CURLM* multi) : multi_(multi) {
    thread_ = std::thread([this] { run(); });
  }

  void command(Op op, std::shared_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back({op, std::move(transfer)});
    }
    curl_multi_wakeup(multi_);
  }

  void run() {
    std::vector<Command> batch;
    {
      CurlIdleSweep sweep(multi_);
      for (;;) {
        std::optional<std::chrono::seconds> max_idle;
        {
          std::lock_guard lock(mutex_);
          if (stop_) break;
          batch.swap(commands_);
          if (!idle_limits_.empty()) max_idle = *idle_limits_.begin();
        }
        for (Command& command : batch) apply(command);
        batch.clear();
        int running = 0;
        curl_multi_perform(multi_, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
          if (message->msg == CURLMSG_DONE) {
            CURL* easy = message->easy_handle;
            const CURLcode result = message->data.result;
            if (sweep.finish(easy)) continue;
            sweep.transfer_finished(CurlIdleSweep::Clock::now());
            done(easy, result);
          }
        }
        sweep.tick(CurlIdleSweep::Clock::now(), max_idle);
        // curl shortens the wait to its own next time-out (a sweep's included).
        curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
      }
    }
    while (!active_.empty()) {
      auto transfer = active_.begin()->second;
      detach(*transfer);
      fail(*transfer,
           TransferError{
               "client shut down", {}, "the transfer engine stopped", false, false, false, false});
    }
    {
      std::lock_guard lock(mutex_);
      commands_.clear();
    }
    curl_multi_cleanup(multi_);
  }

  void apply(Command& command) {
    Transfer& transfer = *command.transfer;
    switch (command.op) {
      case Op::Start:
        if (!begin(command.transfer)) {
          detach(transfer);
          fail(transfer, TransferError{"failed to set up the request",
                                       {},
                                       "curl_easy_init or curl_multi_add_handle failed",
                                       false,
                                       false,
                                       false,
                                       false});
        }
        break;
      case Op::Cancel:
        // Removing a transfer mid-way closes its connection instead of returning it to the pool.
        detach(transfer);
        break;
      case Op::Unpause: {
        {
          std::lock_guard lock(transfer.mutex);
          transfer.unpause_requested = false;
          if (!transfer.paused) break;
          transfer.paused = false;
        }
        // May call the write callback at once, which may pause again.
        if (transfer.easy != nullptr) curl_easy_pause(transfer.easy, CURLPAUSE_CONT);
        break;
      }
    }
  }

  bool begin(const std::shared_ptr<Transfer>& shared) {
    Transfer& transfer = *shared;
    {
      std::lock_guard lock(transfer.mutex);
      if (transfer.finished) return true;  // cancelled before it started
    }
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return false;
    transfer.easy = easy;
    const ClientSettings& settings = transfer.settings;
    const auto at_least_1ms = [](std::chrono::milliseconds value) {
      return static_cast<long>(std::max<std::chrono::milliseconds::rep>(value.count(), 1));
    };

    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    curl_easy_setopt(easy, CURLOPT_URL, transfer.request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // HTTP/2 transfers that pause can hang at their end in this curl version.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error_buffer);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, at_least_1ms(settings.timeout));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, at_least_1ms(settings.connect_timeout));
    if (settings.max_idle) {
      curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.max_idle->count()));
    }
    if (settings.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_file->c_str());
    if (settings.ca_dir) curl_easy_setopt(easy, CURLOPT_CAPATH, settings.ca_dir->c_str());
    if (settings.tcp_keepalive) {
      const long seconds = std::max<long>(static_cast<long>(settings.tcp_keepalive->count()), 1);
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, seconds);
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, seconds);
    }
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(transfer.request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer.request.body.data());

    for (const Header& header : transfer.request.headers) {
      // "Name;" is curl's way to send a header with an empty value.
      const std::string line =
          header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
      transfer.header_list = curl_slist_append(transfer.header_list, line.c_str());
    }
    // Large bodies must not wait for a 100 Continue that many servers never send.
    transfer.header_list = curl_slist_append(transfer.header_list, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.header_list);

    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Engine::on_prereq);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Engine::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Engine::on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) return false;
    active_.emplace(easy, shared);
    return true;
  }

  // Removes the easy handle (if any) from the multi handle and frees it.
  void detach(Transfer& transfer) {
    if (transfer.easy == nullptr) return;
    // The map may hold the last reference.
    const auto found = active_.find(transfer.easy);
    const std::shared_ptr<Transfer> keep_alive = found == active_.end() ? nullptr : found->second;
    curl_multi_remove_handle(multi_, transfer.easy);
    curl_easy_cleanup(transfer.easy);
    active_.erase(transfer.easy);
    transfer.easy = nullptr;
    curl_slist_free_all(transfer.header_list);
    transfer.header_list = nullptr;
  }

  void done(CURL* easy, CURLcode result) {
    const auto found = active_.find(easy);
    if (found == active_.end()) return;
    const std::shared_ptr<Transfer> shared = found->second;
    Transfer& transfer = *shared;
    std::optional<TransferError> error;
    if (result != CURLE_OK) {
      long os_errno = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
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
      fail(transfer, std::move(*error));
    } else {
      finish_clean(transfer);
    }
  }

  // Ends the transfer with `error`: whoever waits for the head or the next chunk learns it.
  static void fail(Transfer& transfer, TransferError error) {
    Completion<HeadResult> head_waiter;
    Completion<ChunkResult> chunk_waiter;
    {
      std::lock_guard lock(transfer.mutex);
      if (transfer.finished) return;  // cancelled already
      transfer.finished = true;
      transfer.failure = error;
      head_waiter = std::move(transfer.head_waiter);
      if (transfer.chunks.empty()) chunk_waiter = std::move(transfer.chunk_waiter);
    }
    if (head_waiter) head_waiter(std::unexpected(error));
    if (chunk_waiter) chunk_waiter(std::unexpected(std::move(error)));
  }

  static void finish_clean(Transfer& transfer) {
    Completion<ChunkResult> chunk_waiter;
    {
      std::lock_guard lock(transfer.mutex);
      if (transfer.finished) return;
      transfer.finished = true;
      if (transfer.chunks.empty()) chunk_waiter = std::move(transfer.chunk_waiter);
    }
    if (chunk_waiter) chunk_waiter(ChunkResult(std::nullopt));
  }

  static int on_prereq(void* data, char*, char*, int, int) {
    static_cast<Transfer*>(data)->connection_ready = true;
    return CURL_PREREQFUNC_OK;
  }

  static std::size_t on_header(char* bytes, std::size_t size, std::size_t count, void* data) {
    Transfer& transfer = *static_cast<Transfer*>(data);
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
      transfer.head_complete = true;
      Completion<HeadResult> waiter;
      {
        std::lock_guard lock(transfer.mutex);
        waiter = std::move(transfer.head_waiter);
      }
      if (waiter) waiter(HeadResult(transfer.head));
      return length;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !transfer.head.headers.empty()) {
      transfer.head.headers.back().value += ' ';
      transfer.head.headers.back().value += trim(line);  // obsolete line folding
      return length;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    transfer.head.headers.push_back(
        {lower_ascii(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    return length;
  }

  static std::size_t on_write(char* bytes, std::size_t size, std::size_t count, void* data) {
    Transfer& transfer = *static_cast<Transfer*>(data);
    const std::size_t length = size * count;
    Completion<ChunkResult> waiter;
    {
      std::lock_guard lock(transfer.mutex);
      if (transfer.finished) return length;  // cancelled: the engine removes it shortly
      if (transfer.chunk_waiter && transfer.chunks.empty()) {
        waiter = std::move(transfer.chunk_waiter);
      } else if (transfer.buffered > 0 && transfer.buffered + length > kBodyBufferLimit) {
        // curl keeps these bytes and hands them over again after curl_easy_pause(CONT).
        transfer.paused = true;
        return CURL_WRITEFUNC_PAUSE;
      } else {
        transfer.chunks.emplace_back(bytes, length);
        transfer.buffered += length;
        transfer.peak_buffered = std::max(transfer.peak_buffered, transfer.buffered);
        return length;
      }
    }
    waiter(ChunkResult(std::string(bytes, length)));
    return length;
  }

  CURLM* multi_;
  std::mutex mutex_;
  std::vector<Command> commands_;
  std::multiset<std::chrono::seconds> idle_limits_;
  bool stop_ = false;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // engine thread only
  std::thread thread_;
};

namespace {

// Marks the transfer finished as cancelled, completes whoever waits on it, and has the engine
// drop it (closing its connection if the transfer was still running).
void cancel_transfer(Engine& engine, const std::shared_ptr<Transfer>& transfer) {
  Completion<HeadResult> head_waiter;
  Completion<ChunkResult> chunk_waiter;
  {
    std::lock_guard lock(transfer->mutex);
    if (transfer->finished) return;
    transfer->finished = true;
    transfer->failure = cancelled_transfer_error(transfer->request.url);
    transfer->chunks.clear();
    transfer->buffered = 0;
    head_waiter = std::move(transfer->head_waiter);
    chunk_waiter = std::move(transfer->chunk_waiter);
  }
  if (head_waiter) head_waiter(std::unexpected(*transfer->failure));
  if (chunk_waiter) chunk_waiter(std::unexpected(*transfer->failure));
  engine.cancel(transfer);
}

TransferError body_too_large_error(std::size_t max_bytes, std::string_view url) {
  TransferError error;
  error.description = "response body exceeds " + std::to_string(max_bytes) + " bytes";
  error.debug =
      "body limit of " + std::to_string(max_bytes) + " bytes reached url=" + std::string(url);
  error.body = true;
  return error;
}

// Installed in the awaiting coroutine's cancellation slot.
struct CancelOnSignal {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<Transfer> transfer;
  void operator()(asio::cancellation_type_t type) const {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial)) !=
        asio::cancellation_type::none) {
      cancel_transfer(*engine, transfer);
    }
  }
};

// Lets the engine thread hand completions to an io_context without racing its destruction. Asio
// touches the context after a post has queued the handler (waking a thread, releasing the
// work count), and the handler may by then have run and let its owner destroy the context. The
// context shuts its services down before it frees anything, and this one's shutdown waits for a
// completion in progress; later completions are not posted, and their handlers are destroyed
// with the service, in the phase where the context destroys its own unfinished handlers.
class CompletionGate : public asio::execution_context::service {
 public:
  struct State {
    std::mutex mutex;
    bool open = true;
    std::vector<std::function<void()>> graveyard;  // destroyers of handlers never posted
  };

  static inline asio::execution_context::id id;

  explicit CompletionGate(asio::execution_context& context)
      : asio::execution_context::service(context) {}
  ~CompletionGate() override {
    std::vector<std::function<void()>> graveyard;
    {
      std::lock_guard lock(state_->mutex);
      graveyard.swap(state_->graveyard);
    }
    graveyard.clear();
  }

  const std::shared_ptr<State>& state() const noexcept { return state_; }

 private:
  void shutdown() override {
    std::lock_guard lock(state_->mutex);
    state_->open = false;
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Wraps an Asio completion handler so that any thread may complete it: the handler runs on its
// own executor, which is kept busy (outstanding work) until then.
template <typename T, typename Handler>
Completion<T> make_completion(Handler handler) {
  auto executor = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
  std::shared_ptr<CompletionGate::State> gate =
      asio::use_service<CompletionGate>(
          asio::query(executor, asio::execution::context_as<asio::execution_context&>))
          .state();
  auto slot = asio::get_associated_cancellation_slot(handler);
  using Executor = decltype(executor);
  using Slot = decltype(slot);
  struct Pending {
    Handler handler;
    Executor work;
    Slot slot;
  };
  // Owns the handler and the work until the handler is posted; whatever becomes of it, the
  // handler and the work are let go under the gate's lock.
  class Complete {
   public:
    Complete(std::shared_ptr<CompletionGate::State> gate, std::unique_ptr<Pending> pending)
        : gate_(std::move(gate)), pending_(std::move(pending)) {}
    Complete(Complete&&) noexcept = default;
    Complete& operator=(Complete&&) noexcept = default;
    ~Complete() { drop(); }

    void operator()(T value) {
      std::lock_guard lock(gate_->mutex);
      if (!gate_->open) return bury();
      std::unique_ptr<Pending> pending = std::move(pending_);
      asio::post(pending->work, [handler = std::move(pending->handler), slot = pending->slot,
                                 value = std::move(value)]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(handler)(std::move(value));
      });
      pending.reset();  // releases the work while the context cannot go away
    }

   private:
    void drop() {
      if (!pending_) return;
      std::lock_guard lock(gate_->mutex);
      if (!gate_->open) return bury();
      pending_.reset();
    }
    // The context is shutting down: its destruction destroys the handler.
    void bury() {
      if (!pending_) return;
      gate_->graveyard.emplace_back(
          [pending = std::shared_ptr<Pending>(std::move(pending_))]() mutable { pending.reset(); });
    }

    std::shared_ptr<CompletionGate::State> gate_;
    std::unique_ptr<Pending> pending_;
  };
  return Complete(std::move(gate), std::make_unique<Pending>(Pending{
                                       std::move(handler), std::move(executor), std::move(slot)}));
}

// Suspends the calling coroutine until `install` hands the completion to the transfer and
// someone completes it. Terminal or partial cancellation cancels the transfer.
template <typename T, typename Install>
asio::awaitable<T> wait_for(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> transfer,
                            Install install) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [engine = std::move(engine), transfer = std::move(transfer),
       install = std::move(install)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<CancelOnSignal>(engine, transfer);
        install(make_completion<T>(std::move(handler)));
      },
      asio::use_awaitable);
}

// Cancels the transfer when the awaiting coroutine is torn down before handing it on.
class TransferGuard {
 public:
  TransferGuard(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> transfer)
      : engine_(std::move(engine)), transfer_(std::move(transfer)) {}
  ~TransferGuard() {
    if (transfer_) cancel_transfer(*engine_, transfer_);
  }
  TransferGuard(const TransferGuard&) = delete;
  TransferGuard& operator=(const TransferGuard&) = delete;
  void release() { transfer_.reset(); }

 private:
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Transfer> transfer_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

class HttpClient::Impl {
 public:
  Impl(ClientSettings client_settings, std::shared_ptr<Engine> shared_engine)
      : settings(std::move(client_settings)), engine(std::move(shared_engine)) {
    engine->add_idle_limit(settings.max_idle);
  }
  ~Impl() { engine->remove_idle_limit(settings.max_idle); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ClientSettings settings;
  std::shared_ptr<Engine> engine;
};

class BodyStream::Impl {
 public:
  Impl(std::shared_ptr<Engine> shared_engine, std::shared_ptr<Transfer> shared_transfer)
      : engine(std::move(shared_engine)), transfer(std::move(shared_transfer)) {}
  ~Impl() { cancel_transfer(*engine, transfer); }  // no-op when the transfer has finished
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  std::shared_ptr<Engine> engine;
  std::shared_ptr<Transfer> transfer;
};

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(
    ClientSettings settings) {
  // OpenSSL's own variables: libcurl passes its built-in locations to OpenSSL, which then never
  // looks at them.
  const auto from_environment = [](std::optional<std::string>& location, const char* name) {
    const char* value = std::getenv(name);
    if (!location && value != nullptr && *value != '\0') location = value;
  };
  from_environment(settings.ca_file, "SSL_CERT_FILE");
  from_environment(settings.ca_dir, "SSL_CERT_DIR");
  auto engine = Engine::shared();
  if (!engine) return std::unexpected(std::move(engine.error()));
  return std::make_shared<HttpClient>(std::make_unique<Impl>(std::move(settings), *engine));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

const ClientSettings& HttpClient::settings() const noexcept { return impl_->settings; }

asio::awaitable<std::expected<StreamedResponse, TransferError>> HttpClient::post(
    OutboundRequest request) {
  // Copied before the first suspension: the client may go away while the transfer runs.
  std::shared_ptr<Engine> engine = impl_->engine;
  auto transfer = std::make_shared<Transfer>(impl_->settings, std::move(request));
  // Checked here rather than by awaiting a helper: awaiting anything in a cancelled coroutine
  // throws.
  if (const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      state.cancelled() != asio::cancellation_type::none) {
    co_return std::unexpected(cancelled_transfer_error(transfer->request.url));
  }
  TransferGuard guard(engine, transfer);
  HeadResult head = co_await wait_for<HeadResult>(
      engine, transfer, [&engine, &transfer](Completion<HeadResult> completion) {
        {
          std::lock_guard lock(transfer->mutex);
          transfer->head_waiter = std::move(completion);
        }
        engine->start(transfer);
      });
  if (!head) co_return std::unexpected(std::move(head.error()));
  guard.release();
  co_return StreamedResponse{std::move(*head), BodyStream(std::make_shared<BodyStream::Impl>(
                                                   std::move(engine), std::move(transfer)))};
}

BodyStream::BodyStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
BodyStream::BodyStream(BodyStream&&) noexcept = default;
BodyStream& BodyStream::operator=(BodyStream&&) noexcept = default;
BodyStream::~BodyStream() = default;

std::size_t BodyStream::peak_buffered_bytes() const noexcept {
  if (!impl_) return 0;
  std::lock_guard lock(impl_->transfer->mutex);
  return impl_->transfer->peak_buffered;
}

asio::awaitable<std::expected<std::optional<std::string>, TransferError>> BodyStream::next() {
  if (!impl_) {
    co_return std::unexpected(
        TransferError{"the body stream was moved from", {}, "", false, false, false, false});
  }
  std::shared_ptr<Engine> engine = impl_->engine;
  std::shared_ptr<Transfer> transfer = impl_->transfer;
  if (const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      state.cancelled() != asio::cancellation_type::none) {
    cancel_transfer(*engine, transfer);
    co_return std::unexpected(cancelled_transfer_error(transfer->request.url));
  }
  bool request_unpause = false;
  std::optional<ChunkResult> ready;
  {
    std::lock_guard lock(transfer->mutex);
    ready = transfer->take_locked(request_unpause);
  }
  if (request_unpause) engine->unpause(transfer);
  if (ready) co_return std::move(*ready);

  co_return co_await wait_for<ChunkResult>(
      engine, transfer, [&engine, &transfer](Completion<ChunkResult> completion) {
        std::optional<ChunkResult> now;
        bool unpause = false;
        {
          std::lock_guard lock(transfer->mutex);
          now = transfer->take_locked(unpause);  // may have arrived since the check above
          if (!now) transfer->chunk_waiter = std::move(completion);
        }
        if (unpause) engine->unpause(transfer);
        if (now) completion(std::move(*now));
      });
}

asio::awaitable<std::expected<std::string, TransferError>> BodyStream::read_all(
    std::size_t max_bytes) {
  std::string body;
  for (;;) {
    auto chunk = co_await next();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) co_return body;
    const std::shared_ptr<Transfer>& transfer = impl_->transfer;
    if ((*chunk)->size() > max_bytes - body.size()) {
      // Cut off here: removing the transfer closes its connection, so the rest is never read.
      cancel_transfer(*impl_->engine, transfer);
      co_return std::unexpected(body_too_large_error(max_bytes, transfer->request.url));
    }
    body += **chunk;
    std::lock_guard lock(transfer->mutex);
    transfer->peak_buffered = std::max(transfer->peak_buffered, body.size() + transfer->buffered);
  }
}

}  // namespace vestigar::net
