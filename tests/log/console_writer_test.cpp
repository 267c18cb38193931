#include "log/console_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

namespace vestigar::log {
namespace {

using testing_support::read_file;
using testing_support::TempDir;

// The file a writer under test writes to, opened from its start.
int open_output(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// Lines "<thread> <sequence> <padding>\n": each thread's lines must arrive whole, all of them,
// and in the order that thread wrote them.
void expect_whole_lines_in_order(const std::string& text, int threads, int lines_per_thread) {
  std::map<int, int> next;
  std::istringstream in(text);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    int thread = -1;
    int sequence = -1;
    std::string padding;
    ASSERT_TRUE(fields >> thread >> sequence >> padding) << "broken line: " << line;
    ASSERT_EQ(padding, std::string(padding.size(), 'x')) << line;
    ASSERT_EQ(sequence, next[thread]) << "thread " << thread << " out of order";
    ++next[thread];
    ++count;
  }
  EXPECT_EQ(count, threads * lines_per_thread);
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "unterminated last line";
}

TEST(ConsoleWriterTest, LinesArriveWholeAndInOrder) {
  struct Case {
    const char* name;
    std::size_t max_pending_bytes;
    int threads;
    int lines_per_thread;
    std::size_t padding;
    bool stop_halfway;  // stop() while threads still write: the rest is written at once
  };
  const Case cases[] = {
      {"gathered by the background thread", ConsoleWriter::kMaxPendingBytes, 4, 500, 100, false},
      {"more waiting than allowed: writers write through", 1024, 4, 300, 400, false},
      {"stopped halfway", ConsoleWriter::kMaxPendingBytes, 3, 400, 50, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.path() / "console";
    const int fd = open_output(path);
    ASSERT_GE(fd, 0);
    {
      ConsoleWriter writer(fd, c.max_pending_bytes);
      std::vector<std::thread> threads;
      for (int t = 0; t < c.threads; ++t) {
        threads.emplace_back([&, t] {
          const std::string padding(c.padding, 'x');
          for (int i = 0; i < c.lines_per_thread; ++i) {
            writer.write(std::to_string(t) + " " + std::to_string(i) + " " + padding + "\n");
          }
        });
      }
      if (c.stop_halfway) writer.stop();
      for (auto& thread : threads) thread.join();
      if (!c.stop_halfway) {
        // Stopping writes out what waits, before the writer goes away.
        writer.stop();
      }
      expect_whole_lines_in_order(read_file(path), c.threads, c.lines_per_thread);
    }
    ::close(fd);
  }
}

// Lines reach the output while the writer runs, without stop(): the first after a quiet spell
// (the background thread sleeps until woken), and lines that come a little apart (it looks for
// them on its own, unwoken). A lost wake-up would keep a line back until the deadline.
TEST(ConsoleWriterTest, LinesAreWrittenWhileTheWriterRuns) {
  TempDir dir;
  const auto path = dir.path() / "console";
  const int fd = open_output(path);
  ASSERT_GE(fd, 0);
  ConsoleWriter writer(fd);
  std::string expected;
  const auto written_by_deadline = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read_file(path) != expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return read_file(path) == expected;
  };
  int sequence = 0;
  const auto write_line = [&] {
    const std::string line = "0 " + std::to_string(sequence++) + " xx\n";
    expected += line;
    writer.write(line);
  };
  for (const auto gap : {std::chrono::microseconds(0), ConsoleWriter::kGatherTime / 3,
                         ConsoleWriter::kGatherTime, ConsoleWriter::kGatherTime * 3}) {
    SCOPED_TRACE(gap.count());
    // After a quiet spell: the thread waits to be woken.
    std::this_thread::sleep_for(ConsoleWriter::kGatherTime * 5);
    write_line();
    ASSERT_TRUE(written_by_deadline());
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(gap);
      write_line();
    }
    ASSERT_TRUE(written_by_deadline());
  }
  writer.stop();
  ::close(fd);
  expect_whole_lines_in_order(read_file(path), 1, sequence);
}

TEST(ConsoleWriterTest, DestroyingTheWriterWritesOutWhatWaits) {
  TempDir dir;
  const auto path = dir.path() / "console";
  const int fd = open_output(path);
  ASSERT_GE(fd, 0);
  {
    ConsoleWriter writer(fd);
    for (int i = 0; i < 100; ++i) writer.write("0 " + std::to_string(i) + " xx\n");
  }
  ::close(fd);
  expect_whole_lines_in_order(read_file(path), 1, 100);
}

}  // namespace
}  // namespace vestigar::log
