/*
 * Turns directive text into a list of target prefixes with minimum levels and decides from it
 * whether a record passes. Parsing orders the list from longest to shortest prefix, which lets the
 * check stop at its first match. After parsing the list is only read.
 */
#include "log/filter.hpp"

#include <algorithm>
#include <optional>

namespace vestigar::log {
namespace {

// The result is a view into the argument's characters; text made up of blanks alone gives an empty
// view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // Folds ASCII letters only, so the result does not depend on the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The lowest level a level name admits; kOff for "off".
std::optional<std::uint8_t> parse_level(std::string_view name, std::uint8_t off) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error},
  };
  for (const auto& [text, level] : kNames) {
    if (equals_ignoring_case(name, text)) return static_cast<std::uint8_t>(level);
  }
  if (equals_ignoring_case(name, "off")) return off;
  return std::nullopt;
}

}  // namespace

Filter Filter::parse(std::string_view text) {
  Filter filter;
  bool readable = true;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = trim(text.substr(start, comma - start));
    // For "info," this gives 5, the text's size: one more round sees an empty item, then start is
    // 6 and the loop ends.
    start = comma + 1;
    if (item.empty()) continue;

    Directive directive;
    const auto equals = item.find('=');
    if (equals == std::string_view::npos) {
      // A word that is no level name is taken as a target, so a misspelt level such as "inof" is
      // not an error but a prefix.
      if (auto level = parse_level(item, kOff)) {
        directive = {"", *level};
      } else {
        directive = {std::string(item), static_cast<std::uint8_t>(Level::Trace)};
      }
    } else {
      const std::string_view target = trim(item.substr(0, equals));
      const std::string_view level_text = trim(item.substr(equals + 1));
      const auto level = parse_level(level_text, kOff);
      if (target.empty() || !level || level_text.find('=') != std::string_view::npos) {
        readable = false;
        break;
      }
      directive = {std::string(target), *level};
    }
    // A later directive for the same target replaces the earlier one.
    std::erase_if(filter.directives_,
                  [&](const Directive& known) { return known.target == directive.target; });
    filter.directives_.push_back(std::move(directive));
  }
  // Discards whatever was collected so far. The recursion ends after one step because "info" is
  // itself readable.
  if (!readable) return parse("info");

  // Targets are unique by now, and two different ones of equal length cannot both be prefixes of
  // the same target, so ties never matter. The empty target sorts last and acts as the default.
  std::ranges::stable_sort(filter.directives_, [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  for (const Directive& directive : directives_) {
    // With "info,vestigar::server=debug", a Debug record (1) for vestigar::server meets minimum 1
    // and passes; for vestigar::config it falls to the empty target's minimum 2 and is dropped.
    // The prefix is compared as plain text, without regard to "::" boundaries.
    if (target.starts_with(directive.target)) {
      return static_cast<std::uint8_t>(level) >= directive.min_level;
    }
  }
  return false;
}

}  // namespace vestigar::log
