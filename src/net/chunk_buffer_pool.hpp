#pragma once

// Buffers of consumed body chunks, kept for the chunks that arrive next: the client fills them
// with what the upstream sends, the server gives them back once written, so after a warm-up a
// relayed stream allocates nothing per chunk. One pool per thread (each event loop has its own
// thread), bounded in count and bytes.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vestigar::net {

class ChunkBufferPool {
 public:
  // The calling thread's pool: enough for the bursts of a few dozen streams.
  static ChunkBufferPool& of_this_thread() {
    thread_local ChunkBufferPool pool(512, 16 * 1024, 512 * 1024);
    return pool;
  }

  // At most `max_buffers` buffers of at most `max_buffer_bytes` each, `max_bytes` in all.
  ChunkBufferPool(std::size_t max_buffers, std::size_t max_buffer_bytes, std::size_t max_bytes)
      : max_buffers_(max_buffers), max_buffer_bytes_(max_buffer_bytes), max_bytes_(max_bytes) {}

  // `length` bytes at `bytes`, in a kept buffer when there is one.
  std::string fill(const char* bytes, std::size_t length) {
    if (buffers_.empty()) return std::string(bytes, length);
    std::string chunk = std::move(buffers_.back());
    buffers_.pop_back();
    bytes_ -= chunk.capacity();
    // The buffer is empty: a plain copy, without assign's care for overlapping bytes.
    chunk.append(bytes, length);
    return chunk;
  }

  // Keeps `spent` (any string) for a later chunk while the pool has room; frees it otherwise.
  void give_back(std::string&& spent) noexcept {
    const std::size_t capacity = spent.capacity();
    // A whole answer's body is no chunk buffer: kept, it would hold its size for small chunks.
    if (buffers_.size() >= max_buffers_ || capacity > max_buffer_bytes_ ||
        capacity > max_bytes_ - bytes_) {
      return;
    }
    if (buffers_.capacity() == 0) {
      try {
        buffers_.reserve(max_buffers_);  // the list itself never grows again
      } catch (...) {
        return;
      }
    }
    spent.clear();
    bytes_ += capacity;
    buffers_.push_back(std::move(spent));
  }

  std::size_t size() const noexcept { return buffers_.size(); }

  void clear() noexcept {
    buffers_.clear();
    bytes_ = 0;
  }

 private:
  std::size_t max_buffers_;
  std::size_t max_buffer_bytes_;
  std::size_t max_bytes_;
  std::vector<std::string> buffers_;
  std::size_t bytes_ = 0;  // their capacity
};

}  // namespace vestigar::net
