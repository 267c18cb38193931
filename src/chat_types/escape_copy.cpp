#include "chat_types/escape_copy.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "chat_types/escape_scan.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vestigar::chat_types {
namespace {

constexpr std::ptrdiff_t kStepRoom = static_cast<std::ptrdiff_t>(kEscapeStepRoom);

// The escape of each byte that needs one, padded to eight bytes so that it is stored in one move.
struct Escape {
  char bytes[8];
  std::uint8_t length;
};

constexpr std::array<Escape, 0x60> make_escapes() {
  std::array<Escape, 0x60> table{};
  constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t c = 0; c < 0x20; ++c) {
    table[c] = Escape{{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf], 0, 0}, 6};
  }
  const auto short_form = [&](std::size_t c, char letter) {
    table[c] = Escape{{'\\', letter, 0, 0, 0, 0, 0, 0}, 2};
  };
  short_form('\b', 'b');
  short_form('\t', 't');
  short_form('\n', 'n');
  short_form('\f', 'f');
  short_form('\r', 'r');
  short_form('"', '"');
  short_form('\\', '\\');
  return table;
}

constexpr std::array<Escape, 0x60> kEscapes = make_escapes();
// The bytes an escape stores, whatever its length.
constexpr std::ptrdiff_t kEscapeStore = sizeof Escape::bytes;
static_assert(63 * 6 + kEscapeStore <= static_cast<std::ptrdiff_t>(kEscapeStepRoom));

// Writes the escape of `c` (a byte that needs one) at `out`, storing eight bytes; returns the end
// of the escape.
inline char* write_escape(char* out, unsigned char c) noexcept {
  const Escape& escape = kEscapes[c];
  std::memcpy(out, escape.bytes, sizeof escape.bytes);
  return out + escape.length;
}

// Finds each clean run with the scanner, then copies it: the form for short tails and machines
// without wider vectors.
inline void copy_baseline(const char*& in, const char* in_end, char*& out,
                          const char* out_end) noexcept {
  const char* p = in;
  char* w = out;
  while (p != in_end) {
    const std::ptrdiff_t room = out_end - w;
    if (room < kStepRoom) break;
    // A clean run may fill the room but for one escape after it.
    const char* limit = p + std::min(in_end - p, room - kEscapeStore);
    const char* clean_end = find_json_escape(p, limit);
    std::memcpy(w, p, static_cast<std::size_t>(clean_end - p));
    w += clean_end - p;
    p = clean_end;
    if (p != limit) w = write_escape(w, static_cast<unsigned char>(*p++));
  }
  in = p;
  out = w;
}

#if defined(__x86_64__)

// Escapes are found a block at a time and each one found is handled without scanning again: after
// the escape, the rest of the block is loaded anew and stored whole behind it.

__attribute__((target("avx2"))) inline std::uint32_t escape_mask_avx2(__m256i bytes) noexcept {
  const __m256i below_limit = _mm256_set1_epi8(0x1f);
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  // Below 0x20 exactly when min(byte, 0x1f) == byte, as an unsigned compare.
  const __m256i hits =
      _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(bytes, below_limit), bytes),
                                      _mm256_cmpeq_epi8(bytes, quote)),
                      _mm256_cmpeq_epi8(bytes, backslash));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(hits));
}

__attribute__((target("avx2"))) void copy_avx2(const char*& in, const char* in_end, char*& out,
                                               const char* out_end) noexcept {
  const char* p = in;
  char* w = out;
  // The rest of a block is loaded as 32 bytes, up to 64 bytes past its start.
  while (in_end - p >= 64 && out_end - w >= kStepRoom) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), bytes);
    std::uint32_t mask = escape_mask_avx2(bytes);
    std::ptrdiff_t done = 0;
    while (mask != 0) {
      const std::ptrdiff_t at = __builtin_ctz(mask);
      mask &= mask - 1;
      w = write_escape(w + (at - done), static_cast<unsigned char>(p[at]));
      done = at + 1;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(w),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + done)));
    }
    w += 32 - done;
    p += 32;
  }
  while (in_end - p >= 32 && out_end - w >= kStepRoom) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), bytes);
    const std::uint32_t mask = escape_mask_avx2(bytes);
    if (mask == 0) {
      p += 32;
      w += 32;
      continue;
    }
    const int clean = __builtin_ctz(mask);
    p += clean;
    w = write_escape(w + clean, static_cast<unsigned char>(*p++));
  }
  in = p;
  out = w;
  copy_baseline(in, in_end, out, out_end);
}

