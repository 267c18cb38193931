/*
 * Runs the logger end to end, against a real console descriptor and real dated files. A record
 * goes through the filter's level check, is laid out as a line, and is written to the console and,
 * if a file writer was given, to the file. The logger is destroyed before the outputs are read, so
 * waiting lines have been written out by then. Thread numbers are tested here too, as console
 * lines carry them.
 */
#include "log/standard_logger.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "log/line_format.hpp"
#include "log/thread_number.hpp"
#include "temp_dir.hpp"

namespace vestigar::log {
namespace {

using testing_support::read_file;
using testing_support::TempDir;

int open_output(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // start always sits just past the last newline, so at the end it equals the text's size unless
  // some text lacks its newline.
  for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(start, text.size()) << "unterminated last line";
  return lines;
}

TEST(StandardLoggerTest, ConsoleLineHasTheThreadNumberAndTheFileLineDoesNot) {
  TempDir dir;
  const int console = open_output(dir.path() / "console");
  ASSERT_GE(console, 0);
  const auto prefix = (dir.path() / "logs/proxy.log").string();
  const auto now = std::chrono::system_clock::now();
  {
    auto file = DailyFile::open(prefix, now);
    ASSERT_TRUE(file.has_value()) << file.error();
    auto writer = FileWriter::start(std::move(*file));
    ASSERT_TRUE(writer.has_value()) << writer.error();
    // The logger takes over the file writer, so the end of this block also finishes the file; the
    // console descriptor stays the test's to close.
    StandardLogger logger(Filter::parse("info"), Colour::Off, console, std::move(*writer));
    ASSERT_TRUE(logger.enabled(Level::Info, "vestigar"));
    ASSERT_FALSE(logger.enabled(Level::Debug, "vestigar"));
    logger.write(Level::Warn, "vestigar::server", "Listening (port=8080)");
  }
  ::close(console);

  const std::string console_text = read_file(dir.path() / "console");
  std::smatch console_match;
  ASSERT_TRUE(std::regex_match(console_text, console_match,
                               std::regex(R"((\S+Z)  WARN ThreadId\((\d\d+)\) )"
                                          R"(vestigar::server: Listening \(port=8080\)\n)")))
      << console_text;
  // stoul ignores the padding, so "07" compares equal to thread number 7.
  EXPECT_EQ(std::stoul(console_match[2]), thread_number());

  // The file of the record's own date: its timestamp names the date.
  const std::string date = console_match[1].str().substr(0, 10);
  EXPECT_EQ(read_file(prefix + "." + date),
            console_match[1].str() + "  WARN vestigar::server: Listening (port=8080)\n");
}

TEST(StandardLoggerTest, ConcurrentRecordsStayWholeLines) {
  TempDir dir;
  const int console = open_output(dir.path() / "console");
  ASSERT_GE(console, 0);
  constexpr int kThreads = 4;
  constexpr int kRecords = 300;
  {
    // A null file writer leaves the console as the only output.
    StandardLogger logger(Filter::parse("trace"), Colour::On, console, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        // Letter and length both identify the thread: t = 2 writes 202 times 'c'.
        const std::string message(200 + t, static_cast<char>('a' + t));
        for (int i = 0; i < kRecords; ++i) logger.write(Level::Info, "t", message);
      });
    }
    for (auto& thread : threads) thread.join();
  }
  ::close(console);

  const auto lines = lines_of(read_file(dir.path() / "console"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
  // The back-reference \2* accepts only repeats of the first letter, so a line mixing two threads'
  // messages fails to match.
  const std::regex layout(R"(\S+Z \x1b\[32m INFO\x1b\[0m ThreadId\((\d+)\) t: ([a-z])\2*)");
  std::set<std::string> thread_ids;
  for (const auto& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, layout)) << line;
    const std::size_t writer = static_cast<std::size_t>(match[2].str()[0] - 'a');
    // The first ": " ends the target, as the colons in the timestamp have no space after them.
    // What follows must have the full length for its letter, which catches cut-off lines.
    EXPECT_EQ(line.size() - line.find(": ") - 2, 200 + writer);
    thread_ids.insert(match[1]);
  }
  EXPECT_EQ(thread_ids.size(), static_cast<std::size_t>(kThreads));
}

TEST(ThreadNumberTest, StableWithinAThreadAndDistinctAcrossThreads) {
  const unsigned mine = thread_number();
  EXPECT_EQ(thread_number(), mine);
  unsigned other = 0;
  // Joining at once makes it sound to read other afterwards.
  std::thread([&] { other = thread_number(); }).join();
  EXPECT_NE(other, mine);
  EXPECT_GT(other, 0u);
}

}  // namespace
}  // namespace vestigar::log
