/*
 * Takes the charset parameter out of a media type and turns received bytes into UTF-8 text.
 * decode_to_utf8 tries its ways in a fixed order: ICU for a charset that is not a UTF-8 label, a
 * plain copy when valid_utf8 accepts the bytes, ICU reading them as UTF-8, and at the end a loop
 * over the bytes that needs no converter. convert goes through UTF-16 and gives nullopt on an ICU
 * failure, which sends the caller on to the next way. No state is shared, and a converter lives
 * for one convert call.
 */
#include "text/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <memory>
#include <vector>

namespace vestigar::text {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

bool is_utf8_label(std::string_view name) {
  return iequals(name, "utf-8") || iequals(name, "utf8") || iequals(name, "unicode-1-1-utf-8");
}

// Strict UTF-8 check (no overlongs, surrogates or code points above U+10FFFF).
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    // Bounds for the second byte alone, narrowed for four lead bytes: E0 80 80 would be an
    // overlong form and ED A0 80 the surrogate U+D800, so E0 needs at least A0 and ED at most 9F.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i < len; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += len;
  }
  return true;
}

struct ConverterCloser {
  void operator()(UConverter* converter) const noexcept { ucnv_close(converter); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

ConverterPtr open_converter(const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  ConverterPtr converter(ucnv_open(name.c_str(), &status));
  if (U_FAILURE(status)) return nullptr;
  return converter;
}

// ICU replaces undecodable input with U+FFFD (its default to-Unicode substitution).
std::optional<std::string> convert(std::string_view bytes, const std::string& charset) {
  ConverterPtr converter = open_converter(charset);
  if (!converter) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::vector<UChar> wide(bytes.size() * 2 + 16);
  int32_t wide_len = ucnv_toUChars(converter.get(), wide.data(), static_cast<int32_t>(wide.size()),
                                   bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    // On overflow ICU returns the full length needed, so the second try has room for it and a
    // terminator.
    wide.resize(static_cast<std::size_t>(wide_len) + 1);
    ucnv_resetToUnicode(converter.get());
    wide_len = ucnv_toUChars(converter.get(), wide.data(), static_cast<int32_t>(wide.size()),
                             bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  // A UTF-16 unit takes at most three bytes in UTF-8, and a surrogate pair four for its two units,
  // so 2 units with their 7 bytes here cannot overflow.
  std::string out(static_cast<std::size_t>(wide_len) * 3 + 1, '\0');
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &out_len, wide.data(), wide_len,
                     0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

}  // namespace

std::optional<std::string> charset_of(std::string_view content_type) {
  std::size_t semicolon = content_type.find(';');
  while (semicolon != std::string_view::npos) {
    std::string_view rest = content_type.substr(semicolon + 1);
    std::size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && iequals(trim(param.substr(0, eq)), "charset")) {
      std::string_view value = trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      // An empty value does not end the search; a later charset parameter may still count.
      if (!value.empty()) return std::string(value);
    }
    // next counts from behind the current semicolon: in a;b=1;charset=x the semicolon is at 1 and
    // next is 3, which gives 5, the second one.
    semicolon = next == std::string_view::npos ? next : semicolon + 1 + next;
  }
  return std::nullopt;
}

std::string decode_to_utf8(std::string_view bytes, std::string_view charset) {
  // Inputs past ICU's 32-bit lengths are not decoded by it; they only occur as UTF-8 here.
  bool fits = bytes.size() < (1u << 29);
  if (!is_utf8_label(charset) && fits) {
    if (auto decoded = convert(bytes, std::string(charset))) return *std::move(decoded);
  }
  if (valid_utf8(bytes)) return std::string(bytes);
  if (fits) {
    if (auto decoded = convert(bytes, "UTF-8")) return *std::move(decoded);
  }
  // Last resort: each byte that breaks UTF-8 becomes U+FFFD.
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Looks for a valid piece of 1 to 4 bytes from i. With the bytes 61 FF 62, 61 is copied, FF
    // fails alone and with 62 and becomes U+FFFD, then 62 is copied.
    std::size_t j = i + 1;
    while (j <= bytes.size() && j - i <= 4 && !valid_utf8(bytes.substr(i, j - i))) ++j;
    if (j <= bytes.size() && j - i <= 4) {
      out.append(bytes.substr(i, j - i));
      i = j;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace vestigar::text
