#pragma once

// The log file of one UTC day: `<prefix>.YYYY-MM-DD`, appended to, switched at the first line
// of a new day.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace vestigar::log {

class DailyFile {
 public:
  using Clock = std::chrono::system_clock;

  // Opens the file for the date of `now`; when that fails, creates the missing folders and tries
  // once more. The error names the failed step and the system's reason.
  static std::expected<DailyFile, std::string> open(std::string prefix, Clock::time_point now);

  DailyFile(DailyFile&& other) noexcept;
  DailyFile& operator=(DailyFile&& other) noexcept;
  DailyFile(const DailyFile&) = delete;
  DailyFile& operator=(const DailyFile&) = delete;
  ~DailyFile();

  // Writes `bytes` to the file of `time`'s date. When the file of a new date cannot be opened,
  // the reason goes to the standard error stream and the current file stays in use.
  void write(std::string_view bytes, Clock::time_point time) noexcept;

  const std::string& path() const noexcept { return path_; }

 private:
  DailyFile(std::string prefix, std::string path, int fd, std::chrono::sys_days day)
      : prefix_(std::move(prefix)), path_(std::move(path)), fd_(fd), day_(day) {}

  std::string prefix_;
  std::string path_;
  int fd_;
  std::chrono::sys_days day_;  // the date of the last switch attempt
};

}  // namespace vestigar::log
