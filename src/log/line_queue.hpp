#pragma once

// A bounded queue of log lines between emitting threads and the file writer thread. A push into
// a full queue drops the new line instead of waiting.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace vestigar::log {

struct QueuedLine {
  std::chrono::system_clock::time_point time;
  std::string text;
};

class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity) : capacity_(capacity) {}

  // False when the line was dropped: the queue is full or closed.
  bool try_push(QueuedLine line);

  // Waits for lines and moves all of them into `out`; false once closed and empty.
  bool pop_all(std::vector<QueuedLine>& out);

  // Refuses new lines; lines already queued can still be taken.
  void close();

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<QueuedLine> lines_;
  bool closed_ = false;
};

}  // namespace vestigar::log
