#pragma once

// A first-in first-out queue of body chunks that stops allocating once it has grown to its
// working size (a std::deque allocates and frees a block every few chunks as it moves along).

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vestigar::net {

class ChunkQueue {
 public:
  bool empty() const noexcept { return first_ == chunks_.size(); }
  std::size_t size() const noexcept { return chunks_.size() - first_; }
  std::string& front() noexcept { return chunks_[first_]; }

  void push_back(std::string&& chunk) { chunks_.push_back(std::move(chunk)); }

  // Removes the front chunk and returns it (its buffer can be reused).
  std::string pop_front() {
    std::string chunk = std::move(chunks_[first_]);
    drop_front();
    return chunk;
  }

  // Removes the front chunk, whose bytes the caller has taken (moved away) already.
  void drop_front() {
    ++first_;
    if (first_ == chunks_.size()) {
      chunks_.clear();
      first_ = 0;
    } else if (first_ >= kCompactAfter && first_ * 2 >= chunks_.size()) {
      // A consumer that never quite catches up: drop the emptied front now and then.
      chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(first_));
      first_ = 0;
    }
  }

  void clear() noexcept {
    chunks_.clear();
    first_ = 0;
  }

 private:
  static constexpr std::size_t kCompactAfter = 32;
  std::vector<std::string> chunks_;  // chunks_[first_..] are queued; the rest were taken
  std::size_t first_ = 0;
};

}  // namespace vestigar::net
