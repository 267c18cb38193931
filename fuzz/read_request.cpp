// libFuzzer target: the strict request reader on arbitrary bytes. Besides crashes and sanitizer
// reports it checks the reader's contract: every failure names a position, and every accepted
// request survives writing and reading again unchanged.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chat_types/chat_json.hpp"
#include "chat_types/json_writer.hpp"

namespace {

using namespace vestigar::chat_types;

void check(bool condition) {
  if (!condition) std::abort();
}

// A float that cannot be written as a number comes back absent, so the second writing differs.
bool has_non_finite(const ChatCompletionRequest& request) {
  auto bad = [](const std::optional<float>& value) { return value && !std::isfinite(*value); };
  return bad(request.temperature) || bad(request.top_p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto request = read_request(input);
  if (!request) {
    const std::string& message = request.error().message;
    check(message.find(" at line ") != std::string::npos);
    check(message.find(" column ") != std::string::npos);
    (void)read_response(input);
    return 0;
  }
  const std::string written = write_request(*request);
  check(is_valid_utf8(written));
  auto again = read_request(written);
  check(again.has_value());
  check(again->messages == request->messages);
  if (!has_non_finite(*request)) check(write_request(*again) == written);
  return 0;
}
