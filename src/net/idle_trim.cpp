#include "net/idle_trim.hpp"

#include <atomic>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "net/chunk_buffer_pool.hpp"
#include "net/http_client.hpp"

namespace vestigar::net {

namespace asio = boost::asio;

namespace {

std::atomic<IdleTrim::Action> g_action{nullptr};
std::atomic<long long> g_quiet_ms{IdleTrim::kDefaultQuiet.count()};

}  // namespace

asio::execution_context::id IdleTrim::id;

void IdleTrim::set_action(Action action, std::chrono::milliseconds quiet) noexcept {
  g_quiet_ms.store(quiet.count(), std::memory_order_relaxed);
  g_action.store(action, std::memory_order_release);
}

IdleTrim& IdleTrim::of(const asio::any_io_executor& executor) {
  return asio::use_service<IdleTrim>(asio::query(executor, asio::execution::context));
}

IdleTrim::IdleTrim(asio::execution_context& context) : asio::execution_context::service(context) {}

void IdleTrim::shutdown() {
  shut_down_ = true;
  // The timer's service may have come after this one and so be destroyed before it: the timer
  // goes now, while every service still exists.
  timer_.reset();
}

void IdleTrim::begin(const asio::any_io_executor& executor) {
  ++in_flight_;
  ++started_;
  if (armed_ || shut_down_) return;
  if (!timer_) timer_.emplace(executor);
  armed_ = true;
  seen_ = started_;
  arm();
}

void IdleTrim::arm() {
  timer_->expires_after(std::chrono::milliseconds(g_quiet_ms.load(std::memory_order_relaxed)));
  // The timer (and with it this wait) is destroyed in shutdown(), before this service goes away.
  timer_->async_wait([this](const boost::system::error_code& error) {
    if (!error && !shut_down_) check();
  });
}

void IdleTrim::check() {
  if (in_flight_ > 0 || started_ != seen_) {
    seen_ = started_;
    arm();
    return;
  }
  armed_ = false;
  ++trims_;
  ChunkBufferPool::of_this_thread().clear();
  HttpClient::release_spare(timer_->get_executor());
  if (const Action action = g_action.load(std::memory_order_acquire)) action();
}

}  // namespace vestigar::net
