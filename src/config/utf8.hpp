#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vestigar::config {

// The code point that starts at `offset` in `text`, moving `offset` past it. Nothing, with
// `offset` unmoved, when the bytes there are not UTF-8 (overlong forms, UTF-16 surrogates and
// values beyond U+10FFFF included) or `offset` is at the end.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& offset);

// The length of the longest prefix of `text` that is valid UTF-8; `text.size()` when all of it is.
std::size_t valid_utf8_length(std::string_view text);

}  // namespace vestigar::config
