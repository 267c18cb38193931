#pragma once

#include <mutex>
#include <string_view>

namespace vestigar::log {

// Writes whole lines to a file descriptor (the standard output stream in the process), one
// record at a time, unbuffered so that every line is visible at once.
class ConsoleWriter {
 public:
  explicit ConsoleWriter(int fd) noexcept : fd_(fd) {}

  // A failed write loses the line and nothing else.
  void write(std::string_view line) noexcept;

 private:
  int fd_;
  std::mutex mutex_;
};

}  // namespace vestigar::log
