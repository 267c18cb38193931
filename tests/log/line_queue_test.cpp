/*
 * Exercises a bounded queue of lines from both ends: refusal when full or closed, and pop_all
 * handing over what waits.
 */
#include "log/line_queue.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vestigar::log {
namespace {

std::vector<std::string> texts(const std::vector<QueuedLine>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line.text);
  return out;
}

TEST(LineQueueTest, DropsTheNewLineWhenFull) {
  LineQueue queue(2);
  EXPECT_TRUE(queue.try_push({{}, "a"}));
  EXPECT_TRUE(queue.try_push({{}, "b"}));
  // Capacity is 2, so "c" is refused and the older lines stay; emptying the queue then makes room
  // for "d".
  EXPECT_FALSE(queue.try_push({{}, "c"}));
  std::vector<QueuedLine> out;
  ASSERT_TRUE(queue.pop_all(out));
  EXPECT_EQ(texts(out), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(queue.try_push({{}, "d"}));
}

TEST(LineQueueTest, HandsOutQueuedLinesAfterCloseThenReportsTheEnd) {
  LineQueue queue(8);
  ASSERT_TRUE(queue.try_push({{}, "a"}));
  queue.close();
  EXPECT_FALSE(queue.try_push({{}, "late"}));
  std::vector<QueuedLine> out;
  ASSERT_TRUE(queue.pop_all(out));
  EXPECT_EQ(texts(out), std::vector<std::string>{"a"});
  EXPECT_FALSE(queue.pop_all(out));
}

TEST(LineQueueTest, CloseWakesAWaitingReader) {
  LineQueue queue(8);
  bool got_lines = true;
  std::thread reader([&] {
    std::vector<QueuedLine> out;
    got_lines = queue.pop_all(out);
  });
  // Whether close() comes before or after the reader starts to wait, pop_all must return false; a
  // missed wake-up would hang the join.
  queue.close();
  reader.join();
  EXPECT_FALSE(got_lines);
}

}  // namespace
}  // namespace vestigar::log
