/*
 * Pins down the exact text of a log line, since the expected strings are compared byte for byte. A
 * table runs whole records through format_line, with and without a thread number and colour.
 * Separate tests check that the level colours differ and that timestamps and dates roll over at
 * midnight UTC.
 */
#include "log/line_format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

namespace vestigar::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The extra 789ns must be cut off, not rounded: the expected lines show .123456, where rounding
// would give .123457.
const system_clock::time_point kTime =
    sys_days{2026y / January / 31} + 8h + 15min + 2s + 123456us + 789ns;

// A record without a thread number stands for a file line and must leave out the ThreadId part
// altogether; numbers below 10 are padded, so 7 becomes 07.
struct Case {
  std::string_view name;
  LineRecord record;
  Colour colour;
  std::string_view want;
};

TEST(LineFormatTest, LaysOutOneRecordPerLine) {
  const Case cases[] = {
      {"console, plain",
       {kTime, Level::Info, 1u, "vestigar", "Starting VESTIGAR v0.1.0"},
       Colour::Off,
       "2026-01-31T08:15:02.123456Z  INFO ThreadId(01) vestigar: Starting VESTIGAR v0.1.0\n"},
      {"file, plain",
       {kTime, Level::Info, std::nullopt, "vestigar", "Starting VESTIGAR v0.1.0"},
       Colour::Off,
       "2026-01-31T08:15:02.123456Z  INFO vestigar: Starting VESTIGAR v0.1.0\n"},
      {"console, colour",
       {kTime, Level::Warn, 7u, "vestigar::pipeline", "slow"},
       Colour::On,
       "2026-01-31T08:15:02.123456Z \x1b[33m WARN\x1b[0m ThreadId(07) vestigar::pipeline: slow\n"},
      {"file, colour",
       {kTime, Level::Error, std::nullopt, "vestigar::server", "x=1"},
       Colour::On,
       "2026-01-31T08:15:02.123456Z \x1b[31mERROR\x1b[0m vestigar::server: x=1\n"},
      {"three-digit thread",
       {kTime, Level::Trace, 123u, "t", "m"},
       Colour::Off,
       "2026-01-31T08:15:02.123456Z TRACE ThreadId(123) t: m\n"},
      {"debug",
       {kTime, Level::Debug, 10u, "vestigar::llm", "a: b"},
       Colour::Off,
       "2026-01-31T08:15:02.123456Z DEBUG ThreadId(10) vestigar::llm: a: b\n"},
      {"whole second",
       {sys_days{2027y / January / 1}, Level::Info, std::nullopt, "t", ""},
       Colour::Off,
       "2027-01-01T00:00:00.000000Z  INFO t: \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_line(c.record, c.colour), c.want);
  }
}

TEST(LineFormatTest, EveryLevelHasItsOwnColour) {
  const Level levels[] = {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error};
  std::set<std::string> seen;
  for (Level level : levels) {
    const std::string line = format_line({kTime, level, std::nullopt, "t", "m"}, Colour::On);
    const auto escape = line.find("\x1b[");
    ASSERT_NE(escape, std::string::npos);
    // Keeps the escape up to, but without, its closing 'm', for example ESC[33 for Warn. Two
    // levels sharing a colour would leave fewer than five entries in the set.
    seen.insert(line.substr(escape, line.find('m', escape) - escape));
    // The reset must come straight after the level, or the colour would run on into the target and
    // message.
    EXPECT_NE(line.find("\x1b[0m t: m\n"), std::string::npos) << line;
  }
  EXPECT_EQ(seen.size(), 5u);
}

TEST(LineFormatTest, TimestampAndDateAreUtc) {
  const auto late = sys_days{2026y / December / 31} + 23h + 59min + 59s + 999999us;
  EXPECT_EQ(format_timestamp(late), "2026-12-31T23:59:59.999999Z");
  EXPECT_EQ(format_utc_date(late), "2026-12-31");
  // One microsecond more carries through second, day and year at once.
  EXPECT_EQ(format_utc_date(late + 1us), "2027-01-01");
}

}  // namespace
}  // namespace vestigar::log
