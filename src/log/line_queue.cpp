/*
 * One mutex guards the lines and the closed flag; producers return at once, while the consumer
 * sleeps until there is a line or the queue closes.
 */
#include "log/line_queue.hpp"

namespace vestigar::log {

bool LineQueue::try_push(QueuedLine line) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || lines_.size() >= capacity_) return false;
    lines_.push_back(std::move(line));
  }
  ready_.notify_one();
  return true;
}

bool LineQueue::pop_all(std::vector<QueuedLine>& out) {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || !lines_.empty(); });
  // Empty after the wait means closed; lines queued before closing are still delivered first.
  if (lines_.empty()) return false;
  out.insert(out.end(), std::make_move_iterator(lines_.begin()),
             std::make_move_iterator(lines_.end()));
  lines_.clear();
  return true;
}

void LineQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

}  // namespace vestigar::log
