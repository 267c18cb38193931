// The consumer's side of the outbound client: awaitable calls that hand completions to the
// engine of the caller's loop and resume on the caller's executor. Plain http:// without a proxy
// goes to the Beast engine, everything else to the libcurl engine.

#include "net/http_client.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "net/completion_batch.hpp"
#include "net/curl_engine.hpp"
#include "net/curl_failure.hpp"
#include "net/h1_engine.hpp"
#include "net/transfer.hpp"

namespace vestigar::net {

namespace asio = boost::asio;

TransferError body_too_large_error(std::size_t max_bytes, std::string_view url) {
  TransferError error;
  error.description = "response body exceeds " + std::to_string(max_bytes) + " bytes";
  error.debug =
      "body limit of " + std::to_string(max_bytes) + " bytes reached url=" + std::string(url);
  error.body = true;
  return error;
}

namespace {

bool starts_with_http(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = url[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != kScheme[i]) return false;
  }
  return true;
}

// Runs `work` on the transfer's engine: at once when already there, which is the normal case of
// a loop run by one thread.
template <typename Work>
void on_engine(const std::shared_ptr<Transfer>& transfer, Work work) {
  if (transfer->engine.stopped()) return;
  if (transfer->engine.running_here()) {
    work(transfer);
    return;
  }
  asio::post(transfer->engine.executor(),
             [transfer, work = std::move(work)]() mutable { work(transfer); });
}

void cancel_transfer(const std::shared_ptr<Transfer>& transfer) {
  on_engine(transfer, [](const std::shared_ptr<Transfer>& t) { t->engine.cancel(*t); });
}

// Installed in the awaiting coroutine's cancellation slot.
struct CancelOnSignal {
  std::shared_ptr<Transfer> transfer;
  void operator()(asio::cancellation_type_t type) const {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial)) !=
        asio::cancellation_type::none) {
      cancel_transfer(transfer);
    }
  }
};

// Wraps an Asio completion handler so that the engine can complete it from anywhere: the handler
// is posted to its own executor, which is kept busy (outstanding work) until then, or, when that
// executor is a plain loop whose engine is handling a socket event on this thread, run once the
// engine has finished with the event (`CompletionBatch`).
template <typename T, typename Handler>
Completion<T> make_completion(Handler handler) {
  const auto own = asio::get_associated_executor(handler);
  const auto* plain = own.template target<asio::io_context::executor_type>();
  const asio::io_context* loop = plain != nullptr ? &plain->context() : nullptr;
  auto executor = asio::prefer(own, asio::execution::outstanding_work.tracked);
  auto slot = asio::get_associated_cancellation_slot(handler);
  return
      [handler = std::move(handler), executor = std::move(executor), slot, loop](T value) mutable {
        auto work = [handler = std::move(handler), slot, value = std::move(value)]() mutable {
          if (slot.is_connected()) slot.clear();
          std::move(handler)(std::move(value));
        };
        if (loop != nullptr && CompletionBatch::add(*loop, work)) return;
        asio::post(executor, std::move(work));
      };
}

// Suspends the calling coroutine until `install` (run on the engine) hands the completion to the
// transfer and the engine completes it. Terminal or partial cancellation cancels the transfer.
// (Arguments by reference: g++ 12 may destroy temporaries of a co_await expression twice.)
template <typename T, typename Install>
asio::awaitable<T> wait_for(const std::shared_ptr<Transfer>& transfer, const Install& install) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [transfer, install](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<CancelOnSignal>(transfer);
        on_engine(
            transfer,
            [install = std::move(install), completion = make_completion<T>(std::move(handler))](
                const std::shared_ptr<Transfer>& t) mutable { install(t, std::move(completion)); });
      },
      asio::use_awaitable);
}

