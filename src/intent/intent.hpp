#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vestigar::intent {

// Ordinals 0 to 8 in this order.
enum class Intent : std::uint8_t {
  Shell,
  SimpleCode,
  Debug,
  Architecture,
  Exploration,
  Review,
  Meta,
  Vision,
  Unknown,
};

// The upper-case name: "SHELL", "SIMPLE_CODE", …, "UNKNOWN".
std::string_view to_string(Intent intent) noexcept;
// Upper-cases the whole text (Unicode), then matches the names exactly ("SIMPLECODE" too);
// anything else, "UNKNOWN" included, is Unknown.
Intent parse_intent(std::string_view text);

struct IntentClassification {
  Intent intent = Intent::Unknown;
  float confidence = 0.0f;  // nominally 0 to 1, never clamped
  std::string reasoning;
  std::optional<std::string> sub_intent;
};

}  // namespace vestigar::intent
