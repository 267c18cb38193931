#pragma once

// What the outbound client's engines share: the state of one transfer as its consumer sees it
// (head, queued chunks, waiters, back-pressure), and the engine interface the consumer calls.
// Internal to the client; the public face is net/http_client.hpp.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/chunk_queue.hpp"
#include "net/http_client.hpp"
#include "net/transfer_error.hpp"

namespace vestigar::net {

using HeadResult = std::expected<ResponseHead, TransferError>;
using ChunkResult = std::expected<std::optional<std::string>, TransferError>;
template <typename T>
using Completion = std::move_only_function<void(T)>;

// A pause is lifted once the consumer has drained the buffer to this level.
inline constexpr std::size_t kResumeBelowBytes = kBodyBufferLimit / 2;

class TransferEngine;

// State of one transfer. Touched only on its engine's executor (the consumer dispatches there),
// apart from `peak_buffered`.
struct Transfer {
  Transfer(TransferEngine& owner, const ClientSettings& client_settings, OutboundRequest outbound)
      : engine(owner), settings(client_settings), request(std::move(outbound)) {}
  virtual ~Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  TransferEngine& engine;
  const ClientSettings settings;
  const OutboundRequest request;

  bool head_complete = false;  // the final (non-1xx) head was received
  ResponseHead head;

  Completion<HeadResult> head_waiter;
  Completion<ChunkResult> chunk_waiter;
  ChunkQueue chunks;  // waiting for the consumer
  std::size_t buffered = 0;
  std::atomic<std::size_t> peak_buffered = 0;
  bool paused = false;    // the engine stopped taking body bytes until the consumer drains
  bool finished = false;  // no more chunks will come
  std::optional<TransferError> failure;

  // The head has arrived: whoever waits for it gets a copy.
  void deliver_head();
  // A body chunk: to the waiting consumer, or queued.
  void deliver_chunk(std::string&& chunk);
  // Ends the transfer with `error`: whoever waits for the head or the next chunk learns it.
  void fail(TransferError error);
  // The body ended cleanly.
  void finish_clean();
  // Ends the transfer on behalf of its consumer; the waiters learn it was cancelled.
  void abandon();
};

// An engine of one event loop. All of it runs on `executor()`.
class TransferEngine {
 public:
  virtual ~TransferEngine() = default;
  TransferEngine(const TransferEngine&) = delete;
  TransferEngine& operator=(const TransferEngine&) = delete;

  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }
  // True on the thread (and strand) that runs the engine.
  bool running_here() const noexcept {
    return strand_ ? strand_->running_in_this_thread()
                   : io_.get_executor().running_in_this_thread();
  }
  // True once the loop is being destroyed: consumers that go away then must not call in.
  bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }

  virtual std::shared_ptr<Transfer> make_transfer(const ClientSettings& settings,
                                                  OutboundRequest request) = 0;
  // Starts the transfer; its head waiter is set.
  virtual void start(const std::shared_ptr<Transfer>& transfer) = 0;
  // Cuts the transfer mid-way: its connection is closed, not pooled.
  virtual void cancel(Transfer& transfer) = 0;

  // The next chunk or the terminal result, if one is available; lifts a pause once the consumer
  // has drained the buffer far enough.
  std::optional<ChunkResult> take(Transfer& transfer);
  // The first queued chunk (there must be one), with take's bookkeeping.
  std::string take_queued(Transfer& transfer);
  // Drops the first queued chunk, of `bytes` bytes, after its bytes were moved away; take's
  // bookkeeping.
  void drop_queued(Transfer& transfer, std::size_t bytes);

 protected:
  explicit TransferEngine(boost::asio::io_context& io);
  // The consumer drained a paused transfer: take body bytes again.
  virtual void resume(Transfer& transfer) = 0;

  boost::asio::io_context& io_;
  std::optional<boost::asio::strand<boost::asio::io_context::executor_type>> strand_;
  boost::asio::any_io_executor executor_;
  std::atomic<bool> stopped_ = false;
};

// The loop behind an executor: an io_context's own, or a strand of one. Null for others.
boost::asio::io_context* io_context_of(const boost::asio::any_io_executor& executor);

// The idle limits of the live clients; every loop's pool uses the shortest. Changed only when a
// client is made or dropped; the loops read the shortest without a lock.
class IdleLimits {
 public:
  struct State;
  static IdleLimits& instance();
  void add(std::optional<std::chrono::seconds> limit);
  void remove(std::optional<std::chrono::seconds> limit);
  std::optional<std::chrono::seconds> shortest() const noexcept {
    const long long seconds = shortest_.load(std::memory_order_relaxed);
    if (seconds < 0) return std::nullopt;
    return std::chrono::seconds(seconds);
  }

 private:
  IdleLimits() = default;
  void publish();
  std::atomic<long long> shortest_{-1};
};

TransferError setup_error(std::string debug);

}  // namespace vestigar::net
