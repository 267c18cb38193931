#pragma once

// Copying text into a JSON string literal and escaping it in the same pass: each step loads a
// block of input, stores it whole at the output and only then looks for the bytes to escape, so
// clean text is read once and written once. The widest kernel this processor runs is chosen once;
// every kernel gives the same bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vestigar::chat_types {

// The room a kernel needs at its output to take one step: a 64-byte block of which every byte may
// become a six-byte escape, and the rest of the block stored whole after the last escape.
inline constexpr std::size_t kEscapeStepRoom = 64 * 6 + 64;

// Copies [in, in_end) to `out`, escaping the bytes that need it, until the input is used up or
// fewer than kEscapeStepRoom bytes are left before `out_end`; advances `in` and `out` to where it
// stopped. Bytes between the returned `out` and `out_end` may have been overwritten.
using EscapeCopy = void (*)(const char*& in, const char* in_end, char*& out, const char* out_end);

enum class EscapeWidth : std::uint8_t {
  Baseline,  // 16 bytes a step with SSE2 on x86-64, 8 with word arithmetic elsewhere
  Avx2,      // 32 bytes a step
  Avx512,    // 64 bytes a step, tails with masked loads
};

// The widths this processor runs, the narrowest first.
std::vector<EscapeWidth> supported_escape_widths();
// The kernel of `width`, which must be supported.
EscapeCopy escape_copy_of(EscapeWidth width);
// The widest supported kernel, chosen on the first call.
EscapeCopy best_escape_copy();

// Appends `text` escaped with `copy`, in quotes when `quotes` is set. `out` grows at most once per
// call unless escapes make the text longer than the room set aside for it.
enum class Quotes : std::uint8_t { No, Yes };
void append_escaped(std::string& out, std::string_view text, EscapeCopy copy, Quotes quotes);

}  // namespace vestigar::chat_types
