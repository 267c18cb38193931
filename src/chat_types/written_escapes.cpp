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

// Bit i set when byte i of [p, p + n) is a backslash; n <= 64. The bytes are also stored at
// `out`, from the registers that were loaded to look at them.
inline std::uint64_t backslashes(const char* p, std::size_t n, char* out) noexcept {
  std::uint64_t mask = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
    const auto bits =
        static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, backslash)));
    mask |= static_cast<std::uint64_t>(bits) << i;
  }
#endif
  for (; i < n; ++i) {
    out[i] = p[i];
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
// The bytes are stored at `out` in the same pass (all of them when it succeeds).
using EscapeScan = bool (*)(const char* begin, const char* end, char* out, std::size_t& saved);

bool scan_baseline(const char* begin, const char* end, char* out, std::size_t& saved) noexcept {
  std::uint64_t carry = 0;
  for (const char* block = begin; block < end; block += 64) {
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(end - block), 64);
    const std::uint64_t backslash = backslashes(block, n, out + (block - begin));
    if (backslash == 0 && carry == 0) continue;
    std::uint64_t escaped = escaped_bytes(backslash, carry);
    // A backslash that escapes nothing before the end (the parser has seen to that; checked
    // still, as a byte past the end must not be read).
    if (n < 64 && (escaped >> n) != 0) return false;
    while (escaped != 0) {
      const char* at = block + __builtin_ctzll(escaped);
      escaped &= escaped - 1;
      const std::size_t length = written_escape_length(at - 1, end);  // from its backslash
      if (length == 0) return false;
      saved += length - 1;
    }
  }
  return carry == 0;
}

#if defined(__x86_64__)

// The shuffle tables of the nibble look-up, one 16-byte table in each lane: high nibbles 2, 5, 6
// and 7 are bits 1, 2, 4 and 8, and each low nibble has the bits of the high nibbles that make one
// of `"` 22, `\` 5c, b 62, f 66, n 6e, r 72, t 74, u 75 with it.
constexpr std::array<std::uint8_t, 64> lanes(std::array<std::uint8_t, 16> table) {
  std::array<std::uint8_t, 64> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = table[i % 16];
  return out;
}
constexpr auto kByLowNibble = lanes({0, 0, 1 | 4 | 8, 0, 8, 8, 4, 0, 0, 0, 0, 0, 2, 0, 4, 0});
constexpr auto kByHighNibble = lanes({0, 0, 1, 0, 0, 2, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0});

// The end of a vector kernel's step, once it has the masks of its block: the escaped bytes, the
// bytes that may follow an escaping backslash, and the `u` bytes.
inline bool escapes_in_written_form(std::uint64_t escaped, std::uint64_t allowed,
                                    std::uint64_t u_bytes, const char* block, const char* end,
                                    std::size_t& saved) noexcept {
  if ((escaped & ~allowed) != 0) return false;
  saved += static_cast<std::size_t>(__builtin_popcountll(escaped));
  for (std::uint64_t unicode = escaped & u_bytes; unicode != 0; unicode &= unicode - 1) {
    if (!written_unicode_escape(block + __builtin_ctzll(unicode) + 1, end)) return false;
    saved += 4;
  }
  return true;
}

// One block of the kernel below: `bytes` holds the block's `n` bytes (zeros after them).
__attribute__((target("avx512f,avx512bw,popcnt"), always_inline)) inline bool avx512_block(
    __m512i bytes, const char* block, std::size_t n, const char* end, std::uint64_t& carry,
    std::size_t& saved) noexcept {
  const std::uint64_t backslash = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\\'));
  if (backslash == 0 && carry == 0) return true;
  const std::uint64_t escaped = escaped_bytes(backslash, carry);
  if (n < 64 && (escaped >> n) != 0) return false;
  const __m512i nibble = _mm512_set1_epi8(0x0f);
  const __m512i low = _mm512_and_si512(bytes, nibble);
  const __m512i high = _mm512_and_si512(_mm512_srli_epi16(bytes, 4), nibble);
  const std::uint64_t allowed =
      _mm512_test_epi8_mask(_mm512_shuffle_epi8(_mm512_loadu_si512(kByLowNibble.data()), low),
                            _mm512_shuffle_epi8(_mm512_loadu_si512(kByHighNibble.data()), high));
  return escapes_in_written_form(
      escaped, allowed, _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('u')), block, end, saved);
}

// The baseline kernel's work 64 bytes a step, with the escaped bytes checked all at once: code
// text has an escape every few dozen bytes, too many to look at one by one. Which bytes may follow
// an escaping backslash is looked up by nibbles, two shuffles where comparing with each of the
// eight it may be would take eight compares. Whole blocks are loaded and stored unmasked.
__attribute__((target("avx512f,avx512bw,popcnt"))) bool scan_avx512(const char* begin,
                                                                    const char* end, char* out,
                                                                    std::size_t& saved) noexcept {
  std::uint64_t carry = 0;
  const char* block = begin;
  for (; end - block >= 64; block += 64) {
    const __m512i bytes = _mm512_loadu_si512(block);
    _mm512_storeu_si512(out + (block - begin), bytes);
    if (!avx512_block(bytes, block, 64, end, carry, saved)) return false;
  }
  if (block < end) {
    const auto n = static_cast<std::size_t>(end - block);
    const __mmask64 valid = (__mmask64{1} << n) - 1;
    const __m512i bytes = _mm512_maskz_loadu_epi8(valid, block);
    _mm512_mask_storeu_epi8(out + (block - begin), valid, bytes);
    if (!avx512_block(bytes, block, n, end, carry, saved)) return false;
  }
  return carry == 0;
}

