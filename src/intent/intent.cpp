#include "intent/intent.hpp"

#include <array>
#include <utility>

#include "text/case_mapping.hpp"

namespace vestigar::intent {

std::string_view to_string(Intent intent) noexcept {
  switch (intent) {
    case Intent::Shell:
      return "SHELL";
    case Intent::SimpleCode:
      return "SIMPLE_CODE";
    case Intent::Debug:
      return "DEBUG";
    case Intent::Architecture:
      return "ARCHITECTURE";
    case Intent::Exploration:
      return "EXPLORATION";
    case Intent::Review:
      return "REVIEW";
    case Intent::Meta:
      return "META";
    case Intent::Vision:
      return "VISION";
    case Intent::Unknown:
      break;
  }
  return "UNKNOWN";
}

Intent parse_intent(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, Intent>, 9> kNames{{
      {"SHELL", Intent::Shell},
      {"SIMPLE_CODE", Intent::SimpleCode},
      {"SIMPLECODE", Intent::SimpleCode},
      {"DEBUG", Intent::Debug},
      {"ARCHITECTURE", Intent::Architecture},
      {"EXPLORATION", Intent::Exploration},
      {"REVIEW", Intent::Review},
      {"META", Intent::Meta},
      {"VISION", Intent::Vision},
  }};
  // Upper-casing maps every code point to at least one code point, so a name of at most 12
  // characters can only come from at most 12 code points of at most 4 bytes each.
  if (text.size() > 48) return Intent::Unknown;
  const std::string upper = text::to_upper(text);
  for (const auto& [name, intent] : kNames) {
    if (upper == name) return intent;
  }
  return Intent::Unknown;
}

}  // namespace vestigar::intent
