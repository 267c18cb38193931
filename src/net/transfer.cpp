/*
 * Carries a response from an engine to its consumer: the head, then chunks, then a terminal
 * result. A chunk goes straight to a waiting consumer or into a queue drained through
 * TransferEngine, which also lifts back-pressure. The first ending wins, and chunks queued before
 * it are still delivered unless the consumer abandons the transfer. The rest chooses a loop's
 * executor and publishes the shortest idle limit.
 */
#include "net/transfer.hpp"

#include <mutex>
#include <set>
#include <utility>

#include "net/curl_failure.hpp"

namespace vestigar::net {

namespace asio = boost::asio;

void Transfer::deliver_head() {
  head_complete = true;
  // The waiter leaves its slot before it runs, so it can re-enter the transfer or install a
  // successor. Without a waiter the head stays in `head`.
  Completion<HeadResult> waiter = std::move(head_waiter);
  if (waiter) waiter(HeadResult(std::move(head)));
}

void Transfer::deliver_chunk(std::string&& chunk) {
  // Direct hand-over needs an empty queue, or this chunk would overtake earlier ones. Its bytes
  // never count as buffered.
  if (chunk_waiter && chunks.empty()) {
    Completion<ChunkResult> waiter = std::move(chunk_waiter);
    waiter(ChunkResult(std::move(chunk)));
    return;
  }
  buffered += chunk.size();
  chunks.push_back(std::move(chunk));
  if (buffered > peak_buffered.load(std::memory_order_relaxed)) {
    peak_buffered.store(buffered, std::memory_order_relaxed);
  }
}

void Transfer::fail(TransferError error) {
  if (finished) return;  // cancelled already
  finished = true;
  failure = error;
  Completion<HeadResult> head_wait = std::move(head_waiter);
  Completion<ChunkResult> chunk_wait;
  // With chunks still queued, the error waits in `failure` until take() has drained them.
  if (chunks.empty()) chunk_wait = std::move(chunk_waiter);
  if (head_wait) head_wait(std::unexpected(error));
  if (chunk_wait) chunk_wait(std::unexpected(std::move(error)));
}

void Transfer::finish_clean() {
  if (finished) return;
  finished = true;
  if (!chunks.empty()) return;
  Completion<ChunkResult> waiter = std::move(chunk_waiter);
  if (waiter) waiter(ChunkResult(std::nullopt));
}

void Transfer::abandon() {
  if (finished) return;
  finished = true;
  failure = cancelled_transfer_error(request.url);
  // Emptying the queue makes take() report the cancellation at once instead of leftover data.
  chunks.clear();
  buffered = 0;
  Completion<HeadResult> head_wait = std::move(head_waiter);
  Completion<ChunkResult> chunk_wait = std::move(chunk_waiter);
  if (head_wait) head_wait(std::unexpected(*failure));
  if (chunk_wait) chunk_wait(std::unexpected(*failure));
}

namespace {

// A loop run by one thread (created with the concurrency hint 1) needs no strand.
std::optional<asio::strand<asio::io_context::executor_type>> make_strand_if_shared(
    asio::io_context& io) {
  if (asio::use_service<asio::detail::scheduler>(io).concurrency_hint() == 1) return std::nullopt;
  return asio::make_strand(io.get_executor());
}

}  // namespace

// `strand_` is declared before `executor_`, so it is already set when the executor is chosen from
// it.
TransferEngine::TransferEngine(asio::io_context& io)
    : io_(io),
      strand_(make_strand_if_shared(io_)),
      executor_(strand_ ? asio::any_io_executor(*strand_)
                        : asio::any_io_executor(io_.get_executor())) {}

std::string TransferEngine::take_queued(Transfer& transfer) {
  std::string chunk = std::move(transfer.chunks.front());
  drop_queued(transfer, chunk.size());
  return chunk;
}

// The size is passed in because the queued string has been moved from and can no longer tell it.
void TransferEngine::drop_queued(Transfer& transfer, std::size_t bytes) {
  transfer.chunks.drop_front();
  transfer.buffered -= bytes;
  if (transfer.paused && transfer.buffered <= kResumeBelowBytes) {
    // Cleared before resume(), since a pause set during that call would otherwise be lost.
    transfer.paused = false;
    // May hand over more chunks at once, which may pause again.
    resume(transfer);
  }
}

// The outer nullopt means nothing is available yet; a result holding nullopt is the clean end.
std::optional<ChunkResult> TransferEngine::take(Transfer& transfer) {
  if (!transfer.chunks.empty()) return ChunkResult(take_queued(transfer));
  if (transfer.finished) {
    if (transfer.failure) return ChunkResult(std::unexpected(*transfer.failure));
    return ChunkResult(std::nullopt);
  }
  return std::nullopt;
}

asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  if (const auto* plain = executor.target<asio::io_context::executor_type>()) {
    return &plain->context();
  }
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return &strand->get_inner_executor().context();
  }
  // The inner executor is type-erased here, so it is unwrapped by recursion.
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return io_context_of(strand->get_inner_executor());
  }
  return nullptr;
}

struct IdleLimits::State {
  std::mutex mutex;
  // A multiset, so when two clients share a limit, dropping one keeps the other's entry.
  std::multiset<std::chrono::seconds> limits;
};

namespace {
IdleLimits::State& idle_state();
}

IdleLimits& IdleLimits::instance() {
  static IdleLimits* const limits = new IdleLimits;  // outlives every client
  return *limits;
}

void IdleLimits::add(std::optional<std::chrono::seconds> limit) {
  if (!limit) return;
  State& state = idle_state();
  std::lock_guard lock(state.mutex);
  state.limits.insert(*limit);
  publish();
}

void IdleLimits::remove(std::optional<std::chrono::seconds> limit) {
  if (!limit) return;
  State& state = idle_state();
  std::lock_guard lock(state.mutex);
  if (const auto found = state.limits.find(*limit); found != state.limits.end()) {
    state.limits.erase(found);
  }
  publish();
}

// Called with the state's mutex held, so values are published in the order of the changes. Limits
// of 30 and 90 publish 30; removing 30 publishes 90, and removing that publishes -1, which
// shortest() reads as none.
void IdleLimits::publish() {
  const State& state = idle_state();
  shortest_.store(state.limits.empty() ? -1 : state.limits.begin()->count(),
                  std::memory_order_relaxed);
}

namespace {
IdleLimits::State& idle_state() {
  static IdleLimits::State* const state = new IdleLimits::State;  // outlives every client
  return *state;
}
}  // namespace

TransferError setup_error(std::string debug) {
  return TransferError{
      "failed to set up the request", {}, std::move(debug), false, false, false, false};
}

}  // namespace vestigar::net
