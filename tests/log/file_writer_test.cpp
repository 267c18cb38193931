/*
 * Checks that lines submitted to a queued writer end up in the dated files, complete and in order.
 * Each test opens a DailyFile, moves it into a FileWriter and submits lines with explicit times.
 * The files are read only after stop() or the writer's destruction, because submitted lines may
 * still be waiting before that.
 */
#include "log/file_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "temp_dir.hpp"

namespace vestigar::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::TempDir;

// Midday, so adding 24h or 25h lands on the next date, 2026-03-04.
const system_clock::time_point kDay = sys_days{2026y / March / 3} + 12h;

std::string numbered_lines(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

TEST(FileWriterTest, WritesEveryQueuedLineInOrderBeforeDestruction) {
  TempDir dir;
  const auto prefix = (dir.path() / "app.log").string();
  {
    auto file = DailyFile::open(prefix, kDay);
    ASSERT_TRUE(file.has_value()) << file.error();
    auto writer = FileWriter::start(std::move(*file));
    ASSERT_TRUE(writer.has_value()) << writer.error();
    for (int i = 0; i < 1000; ++i) (*writer)->submit(kDay, "line " + std::to_string(i) + "\n");
  }
  EXPECT_EQ(read_file(prefix + ".2026-03-03"), numbered_lines(0, 1000));
}

TEST(FileWriterTest, StopDrainsAndLaterLinesAreDropped) {
  TempDir dir;
  const auto prefix = (dir.path() / "app.log").string();
  auto file = DailyFile::open(prefix, kDay);
  ASSERT_TRUE(file.has_value()) << file.error();
  auto writer = FileWriter::start(std::move(*file));
  ASSERT_TRUE(writer.has_value()) << writer.error();
  for (int i = 0; i < 50; ++i) (*writer)->submit(kDay, "line " + std::to_string(i) + "\n");
  (*writer)->stop(1s);
  (*writer)->submit(kDay, "after stop\n");
  EXPECT_EQ(read_file(prefix + ".2026-03-03"), numbered_lines(0, 50));
}

TEST(FileWriterTest, SplitsOneBatchAcrossDates) {
  TempDir dir;
  const auto prefix = (dir.path() / "app.log").string();
  {
    auto file = DailyFile::open(prefix, kDay);
    ASSERT_TRUE(file.has_value()) << file.error();
    auto writer = FileWriter::start(std::move(*file));
    ASSERT_TRUE(writer.has_value()) << writer.error();
    (*writer)->submit(kDay, "day one\n");
    (*writer)->submit(kDay + 24h, "day two\n");
    (*writer)->submit(kDay + 25h, "day two again\n");
  }
  // The date comes from the time given with each line, so lines submitted back to back still part
  // here.
  EXPECT_EQ(read_file(prefix + ".2026-03-03"), "day one\n");
  EXPECT_EQ(read_file(prefix + ".2026-03-04"), "day two\nday two again\n");
}

}  // namespace
}  // namespace vestigar::log
