// libFuzzer target: any answer text gives a classification or an Intent error with its prefix.
#include "intent/parse_classification.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  const auto result = vestigar::intent::parse_classification(answer);
  if (!result) {
    if (result.error().kind() != vestigar::error::ErrorKind::Intent ||
        !result.error().payload_text().starts_with("Failed to parse intent classification: ")) {
      __builtin_trap();
    }
    return 0;
  }
  if (result->intent > vestigar::intent::Intent::Unknown) __builtin_trap();
  return 0;
}
