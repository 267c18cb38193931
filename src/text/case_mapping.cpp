#include "text/case_mapping.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

namespace vestigar::text {
namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* map) const noexcept { ucasemap_close(map); }
};

// The map is only read after creation, so one instance serves every thread.
const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapCloser> created(
        ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
    if (U_FAILURE(status)) created.reset();
    return created;
  }();
  return map.get();
}

using IcuMapping = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// Maps one piece of at most INT32_MAX bytes, appending to `out`. When ICU cannot map at all
// (no case map, out of memory) the bytes are kept unchanged: case mapping never fails.
void append_mapped(IcuMapping mapping, std::string_view piece, std::string& out) {
  const UCaseMap* map = root_case_map();
  const std::size_t start = out.size();
  if (map == nullptr || piece.empty()) {
    out.append(piece);
    return;
  }
  // Full mappings grow text by at most a factor of three; most texts keep their length.
  std::size_t capacity = piece.size() + piece.size() / 8 + 16;
  for (int attempt = 0; attempt < 2; ++attempt) {
    capacity = std::min<std::size_t>(capacity, std::numeric_limits<int32_t>::max());
    out.resize(start + capacity);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t written = mapping(map, out.data() + start, static_cast<int32_t>(capacity),
                                    piece.data(), static_cast<int32_t>(piece.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      capacity = static_cast<std::size_t>(written);
      continue;
    }
    if (U_FAILURE(status) || written < 0) break;
    out.resize(start + static_cast<std::size_t>(written));
    return;
  }
  out.resize(start);
  out.append(piece);
}

// Bytes at which a text may be cut without changing the mapping of either side: neither line
// feed nor space is cased or case-ignorable, so no context rule (final sigma) looks across them.
std::size_t split_point(std::string_view text, std::size_t limit) {
  const std::string_view head = text.substr(0, limit);
  if (const std::size_t lf = head.find_last_of("\n "); lf != std::string_view::npos) {
    return lf + 1;
  }
  // No safe separator: cut before a lead byte so that no character is split.
  std::size_t cut = limit;
  while (cut > 1 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) --cut;
  return cut;
}

std::string map_with_icu(IcuMapping mapping, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  constexpr std::size_t kMaxPiece = std::numeric_limits<int32_t>::max();
  while (text.size() > kMaxPiece) {
    const std::size_t cut = split_point(text, kMaxPiece);
    append_mapped(mapping, text.substr(0, cut), out);
    text.remove_prefix(cut);
  }
  append_mapped(mapping, text, out);
  return out;
}

// Byte-wise mapping of pure ASCII, which ICU's root locale maps the same way; returns false
// (leaving `out` unspecified) as soon as a non-ASCII byte appears.
template <char kFrom, char kTo>
bool map_ascii(std::string_view text, std::string& out) {
  static_assert((kFrom ^ 0x20) == kTo);
  out.resize(text.size());
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  constexpr std::size_t kBlock = 64;
  std::size_t i = 0;
  // Blocks without early exit let the compiler vectorise; the high bits are checked per block.
  for (; i + kBlock <= text.size(); i += kBlock) {
    unsigned high = 0;
    for (std::size_t j = 0; j < kBlock; ++j) {
      const unsigned char c = src[i + j];
      high |= c;
      const bool in_range = static_cast<unsigned char>(c - kFrom) <= 'Z' - 'A';
      dst[i + j] = static_cast<unsigned char>(c ^ (in_range ? 0x20U : 0U));
    }
    if ((high & 0x80U) != 0) return false;
  }
  for (; i < text.size(); ++i) {
    const unsigned char c = src[i];
    if ((c & 0x80U) != 0) return false;
    const bool in_range = static_cast<unsigned char>(c - kFrom) <= 'Z' - 'A';
    dst[i] = static_cast<unsigned char>(c ^ (in_range ? 0x20U : 0U));
  }
  return true;
}

}  // namespace

std::string to_lower(std::string_view utf8) {
  std::string out;
  if (map_ascii<'A', 'a'>(utf8, out)) return out;
  return map_with_icu(&ucasemap_utf8ToLower, utf8);
}

std::string to_upper(std::string_view utf8) {
  std::string out;
  if (map_ascii<'a', 'A'>(utf8, out)) return out;
  return map_with_icu(&ucasemap_utf8ToUpper, utf8);
}

}  // namespace vestigar::text
