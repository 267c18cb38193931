// libFuzzer target: the writer's escaping of string text on arbitrary bytes. The many-bytes-a-step
// scans must find the same first byte to escape as the byte-wise rule, and the text escaped by
// every kernel this processor runs must equal the byte-wise escaping, whatever the bytes and
// wherever the escapes fall.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "chat_types/escape_copy.hpp"
#include "chat_types/escape_scan.hpp"
#include "chat_types/json_writer.hpp"

namespace {

using namespace vestigar::chat_types;

void check(bool condition) {
  if (!condition) std::abort();
}

std::string escaped_bytewise(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c >= 0x20) {
          out.push_back(ch);
        } else {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Every start offset up to one scan step, so escapes fall at every place within a step.
  for (std::size_t start = 0; start < 32 && start <= size; ++start) {
    const char* begin = input.data() + start;
    const char* end = input.data() + size;
    const char* want = begin;
    while (want < end && !needs_json_escape(static_cast<unsigned char>(*want))) ++want;
    check(find_json_escape(begin, end) == want);
    check(find_json_escape_portable(begin, end) == want);
  }
  const std::string want = escaped_bytewise(input);
  std::string written = "prefix";
  append_json_string_content(written, input);
  check(written == "prefix" + want);
  static const std::vector<EscapeWidth> widths = supported_escape_widths();
  for (EscapeWidth width : widths) {
    // Little room left in the buffer, so that the copy also stops and grows mid-text.
    std::string out(61, '.');
    append_escaped(out, input, escape_copy_of(width), Quotes::Yes);
    check(out == std::string(61, '.') + '"' + want + '"');
  }
  return 0;
}
