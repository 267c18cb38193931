#include "chat_types/written_escapes.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "chat_types/escape_copy.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vestigar::chat_types {
namespace {

// Bit i set when byte i of [p, p + n) is a backslash; n <= 64.
inline std::uint64_t backslashes(const char* p, std::size_t n) noexcept {
  std::uint64_t mask = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const auto bits =
        static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, backslash)));
    mask |= static_cast<std::uint64_t>(bits) << i;
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == '\\') mask |= std::uint64_t{1} << i;
  }
  return mask;
}

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// What may follow an escaping backslash in the written form: 1 for the two-byte escapes, 2 for
// `u`, 0 for anything else.
constexpr std::array<std::uint8_t, 256> kAfterBackslash = [] {
  std::array<std::uint8_t, 256> table{};
  for (const char c : {'"', '\\', 'b', 'f', 'n', 'r', 't'}) {
    table[static_cast<unsigned char>(c)] = 1;
  }
  table['u'] = 2;
  return table;
}();

// Whether the four bytes at `p` (before `end`) after `\u` are the written form's: 00 and the
// lower-case hex of a control byte that has no two-byte escape.
bool written_unicode_escape(const char* p, const char* end) noexcept {
  if (end - p < 4 || p[0] != '0' || p[1] != '0') return false;
  const int low = hex_digit(p[3]);
  if (low < 0) return false;
  if (p[2] == '1') return true;
  const bool short_form = low == 0x8 || low == 0x9 || low == 0xa || low == 0xc || low == 0xd;
  return p[2] == '0' && !short_form;
}

// The bytes that backslashes escape (escaped backslashes included): in each run of backslashes
// every other one escapes the byte after it, starting with the first. `carry` says whether the
// first byte is escaped by the previous block's last backslash and is set for the next block.
// Branch-free: one subtraction tells the runs that start on even bytes from those on odd ones.
inline std::uint64_t escaped_bytes(std::uint64_t backslash, std::uint64_t& carry) noexcept {
  constexpr std::uint64_t kOdd = 0xaaaaaaaaaaaaaaaaULL;
  const std::uint64_t potential = backslash & ~carry;
  // Escaping backslashes and the bytes they escape.
  const std::uint64_t escape_and_code = (((potential << 1) | kOdd) - potential) ^ kOdd;
  const std::uint64_t escaped = escape_and_code ^ (backslash | carry);
  carry = (escape_and_code & backslash) >> 63;
  return escaped;
}

// The bytes the escapes take out of the text, when all are in the written form; for [begin, end).
using EscapeScan = bool (*)(const char* begin, const char* end, std::size_t& saved);

bool scan_baseline(const char* begin, const char* end, std::size_t& saved) noexcept {
  std::uint64_t carry = 0;
  for (const char* block = begin; block < end; block += 64) {
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(end - block), 64);
    const std::uint64_t backslash = backslashes(block, n);
    if (backslash == 0 && carry == 0) continue;
    std::uint64_t escaped = escaped_bytes(backslash, carry);
    // A backslash that escapes nothing before the end (the parser has seen to that; checked
    // still, as a byte past the end must not be read).
    if (n < 64 && (escaped >> n) != 0) return false;
    while (escaped != 0) {
      const char* at = block + __builtin_ctzll(escaped);
      escaped &= escaped - 1;
      const std::uint8_t kind = kAfterBackslash[static_cast<unsigned char>(*at)];
      if (kind != 1) {
        if (kind == 0 || !written_unicode_escape(at + 1, end)) return false;
        saved += 4;
      }
      saved += 1;
    }
  }
  return carry == 0;
}

#if defined(__x86_64__)

// The same, 64 bytes a step, with the escaped bytes checked all at once: code text has an escape
// every few dozen bytes, too many to look at one by one.
__attribute__((target("avx512f,avx512bw,popcnt"))) bool scan_avx512(const char* begin,
                                                                    const char* end,
                                                                    std::size_t& saved) noexcept {
  const __m512i backslash_byte = _mm512_set1_epi8('\\');
  const __m512i u_byte = _mm512_set1_epi8('u');
  const __m512i short_codes[] = {
      _mm512_set1_epi8('"'), backslash_byte,        _mm512_set1_epi8('b'), _mm512_set1_epi8('f'),
      _mm512_set1_epi8('n'), _mm512_set1_epi8('r'), _mm512_set1_epi8('t')};
  std::uint64_t carry = 0;
  for (const char* block = begin; block < end; block += 64) {
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(end - block), 64);
    const __mmask64 valid = n == 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
    const __m512i bytes = _mm512_maskz_loadu_epi8(valid, block);
    const std::uint64_t backslash = _mm512_mask_cmpeq_epi8_mask(valid, bytes, backslash_byte);
    if (backslash == 0 && carry == 0) continue;
    const std::uint64_t escaped = escaped_bytes(backslash, carry);
    if (n < 64 && (escaped >> n) != 0) return false;
    // (A lambda would not inherit this function's target.)
    std::uint64_t short_code = 0;
    for (const __m512i code : short_codes) short_code |= _mm512_cmpeq_epi8_mask(bytes, code);
    std::uint64_t unicode = escaped & _mm512_cmpeq_epi8_mask(bytes, u_byte);
    if ((escaped & ~(short_code | unicode)) != 0) return false;
    saved += static_cast<std::size_t>(_mm_popcnt_u64(escaped));
    while (unicode != 0) {
      if (!written_unicode_escape(block + __builtin_ctzll(unicode) + 1, end)) return false;
      unicode &= unicode - 1;
      saved += 4;
    }
  }
  return carry == 0;
}

#endif

EscapeScan scan_of(EscapeWidth width) {
#if defined(__x86_64__)
  if (width == EscapeWidth::Avx512) return scan_avx512;
#endif
  (void)width;
  return scan_baseline;
}

}  // namespace

bool in_written_form(std::string_view inner, std::size_t& size, EscapeWidth width) noexcept {
  std::size_t saved = 0;
  if (!scan_of(width)(inner.data(), inner.data() + inner.size(), saved)) return false;
  size = inner.size() - saved;
  return true;
}

bool in_written_form(std::string_view inner, std::size_t& size) noexcept {
  static const EscapeWidth width = supported_escape_widths().back();
  return in_written_form(inner, size, width);
}

void append_decoded(std::string& text, std::string_view escaped) {
  const std::size_t start = text.size();
  // The text is never longer than its escaped form.
  text.resize_and_overwrite(start + escaped.size(), [&](char* buffer, std::size_t) {
    char* const out = buffer + start;
    const char* p = escaped.data();
    const char* const end = p + escaped.size();
    char* w = out;
    while (p < end) {
      const void* found = std::memchr(p, '\\', static_cast<std::size_t>(end - p));
      const char* stop = found != nullptr ? static_cast<const char*>(found) : end;
      std::memcpy(w, p, static_cast<std::size_t>(stop - p));
      w += stop - p;
      p = stop;
      if (p == end) break;
      switch (p[1]) {
        case 'b':
          *w++ = '\b';
          break;
        case 'f':
          *w++ = '\f';
          break;
        case 'n':
          *w++ = '\n';
          break;
        case 'r':
          *w++ = '\r';
          break;
        case 't':
          *w++ = '\t';
          break;
        case 'u':
          *w++ = static_cast<char>(hex_digit(p[4]) * 16 + hex_digit(p[5]));
          p += 4;
          break;
        default:  // '"' and '\'
          *w++ = p[1];
          break;
      }
      p += 2;
    }
    return static_cast<std::size_t>(w - buffer);
  });
}

}  // namespace vestigar::chat_types
