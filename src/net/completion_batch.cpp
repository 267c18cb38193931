/*
 * Runs the completions gathered during one event in order on the current thread, and posts to the
 * loop those left unrun. A thread-local pointer marks the one batch that accepts work.
 */
#include "net/completion_batch.hpp"

#include <boost/asio/post.hpp>
#include <exception>
#include <utility>

namespace vestigar::net {

namespace asio = boost::asio;

namespace {
thread_local CompletionBatch* t_open = nullptr;
}  // namespace

CompletionBatch::CompletionBatch(asio::io_context& context) noexcept {
  // A nested batch keeps context_ null, so its run and destructor do nothing.
  if (t_open != nullptr) return;
  context_ = &context;
  t_open = this;
}

CompletionBatch::~CompletionBatch() {
  if (context_ == nullptr) return;
  if (t_open == this) t_open = nullptr;
  post_from(0);
}

void CompletionBatch::run() {
  if (context_ == nullptr || t_open != this) return;
  // Closed first: add then refuses work from these completions, so items_ cannot grow mid-loop.
  t_open = nullptr;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    Work work = std::move(items_[i]);
    // If the second of three throws, i is 1 and post_from(2) queues the third.
    try {
      work();
    } catch (...) {
      // As from the queue: the exception leaves the loop's run; what is left still runs.
      post_from(i + 1);
      items_.clear();
      throw;
    }
  }
  items_.clear();
}

CompletionBatch* CompletionBatch::open_for(const asio::io_context& context) noexcept {
  return t_open != nullptr && t_open->context_ == &context ? t_open : nullptr;
}

void CompletionBatch::post_from(std::size_t first) noexcept {
  for (std::size_t i = first; i < items_.size(); ++i) {
    if (items_[i]) asio::post(*context_, std::move(items_[i]));
  }
  items_.clear();
}

}  // namespace vestigar::net
