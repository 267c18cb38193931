#pragma once

// Decoding of received bytes into UTF-8 text.

#include <optional>
#include <string>
#include <string_view>

namespace vestigar::text {

// The charset parameter of a media type ("text/plain; charset=\"ISO-8859-1\"" → "ISO-8859-1"),
// nullopt when there is none.
std::optional<std::string> charset_of(std::string_view content_type);

// `bytes` decoded from `charset` into UTF-8; every invalid sequence becomes U+FFFD, so the result
// is always valid UTF-8. An unknown charset name decodes as UTF-8.
std::string decode_to_utf8(std::string_view bytes, std::string_view charset = "utf-8");

}  // namespace vestigar::text
