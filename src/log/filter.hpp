#pragma once

// The process-wide record filter, built from directive text such as "info,vestigar::server=debug".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace vestigar::log {

class Filter {
 public:
  // Comma-separated directives: a level name (trace, debug, info, warn, error, off) for every
  // target, `target=level`, or a bare target that admits every level. Empty items are skipped.
  // Text with any unreadable directive yields the filter "info"; empty text admits nothing.
  static Filter parse(std::string_view text);

  // The directive with the longest matching target prefix decides; a bare level is the least
  // specific; a record that no directive matches is dropped.
  bool enabled(Level level, std::string_view target) const noexcept;

 private:
  // Levels at or above `min_level` pass; kOff lets nothing through.
  static constexpr std::uint8_t kOff = static_cast<std::uint8_t>(Level::Error) + 1;

  struct Directive {
    std::string target;  // empty: every target
    std::uint8_t min_level;
  };

  // Sorted by target length, longest first, so the first match is the most specific.
  std::vector<Directive> directives_;
};

}  // namespace vestigar::log
