// libFuzzer target: the first byte is the line limit, the rest the text. Checks the shape of the
// result against a line count made here.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pipeline/compression.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint64_t limit = data[0] % 16;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string result = vestigar::pipeline::truncate_output(text, limit);

  const auto feeds = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  const std::uint64_t lines = feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
  if (lines <= limit) {
    if (result != text) __builtin_trap();
    return 0;
  }
  const std::string notice = "[Output truncated: " + std::to_string(lines) +
                             " lines -> showing first " + std::to_string(limit) + "]\n";
  if (!result.starts_with(notice) || !result.ends_with('\n')) __builtin_trap();
  if (static_cast<std::uint64_t>(std::count(result.begin(), result.end(), '\n')) != limit + 1) {
    __builtin_trap();
  }
  if (result.size() > notice.size() + text.size()) __builtin_trap();
  // Kept lines are the text's first lines with "\r\n" turned into "\n".
  std::string_view body(result);
  body.remove_prefix(notice.size());
  std::string_view source = text;
  for (std::uint64_t i = 0; i < limit; ++i) {
    const std::size_t end = source.find('\n');
    std::string_view line = source.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!body.starts_with(line) || body[line.size()] != '\n') __builtin_trap();
    body.remove_prefix(line.size() + 1);
    source.remove_prefix(end + 1);
  }
  return 0;
}
