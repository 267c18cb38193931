#include "net/chunk_queue.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vestigar::net {
namespace {

// A consumer that never empties the queue makes it drop its taken front now and then; order and
// contents must survive that.
TEST(ChunkQueue, KeepsOrderWhileTheConsumerLagsBehind) {
  ChunkQueue queue;
  int pushed = 0;
  int popped = 0;
  for (int round = 0; round < 200; ++round) {
    queue.push_back(std::to_string(pushed++));
    queue.push_back(std::to_string(pushed++));
    ASSERT_EQ(queue.front(), std::to_string(popped));
    ASSERT_EQ(queue.pop_front(), std::to_string(popped++));
    ASSERT_EQ(queue.size(), static_cast<std::size_t>(pushed - popped));
  }
  while (!queue.empty()) ASSERT_EQ(queue.pop_front(), std::to_string(popped++));
  EXPECT_EQ(popped, pushed);
  queue.push_back("again");
  EXPECT_EQ(queue.pop_front(), "again");
  EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace vestigar::net
