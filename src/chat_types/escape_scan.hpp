#pragma once

// Finding the bytes a JSON string literal must escape (`"`, `\` and the control bytes below 0x20)
// many bytes a step, so that long clean runs of text are copied whole. Header-only: the writer's
// loop inlines it.

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vestigar::chat_types {

inline bool needs_json_escape(unsigned char c) noexcept {
  return c < 0x20 || c == '"' || c == '\\';
}

// The first byte in [begin, end) that needs an escape, or `end`; 8 bytes a step with word
// arithmetic. Builds everywhere; kept callable on its own so that it is tested on every machine.
inline const char* find_json_escape_portable(const char* begin, const char* end) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const char* p = begin;
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    // Nonzero exactly when some byte is below 0x20, equal to '"' or equal to '\' (bytes at or
    // above 0x80 never trigger the below-0x20 test, as the `& ~word` drops them).
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    const std::uint64_t hits = ((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) |
                               ((backslash - kOnes) & ~backslash);
    if ((hits & kHigh) != 0) break;  // the byte-wise loop below finds which one
    p += 8;
  }
  while (p < end && !needs_json_escape(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// The same answer as find_json_escape_portable; 32 and 16 bytes a step where SSE2 is there.
inline const char* find_json_escape(const char* begin, const char* end) noexcept {
#if defined(__SSE2__)
  const __m128i below_limit = _mm_set1_epi8(0x1f);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // Bytes to escape: min(byte, 0x1f) == byte (an unsigned compare below 0x20), '"' or '\'.
  const auto hits = [&](__m128i bytes) {
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(bytes, below_limit), bytes),
                                     _mm_cmpeq_epi8(bytes, quote)),
                        _mm_cmpeq_epi8(bytes, backslash));
  };
  const char* p = begin;
  while (end - p >= 32) {
    const int low = _mm_movemask_epi8(hits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
    const int high =
        _mm_movemask_epi8(hits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16))));
    const auto mask = static_cast<std::uint32_t>(low) | (static_cast<std::uint32_t>(high) << 16);
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 32;
  }
  if (end - p >= 16) {
    const int mask = _mm_movemask_epi8(hits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
  return find_json_escape_portable(p, end);
#else
  return find_json_escape_portable(begin, end);
#endif
}

}  // namespace vestigar::chat_types
