/*
 * Drives a log file whose name is a prefix plus a date, with the times passed in by hand so that a
 * change of date needs no waiting. Each test works in its own temporary folder, writes lines
 * stamped with chosen times and reads the dated files back. Failures come from real obstacles: a
 * folder where a file should be, and a file where a folder should be.
 */
#include "log/daily_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "temp_dir.hpp"

namespace vestigar::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::TempDir;

// One minute before midnight UTC, so kFeb1, only 61 seconds later, already falls on a new date.
const system_clock::time_point kJan31 = sys_days{2026y / January / 31} + 23h + 59min;
const system_clock::time_point kFeb1 = sys_days{2026y / February / 1} + 1s;

TEST(DailyFileTest, CreatesMissingFoldersAndNamesTheFileByDate) {
  TempDir dir;
  auto file = DailyFile::open((dir.path() / "logs/deeper/proxy.log").string(), kJan31);
  ASSERT_TRUE(file.has_value()) << file.error();
  file->write("one\n", kJan31);
  // Read while the file is still open, so the line must have reached it without waiting for a
  // close.
  EXPECT_EQ(read_file(dir.path() / "logs/deeper/proxy.log.2026-01-31"), "one\n");
}

TEST(DailyFileTest, AppendsToTheFileOfTheDay) {
  TempDir dir;
  const auto prefix = (dir.path() / "proxy.log").string();
  // The temporary stream closes at the end of this statement, so its text is in the file before
  // open() runs.
  std::ofstream(prefix + ".2026-01-31") << "earlier\n";
  auto file = DailyFile::open(prefix, kJan31);
  ASSERT_TRUE(file.has_value()) << file.error();
  file->write("later\n", kJan31);
  EXPECT_EQ(read_file(prefix + ".2026-01-31"), "earlier\nlater\n");
}

TEST(DailyFileTest, SwitchesAtTheFirstLineOfANewDate) {
  TempDir dir;
  const auto prefix = (dir.path() / "proxy.log").string();
  auto file = DailyFile::open(prefix, kJan31);
  ASSERT_TRUE(file.has_value()) << file.error();
  file->write("a\n", kJan31);
  file->write("b\n", kFeb1);
  file->write("c\n", kFeb1 + 1h);
  EXPECT_EQ(read_file(prefix + ".2026-01-31"), "a\n");
  EXPECT_EQ(read_file(prefix + ".2026-02-01"), "b\nc\n");
  EXPECT_EQ(file->path(), prefix + ".2026-02-01");
}

TEST(DailyFileTest, KeepsTheOldFileWhenTheNewOneCannotBeOpened) {
  TempDir dir;
  const auto prefix = (dir.path() / "proxy.log").string();
  auto file = DailyFile::open(prefix, kJan31);
  ASSERT_TRUE(file.has_value()) << file.error();
  std::filesystem::create_directory(prefix + ".2026-02-01");  // a folder cannot be opened
  testing::internal::CaptureStderr();
  file->write("a\n", kFeb1);
  file->write("b\n", kFeb1 + 1s);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(prefix + ".2026-01-31"), "a\nb\n");
  // One message per date, not per line.
  EXPECT_EQ(err.find("Couldn't create writer for logs: "), 0u) << err;
  // Searching from 1 skips the message already found at 0, so a second one for kFeb1 + 1s would
  // show up here.
  EXPECT_EQ(err.find("Couldn't", 1), std::string::npos) << err;
}

TEST(DailyFileTest, NamesTheFailedStep) {
  TempDir dir;
  std::ofstream(dir.path() / "plain") << "not a folder";
  auto no_folder = DailyFile::open((dir.path() / "plain/logs/proxy.log").string(), kJan31);
  ASSERT_FALSE(no_folder.has_value());
  // With position 0, rfind only matches at the start; the reason after the prefix is left open.
  EXPECT_EQ(no_folder.error().rfind("failed to create log directory: ", 0), 0u)
      << no_folder.error();

  std::filesystem::create_directory(dir.path() / "proxy.log.2026-01-31");
  auto no_file = DailyFile::open((dir.path() / "proxy.log").string(), kJan31);
  ASSERT_FALSE(no_file.has_value());
  EXPECT_EQ(no_file.error(), "failed to create log file: Is a directory");
}

}  // namespace
}  // namespace vestigar::log
