#include "net/completion_batch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <string>

namespace vestigar::net {
namespace {

namespace asio = boost::asio;

CompletionBatch::Work note(std::string& log, char mark) {
  return [&log, mark] { log += mark; };
}

// Added work runs at `run`, in order, and only for the loop the batch was opened for; what the
// added work hands out in turn, and what comes with no batch open, is the caller's to post.
TEST(CompletionBatch, RunsWhatItTookInOrderAndOnlyForItsLoop) {
  asio::io_context loop(1);
  asio::io_context other(1);
  std::string log;
  CompletionBatch::Work outside = note(log, 'x');
  EXPECT_FALSE(CompletionBatch::add(loop, outside));
  EXPECT_TRUE(outside) << "refused work stays with the caller";
  {
    CompletionBatch batch(loop);
    CompletionBatch::Work first = note(log, 'a');
    CompletionBatch::Work foreign = note(log, 'f');
    bool handed_out_taken = true;
    CompletionBatch::Work second = [&log, &loop, &handed_out_taken] {
      log += 'b';
      CompletionBatch::Work later = [] {};
      handed_out_taken = CompletionBatch::add(loop, later);
    };
    ASSERT_TRUE(CompletionBatch::add(loop, first));
    EXPECT_FALSE(CompletionBatch::add(other, foreign));
    ASSERT_TRUE(CompletionBatch::add(loop, second));
    {
      CompletionBatch inner(loop);  // nested: the outer batch runs what comes
      CompletionBatch::Work third = note(log, 'c');
      ASSERT_TRUE(CompletionBatch::add(loop, third));
      inner.run();
    }
    EXPECT_EQ(log, "") << "nothing runs before the outer batch does";
    batch.run();
    EXPECT_EQ(log, "abc");
    EXPECT_FALSE(handed_out_taken);
  }
  EXPECT_EQ(loop.poll(), 0u) << "a batch that ran posts nothing";
}

// A batch left without running (its handler threw) posts what it took; a throwing work item
// leaves run with its exception and the items after it still run, from the loop's queue.
TEST(CompletionBatch, WhatDidNotRunGoesThroughTheLoop) {
  asio::io_context loop(1);
  std::string log;
  {
    CompletionBatch batch(loop);
    CompletionBatch::Work first = note(log, 'a');
    ASSERT_TRUE(CompletionBatch::add(loop, first));
  }
  EXPECT_EQ(log, "");
  EXPECT_EQ(loop.poll(), 1u);
  EXPECT_EQ(log, "a");

  log.clear();
  loop.restart();
  {
    CompletionBatch batch(loop);
    CompletionBatch::Work first = note(log, 'a');
    CompletionBatch::Work failing = [&log] {
      log += '!';
      throw std::runtime_error("handler failed");
    };
    CompletionBatch::Work last = note(log, 'z');
    ASSERT_TRUE(CompletionBatch::add(loop, first));
    ASSERT_TRUE(CompletionBatch::add(loop, failing));
    ASSERT_TRUE(CompletionBatch::add(loop, last));
    EXPECT_THROW(batch.run(), std::runtime_error);
    EXPECT_EQ(log, "a!");
  }
  EXPECT_EQ(loop.poll(), 1u);
  EXPECT_EQ(log, "a!z");
  // The thread has no batch open any more.
  CompletionBatch::Work after = note(log, 'y');
  EXPECT_FALSE(CompletionBatch::add(loop, after));
}

}  // namespace
}  // namespace vestigar::net
