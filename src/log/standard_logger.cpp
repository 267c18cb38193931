/*
 * Asks the filter about records and formats accepted ones for the console and, if present, the
 * file writer.
 */
#include "log/standard_logger.hpp"

#include <chrono>

#include "log/line_format.hpp"
#include "log/thread_number.hpp"

namespace vestigar::log {

bool StandardLogger::enabled(Level level, std::string_view target) const noexcept {
  return filter_.enabled(level, target);
}

void StandardLogger::write(Level level, std::string_view target,
                           std::string_view message) noexcept {
  // An exception leaving this noexcept function would terminate the process.
  try {
    LineRecord record{std::chrono::system_clock::now(), level, thread_number(), target, message};
    console_.write(format_line(record, colour_));
    if (file_) {
      // The time is kept, so both outputs show the same timestamp.
      record.thread.reset();
      file_->submit(record.time, format_line(record, colour_));
    }
  } catch (...) {
    // Out of memory while formatting: the record is lost.
  }
}

}  // namespace vestigar::log
