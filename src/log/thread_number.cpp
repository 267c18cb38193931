/*
 * Draws from a shared atomic counter once per thread; later calls return the thread's stored
 * number.
 */
#include "log/thread_number.hpp"

#include <atomic>

namespace vestigar::log {

unsigned thread_number() noexcept {
  static std::atomic<unsigned> next{1};
  thread_local const unsigned number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

}  // namespace vestigar::log