// Cancels the transfer when the awaiting coroutine is torn down before handing it on.
class TransferGuard {
 public:
  explicit TransferGuard(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
  ~TransferGuard() {
    if (transfer_) cancel_transfer(transfer_);
  }
  TransferGuard(const TransferGuard&) = delete;
  TransferGuard& operator=(const TransferGuard&) = delete;
  void release() { transfer_.reset(); }

 private:
  std::shared_ptr<Transfer> transfer_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

class HttpClient::Impl {
 public:
  explicit Impl(ClientSettings client_settings)
      : settings(std::move(client_settings)), proxies(proxy_variables_from_environment()) {
    IdleLimits::instance().add(settings.max_idle);
  }
  ~Impl() { IdleLimits::instance().remove(settings.max_idle); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ClientSettings settings;
  // Read once: walking the environment for every transfer costs more than the rest of choosing
  // an engine.
  ProxyVariables proxies;
};

class BodyStream::Impl {
 public:
  explicit Impl(std::shared_ptr<Transfer> shared_transfer) : transfer(std::move(shared_transfer)) {}
  ~Impl() { cancel_transfer(transfer); }  // no-op when the transfer has finished
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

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
  return std::make_shared<HttpClient>(std::make_unique<Impl>(std::move(settings)));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

const ClientSettings& HttpClient::settings() const noexcept { return impl_->settings; }

void HttpClient::release_spare(const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  curl_release_spare(context);
  h1_release_spare(context);
}

asio::awaitable<std::expected<StreamedResponse, TransferError>> HttpClient::post(
    OutboundRequest request) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::expected<TransferEngine*, std::string> engine = std::unexpected(std::string());
  if (impl_->settings.engine == ClientEngine::Automatic && starts_with_http(request.url)) {
    if (TransferEngine* own = h1_engine_for(executor, request.url, impl_->proxies)) engine = own;
  }
  if (!engine) engine = curl_engine_of(executor);
  if (!engine) co_return std::unexpected(setup_error(std::move(engine.error())));
  // Copied before the first suspension: the client may go away while the transfer runs.
  std::shared_ptr<Transfer> transfer =
      (*engine)->make_transfer(impl_->settings, std::move(request));
  // Checked here rather than by awaiting a helper: awaiting anything in a cancelled coroutine
  // throws.
  if (const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      state.cancelled() != asio::cancellation_type::none) {
    co_return std::unexpected(cancelled_transfer_error(transfer->request.url));
  }
  TransferGuard guard(transfer);
  const auto start = [](const std::shared_ptr<Transfer>& t, Completion<HeadResult> completion) {
    t->head_waiter = std::move(completion);
    if (!t->finished) t->engine.start(t);
  };
  HeadResult head = co_await wait_for<HeadResult>(transfer, start);
  if (!head) co_return std::unexpected(std::move(head.error()));
  guard.release();
  co_return StreamedResponse{std::move(*head),
                             BodyStream(std::make_shared<BodyStream::Impl>(std::move(transfer)))};
}

BodyStream::BodyStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
BodyStream::BodyStream(BodyStream&&) noexcept = default;
BodyStream& BodyStream::operator=(BodyStream&&) noexcept = default;
BodyStream::~BodyStream() = default;

std::size_t BodyStream::peak_buffered_bytes() const noexcept {
  if (!impl_) return 0;
  return impl_->transfer->peak_buffered.load(std::memory_order_relaxed);
}

asio::awaitable<std::expected<std::optional<std::string>, TransferError>> BodyStream::next() {
  if (!impl_) {
    co_return std::unexpected(
        TransferError{"the body stream was moved from", {}, "", false, false, false, false});
  }
  std::shared_ptr<Transfer> transfer = impl_->transfer;
  if (const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      state.cancelled() != asio::cancellation_type::none) {
    cancel_transfer(transfer);
    co_return std::unexpected(cancelled_transfer_error(transfer->request.url));
  }
  // On the engine's own thread a chunk that is there already is taken without suspending.
  if (transfer->engine.running_here()) {
    if (std::optional<ChunkResult> ready = transfer->engine.take(*transfer)) {
      co_return std::move(*ready);
    }
  }
  const auto take_or_wait = [](const std::shared_ptr<Transfer>& t,
                               Completion<ChunkResult> completion) {
    if (std::optional<ChunkResult> now = t->engine.take(*t)) {
      completion(std::move(*now));
    } else {
      t->chunk_waiter = std::move(completion);
    }
  };
  ChunkResult next = co_await wait_for<ChunkResult>(transfer, take_or_wait);
  co_return next;
}

std::optional<std::optional<std::string>> BodyStream::ready() {
  // One result object for every exit, so that it is built where the caller wants it and a chunk
  // is moved once on its way out.
  std::optional<std::optional<std::string>> result;
  if (!impl_) return result;
  Transfer& transfer = *impl_->transfer;
  if (transfer.engine.stopped() || !transfer.engine.running_here()) return result;
  if (!transfer.chunks.empty()) {
    result.emplace(std::in_place, std::move(transfer.chunks.front()));
    transfer.engine.drop_queued(transfer, (*result)->size());
  } else if (transfer.finished && !transfer.failure) {
    result.emplace();  // the clean end
  }
  return result;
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
      cancel_transfer(transfer);
      co_return std::unexpected(body_too_large_error(max_bytes, transfer->request.url));
    }
    if (body.empty()) {
      body = std::move(**chunk);
    } else {
      body += **chunk;
    }
    // The chunks still queued are the engine's to read; on its own thread that is this one.
    const std::size_t held =
        body.size() + (transfer->engine.running_here() ? transfer->buffered : 0);
    if (held > transfer->peak_buffered.load(std::memory_order_relaxed)) {
      transfer->peak_buffered.store(held, std::memory_order_relaxed);
    }
  }
}

}  // namespace vestigar::net