#endif

// One block of the kernel below, its 64 bytes in two halves; with `skip`, the block's `n` bytes
// are the last of the 64 loaded (the first `skip` were in the block before).
__attribute__((target("avx2,bmi,popcnt"), always_inline)) inline bool avx2_block(
    __m256i first, __m256i second, const char* block, std::size_t n, const char* end,
    std::uint64_t& carry, std::size_t& saved, unsigned skip = 0) noexcept {
  const auto mask_of = [skip](__m256i a, __m256i b) __attribute__((target("avx2"))) {
    return (static_cast<std::uint32_t>(_mm256_movemask_epi8(a)) |
            static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(b)))
                << 32) >>
           skip;
  };
  const __m256i backslash_byte = _mm256_set1_epi8('\\');
  const std::uint64_t backslash =
      mask_of(_mm256_cmpeq_epi8(first, backslash_byte), _mm256_cmpeq_epi8(second, backslash_byte));
  if (backslash == 0 && carry == 0) return true;
  const std::uint64_t escaped = escaped_bytes(backslash, carry);
  if (n < 64 && (escaped >> n) != 0) return false;
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i by_low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kByLowNibble.data()));
  const __m256i by_high =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kByHighNibble.data()));
  const __m256i zero = _mm256_setzero_si256();
  const auto refused = [&](__m256i bytes) __attribute__((target("avx2"))) {
    const __m256i low = _mm256_and_si256(bytes, nibble);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble);
    return _mm256_cmpeq_epi8(
        _mm256_and_si256(_mm256_shuffle_epi8(by_low, low), _mm256_shuffle_epi8(by_high, high)),
        zero);
  };
  const __m256i u_byte = _mm256_set1_epi8('u');
  return escapes_in_written_form(
      escaped, ~mask_of(refused(first), refused(second)),
      mask_of(_mm256_cmpeq_epi8(first, u_byte), _mm256_cmpeq_epi8(second, u_byte)), block, end,
      saved);
}

// The AVX-512 kernel's work in two 32-byte halves. AVX2 has no masked byte loads: the last, short
// block is the last 64 bytes loaded again, or a zeroed copy when all is shorter than that.
__attribute__((target("avx2,bmi,popcnt"))) bool scan_avx2(const char* begin, const char* end,
                                                          char* out, std::size_t& saved) noexcept {
  std::uint64_t carry = 0;
  const char* block = begin;
  for (; end - block >= 64; block += 64) {
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + (block - begin)), first);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + (block - begin) + 32), second);
    if (!avx2_block(first, second, block, 64, end, carry, saved)) return false;
  }
  if (block < end && block > begin) {
    // The last 64 bytes, read again in part: no copy needed, and the bytes stored again are the
    // same.
    const auto n = static_cast<std::size_t>(end - block);
    const char* const last = end - 64;
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(last));
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(last + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + (last - begin)), first);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + (last - begin) + 32), second);
    if (!avx2_block(first, second, block, n, end, carry, saved, static_cast<unsigned>(64 - n))) {
      return false;
    }
  } else if (block < end) {
    const auto n = static_cast<std::size_t>(end - block);
    alignas(32) char tail[64] = {};
    std::memcpy(tail, block, n);
    std::memcpy(out + (block - begin), block, n);
    const __m256i first = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
    const __m256i second = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail + 32));
    if (!avx2_block(first, second, block, n, end, carry, saved)) return false;
  }
  return carry == 0;
}

EscapeScan scan_of(EscapeWidth width) {
#if defined(__x86_64__)
  if (width == EscapeWidth::Avx512) return scan_avx512;
  if (width == EscapeWidth::Avx2) return scan_avx2;
#endif
  (void)width;
  return scan_baseline;
}

EscapeWidth widest() {
  static const EscapeWidth width = supported_escape_widths().back();
  return width;
}

}  // namespace

bool append_written_form(std::string& out, std::string_view inner, std::size_t& size,
                         EscapeWidth width) {
  const std::size_t start = out.size();
  std::size_t saved = 0;
  bool written = false;
  // (The length the callback is given may be the new capacity in this library version.)
  out.resize_and_overwrite(start + inner.size(), [&](char* buffer, std::size_t) {
    written = scan_of(width)(inner.data(), inner.data() + inner.size(), buffer + start, saved);
    return written ? start + inner.size() : start;
  });
  if (written) size = inner.size() - saved;
  return written;
}

std::size_t written_escape_length(const char* backslash, const char* end) noexcept {
  if (end - backslash < 2) return 0;
  switch (kAfterBackslash[static_cast<unsigned char>(backslash[1])]) {
    case 1:
      return 2;
    case 2:
      return written_unicode_escape(backslash + 2, end) ? 6 : 0;
    default:
      return 0;
  }
}

bool append_written_form(std::string& out, std::string_view inner, std::size_t& size) {
  return append_written_form(out, inner, size, widest());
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
