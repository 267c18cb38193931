#pragma once

// The escaped form of a text that this system's writer gives (see json_writer.hpp), recognised in
// and decoded from the bytes of a JSON string that a parser has already checked (valid UTF-8, no
// raw control bytes, escapes complete). A text whose escapes are all in that form can be carried
// from input to output as the bytes it came in. Internal to chat_types.

#include <cstddef>
#include <string>
#include <string_view>

#include "chat_types/escape_copy.hpp"

namespace vestigar::chat_types {

// Whether every escape in `inner` (the bytes between a JSON string's quotes) is one the writer
// writes: `\"`, `\\`, `\b \t \n \f \r`, or `\u00xx` in lower case for the other control bytes.
// When it is, `inner` is appended to `out` in the same pass (one read of the bytes where checking
// and then copying would take two) and `size` gets the length of the text the bytes stand for
// (equal to inner.size() exactly when there is no escape); when it is not, `out` is left as it
// was.
bool append_written_form(std::string& out, std::string_view inner, std::size_t& size);
// The same with the kernel of `width`, which must be supported. The one above uses the widest.
bool append_written_form(std::string& out, std::string_view inner, std::size_t& size,
                         EscapeWidth width);

// The length of the escape that starts at `backslash` (before `end`) when it is one the writer
// writes: 2 for the two-byte escapes, 6 for `\u00xx`; 0 for any other.
std::size_t written_escape_length(const char* backslash, const char* end) noexcept;

// Appends the text that `escaped` (bytes in the written form) stands for.
void append_decoded(std::string& text, std::string_view escaped);

}  // namespace vestigar::chat_types
