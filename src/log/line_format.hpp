#pragma once

// The text of one log line: timestamp, level, optional thread number, target, message.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "log/colour.hpp"
#include "log/log.hpp"

namespace vestigar::log {

struct LineRecord {
  std::chrono::system_clock::time_point time;
  Level level;
  std::optional<unsigned> thread;  // shown as ThreadId(NN) when present
  std::string_view target;
  std::string_view message;
};

// "2026-01-31T08:15:02.123456Z  INFO ThreadId(01) vestigar: message\n"; with colour on, only the
// level carries escape sequences.
std::string format_line(const LineRecord& record, Colour colour);

// RFC 3339 UTC with microseconds and the suffix "Z".
std::string format_timestamp(std::chrono::system_clock::time_point time);

// The UTC date as YYYY-MM-DD.
std::string format_utc_date(std::chrono::system_clock::time_point time);

}  // namespace vestigar::log
