// libFuzzer target: the usage scanner on an arbitrary event stream. The first byte sets the size
// of the pieces the rest arrives in; the usage found must not depend on where the pieces break,
// and the scanner never keeps more than one line's worth of bytes. The whole input read as one
// document gives the same usage through the fast reading as through the exact reader alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "server/token_usage.hpp"

namespace {

using vestigar::server::SseUsageScanner;
using Usage = std::pair<std::uint64_t, std::uint64_t>;

void check(bool condition) {
  if (!condition) std::abort();
}

std::vector<Usage> scan(std::string_view stream, std::size_t piece) {
  SseUsageScanner scanner;
  std::vector<Usage> seen;
  const SseUsageScanner::OnUsage record = [&](std::uint64_t prompt, std::uint64_t completion) {
    check(prompt != 0 || completion != 0);
    seen.emplace_back(prompt, completion);
  };
  for (std::size_t pos = 0; pos < stream.size(); pos += piece) {
    scanner.feed(stream.substr(pos, piece), record);
    check(scanner.buffered() <= SseUsageScanner::kMaxPartialLine);
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  // A line longer than the scanner keeps is dropped only when it arrives in pieces.
  if (stream.size() > SseUsageScanner::kMaxPartialLine) return 0;
  check(scan(stream, piece) == scan(stream, stream.size() + 1));
  // The whole input as one document, as the whole-answer reader sees it.
  const auto fast = vestigar::server::read_reported_usage(stream);
  const auto exact = vestigar::server::detail::read_reported_usage_exact(stream);
  check(fast.has_value() == exact.has_value());
  if (fast) {
    check(fast->prompt_tokens == exact->prompt_tokens);
    check(fast->completion_tokens == exact->completion_tokens);
  }
  return 0;
}
