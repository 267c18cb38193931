/*
 * Decodes UTF-8 strictly, one code point at a time, and measures valid text by repeating that step
 * until it fails or the text ends.
 */
#include "config/utf8.hpp"

#include <cstdint>

namespace vestigar::config {

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& offset) {
  if (offset >= text.size()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[offset]);
  std::size_t length = 0;
  std::uint32_t min = 0;
  std::uint32_t code = 0;
  if (lead < 0x80) {
    ++offset;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, min = 0x80, code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, min = 0x800, code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, code = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // The offset is below the size here, so the subtraction cannot wrap.
  if (text.size() - offset < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[offset + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: for E2 82 AC the code goes 0x2, 0x82, 0x20AC.
    code = (code << 6) | (next & 0x3F);
  }
  // Overlong forms, UTF-16 surrogates and values beyond U+10FFFF are not UTF-8.
  if (code < min || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return std::nullopt;
  offset += length;
  return static_cast<char32_t>(code);
}

std::size_t valid_utf8_length(std::string_view text) {
  std::size_t offset = 0;
  // The optional is tested, not the character in it, so a NUL byte does not end the loop.
  while (next_code_point(text, offset)) {
  }
  return offset;
}

}  // namespace vestigar::config
