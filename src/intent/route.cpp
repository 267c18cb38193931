/*
 * Picks where a classified request goes and turns a route into its text form. decide_route works
 * down a fixed order and the first rule that applies wins: the two configured intent lists, then a
 * confidence threshold combined with the kind of intent, then the fallback setting. It keeps no
 * state, and Route::Cached is not among the routes it returns.
 */
#include "intent/route.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "log/log.hpp"

namespace vestigar::intent {
namespace {

char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

// Exact length, ASCII letters folded, nothing trimmed.
bool names_intent(std::string_view entry, std::string_view name) noexcept {
  // The size check has to come first, because std::equal takes its length from entry alone and
  // would otherwise read past a shorter name.
  return entry.size() == name.size() &&
         std::equal(entry.begin(), entry.end(), name.begin(),
                    [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

bool listed(const std::vector<std::string>& entries, std::string_view name) noexcept {
  return std::any_of(entries.begin(), entries.end(),
                     [name](const std::string& entry) { return names_intent(entry, name); });
}

// The shortest digits that read back as the same float, written out without exponent and
// without a trailing ".0": 0.3 as "0.3", 3e10 as "30000000000" (not the float's exact value
// 30000001024). Not-a-number prints as "NaN" whatever its sign bit, infinities as "inf" and
// "-inf".
std::string format_confidence(float confidence) {
  if (std::isnan(confidence)) return "NaN";
  if (std::isinf(confidence)) return confidence < 0 ? "-inf" : "inf";
  char buffer[32];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, confidence, std::chars_format::scientific);
  if (ec != std::errc{}) return "NaN";  // cannot happen with this buffer size
  const std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  int exponent = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over: in 1.25e+01 it reads 01, in
  // 5e-02 it reads -02.
  std::from_chars(scientific.data() + e + (scientific[e + 1] == '+' ? 2 : 1), end, exponent);

  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  // The value is 0.<digits> times ten to the power `point`.
  const int point = exponent + 1;
  const int count = static_cast<int>(digits.size());
  // 0.05 arrives as 5e-02, so point is -1 and one zero goes between "0." and the 5.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    // 3e+10 has one digit and point 11, so ten zeros follow.
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    // 12.5 arrives as 1.25e+01: with digits 125 and point 2 the dot goes after 12.
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::string_view to_string(Route route) noexcept {
  switch (route) {
    case Route::LocalOnly:
      return "local_only";
    case Route::LocalThenRemote:
      return "local_then_remote";
    case Route::RemoteOnly:
      return "remote_only";
    case Route::Cached:
      break;
  }
  // A value outside the enumerators ends here too.
  return "cached";
}

Route decide_route(const IntentClassification& classification,
                   const config::RoutingConfig& routing) {
  const std::string_view name = to_string(classification.intent);
  // A listed intent is decided whatever its confidence, and a name in both lists stays local
  // because this one is asked first.
  if (listed(routing.local_only_intents, name)) {
    log::debug(log::kIntent, "Routing: {} -> LOCAL_ONLY (explicit)", name);
    return Route::LocalOnly;
  }
  if (listed(routing.remote_only_intents, name)) {
    log::debug(log::kIntent, "Routing: {} -> REMOTE_ONLY (explicit)", name);
    return Route::RemoteOnly;
  }
  // Written so that a confidence or threshold that is not a number is not confident.
  if (classification.confidence >= routing.confidence_threshold) {
    switch (classification.intent) {
      case Intent::Shell:
      case Intent::Meta:
        log::debug(log::kIntent, "Routing: {} -> LOCAL_ONLY (high confidence)", name);
        return Route::LocalOnly;
      case Intent::SimpleCode:
      case Intent::Debug:
      case Intent::Review:
      case Intent::Vision:
        log::debug(log::kIntent, "Routing: {} -> LOCAL_THEN_REMOTE", name);
        return Route::LocalThenRemote;
      case Intent::Architecture:
      case Intent::Exploration:
        log::debug(log::kIntent, "Routing: {} -> REMOTE_ONLY", name);
        return Route::RemoteOnly;
      // A confident Unknown says nothing about the request, so it shares the fallback setting with
      // the low-confidence case below.
      case Intent::Unknown:
        break;
    }
    if (routing.uncertain_fallback_to_remote) {
      log::debug(log::kIntent, "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)");
      return Route::RemoteOnly;
    }
    log::debug(log::kIntent, "Routing: UNKNOWN -> LOCAL_THEN_REMOTE");
    return Route::LocalThenRemote;
  }
  // The kind of intent no longer matters here: an unlisted Shell at 0.5 against a threshold of 0.7
  // goes RemoteOnly or LocalThenRemote by this setting alone.
  if (routing.uncertain_fallback_to_remote) {
    log::debug(log::kIntent, "Routing: {} ({}) -> REMOTE_ONLY (low confidence fallback)", name,
               format_confidence(classification.confidence));
    return Route::RemoteOnly;
  }
  log::debug(log::kIntent, "Routing: {} ({}) -> LOCAL_THEN_REMOTE (low confidence)", name,
             format_confidence(classification.confidence));
  return Route::LocalThenRemote;
}

}  // namespace vestigar::intent