__attribute__((target("avx512f,avx512bw"))) void copy_avx512(const char*& in, const char* in_end,
                                                             char*& out,
                                                             const char* out_end) noexcept {
  const __m512i limit = _mm512_set1_epi8(0x20);
  const __m512i quote = _mm512_set1_epi8('"');
  const __m512i backslash = _mm512_set1_epi8('\\');
  const char* p = in;
  char* w = out;
  while (p != in_end && out_end - w >= kStepRoom) {
    const auto left = static_cast<std::size_t>(in_end - p);
    std::ptrdiff_t step = 64;
    __mmask64 valid = ~__mmask64{0};
    __m512i bytes;
    if (left >= 64) {
      bytes = _mm512_loadu_si512(p);
    } else {
      // Lanes past the end are neither read nor counted.
      step = static_cast<std::ptrdiff_t>(left);
      valid = (__mmask64{1} << left) - 1;
      bytes = _mm512_maskz_loadu_epi8(valid, p);
    }
    _mm512_storeu_si512(w, bytes);
    std::uint64_t mask = _mm512_mask_cmplt_epu8_mask(valid, bytes, limit) |
                         _mm512_mask_cmpeq_epi8_mask(valid, bytes, quote) |
                         _mm512_mask_cmpeq_epi8_mask(valid, bytes, backslash);
    std::ptrdiff_t done = 0;
    while (mask != 0) {
      const std::ptrdiff_t at = __builtin_ctzll(mask);
      mask &= mask - 1;
      w = write_escape(w + (at - done), static_cast<unsigned char>(p[at]));
      done = at + 1;
      if (done < step) _mm512_storeu_si512(w, _mm512_maskz_loadu_epi8(valid >> done, p + done));
    }
    w += step - done;
    p += step;
  }
  in = p;
  out = w;
}

#endif

}  // namespace

std::vector<EscapeWidth> supported_escape_widths() {
  std::vector<EscapeWidth> widths{EscapeWidth::Baseline};
#if defined(__x86_64__)
  // The answer may be wanted by a static initialiser that runs before the one that sets it up.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) widths.push_back(EscapeWidth::Avx2);
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
    widths.push_back(EscapeWidth::Avx512);
  }
#endif
  return widths;
}

EscapeCopy escape_copy_of(EscapeWidth width) {
  switch (width) {
#if defined(__x86_64__)
    case EscapeWidth::Avx2:
      return copy_avx2;
    case EscapeWidth::Avx512:
      return copy_avx512;
#else
    case EscapeWidth::Avx2:
    case EscapeWidth::Avx512:
#endif
    case EscapeWidth::Baseline:
      break;
  }
  return [](const char*& in, const char* in_end, char*& out, const char* out_end) {
    copy_baseline(in, in_end, out, out_end);
  };
}

EscapeCopy best_escape_copy() {
  static const EscapeCopy best = escape_copy_of(supported_escape_widths().back());
  return best;
}

void append_escaped(std::string& out, std::string_view text, EscapeCopy copy, Quotes quotes) {
  const bool quoted = quotes == Quotes::Yes;
  const char* in = text.data();
  const char* const in_end = in + text.size();
  bool opened = false;
  // A step ends with at least two bytes of room left, enough for the closing quote.
  for (;;) {
    const std::size_t size = out.size();
    const std::size_t need =
        size + static_cast<std::size_t>(in_end - in) + kEscapeStepRoom + (quoted ? 1 : 0);
    if (out.capacity() < need) out.reserve(need);
    out.resize_and_overwrite(out.capacity(), [&](char* buffer, std::size_t capacity) {
      char* w = buffer + size;
      if (quoted && !opened) {
        *w++ = '"';
        opened = true;
      }
      copy(in, in_end, w, buffer + capacity);
      if (quoted && in == in_end) *w++ = '"';
      return static_cast<std::size_t>(w - buffer);
    });
    if (in == in_end) return;
  }
}

}  // namespace vestigar::chat_types
