#pragma once

// Completions an engine of the outbound client hands out while it handles one event of its
// socket (the head, a chunk, the end) run once it has finished with that event, on the spot,
// instead of each going round the loop's queue: on a loop run by one thread every round through
// the queue polls the kernel once more before the waiting coroutine resumes.

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace vestigar::net {

class CompletionBatch {
 public:
  using Work = std::move_only_function<void()>;

  // Opens this thread's batch for the loop `context`, unless one is open already (the outer one
  // then runs what is added). Open it only on a loop run by this one thread.
  explicit CompletionBatch(boost::asio::io_context& context) noexcept;
  // What was added and not run (an exception went through the handler) goes through the queue.
  ~CompletionBatch();
  CompletionBatch(const CompletionBatch&) = delete;
  CompletionBatch& operator=(const CompletionBatch&) = delete;

  // Closes the batch and runs what was added, in order. What those hand out in turn goes through
  // the queue.
  void run();

  // Takes `work` for the batch open on this thread when it belongs to `context`, the loop of the
  // waiting coroutine's own (plain) executor. False: no such batch, `work` is left to the caller
  // to post as it is (type-erased only when taken).
  template <typename Function>
  static bool add(const boost::asio::io_context& context, Function& work) {
    CompletionBatch* const open = open_for(context);
    if (open == nullptr) return false;
    open->items_.emplace_back(std::move(work));
    return true;
  }

 private:
  // The batch open on this thread for `context`, or null.
  static CompletionBatch* open_for(const boost::asio::io_context& context) noexcept;
  void post_from(std::size_t first) noexcept;

  boost::asio::io_context* context_ = nullptr;  // null: not the open batch
  std::vector<Work> items_;
};

}  // namespace vestigar::net
