#pragma once

// The logger the process installs: one filter, console lines with the thread number, and
// optionally the same lines without it in the daily file.

#include <memory>

#include "log/colour.hpp"
#include "log/console_writer.hpp"
#include "log/file_writer.hpp"
#include "log/filter.hpp"
#include "log/log.hpp"

namespace vestigar::log {

class StandardLogger final : public Logger {
 public:
  // `file` may be null: console output only.
  StandardLogger(Filter filter, Colour colour, int console_fd, std::unique_ptr<FileWriter> file)
      : filter_(std::move(filter)), colour_(colour), console_(console_fd), file_(std::move(file)) {}

  bool enabled(Level level, std::string_view target) const noexcept override;
  void write(Level level, std::string_view target, std::string_view message) noexcept override;

  FileWriter* file_writer() const noexcept { return file_.get(); }
  ConsoleWriter& console_writer() noexcept { return console_; }

 private:
  Filter filter_;
  Colour colour_;
  ConsoleWriter console_;
  std::unique_ptr<FileWriter> file_;
};

}  // namespace vestigar::log
