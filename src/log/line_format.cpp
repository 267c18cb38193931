/*
 * Renders records, timestamps and dates as text in UTC. The three public functions share one step
 * that splits a time point into calendar fields and microseconds, so a line's timestamp and the
 * separately formatted date agree for the same instant.
 */
#include "log/line_format.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <ctime>

namespace vestigar::log {
namespace {

struct LevelStyle {
  std::string_view text;
  std::string_view colour;
};

// Indexed by the numeric value of Level, so the order must follow that enum. Names are padded to
// five characters to keep the columns aligned.
constexpr std::array<LevelStyle, 5> kLevels{{
    {"TRACE", "\x1b[35m"},
    {"DEBUG", "\x1b[34m"},
    {" INFO", "\x1b[32m"},
    {" WARN", "\x1b[33m"},
    {"ERROR", "\x1b[31m"},
}};
constexpr std::string_view kReset = "\x1b[0m";

// fmt 9 drops sub-seconds of time points, so seconds and microseconds are split by hand.
std::pair<std::tm, long> split(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time);
  // Rounding down keeps the remainder non-negative before 1970 too: -0.5 s becomes second -1 plus
  // 500000 microseconds.
  const auto seconds = floor<std::chrono::seconds>(micros);
  const std::time_t whole = system_clock::to_time_t(seconds);
  return {fmt::gmtime(whole), static_cast<long>((micros - seconds).count())};
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  const auto [tm, micros] = split(time);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", tm, micros);
}

std::string format_utc_date(std::chrono::system_clock::time_point time) {
  return fmt::format("{:%Y-%m-%d}", split(time).first);
}

std::string format_line(const LineRecord& record, Colour colour) {
  const auto [tm, micros] = split(record.time);
  const LevelStyle& level = kLevels[static_cast<std::size_t>(record.level)];

  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out), "{:%Y-%m-%dT%H:%M:%S}.{:06}Z ", tm, micros);
  if (colour == Colour::On) {
    fmt::format_to(std::back_inserter(out), "{}{}{}", level.colour, level.text, kReset);
  } else {
    out.append(level.text);
  }
  // Two digits are a minimum width: 3 prints as 03, 120 stays 120.
  if (record.thread) fmt::format_to(std::back_inserter(out), " ThreadId({:02})", *record.thread);
  fmt::format_to(std::back_inserter(out), " {}: {}\n", record.target, record.message);
  return fmt::to_string(out);
}

}  // namespace vestigar::log
