#pragma once

// Unicode case mapping of UTF-8 text (root locale, full mappings: "ß" → "SS", final sigma).
// Invalid UTF-8 bytes pass through unchanged.

#include <string>
#include <string_view>

namespace vestigar::text {

std::string to_lower(std::string_view utf8);
std::string to_upper(std::string_view utf8);

}  // namespace vestigar::text
