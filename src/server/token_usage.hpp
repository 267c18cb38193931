#pragma once

// Token usage as the upstream reports it. Answers can be large and every streamed "data: " line
// that may name usage goes through here: the document is checked and walked in simdjson's compact
// form, and only what that refuses is read again by an exact reader that builds no tree.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vestigar::server {

// usage.prompt_tokens and usage.completion_tokens of a JSON document, each present only when it
// is an integer from 0 to 2^64-1 (a later duplicate key replaces an earlier one).
struct ReportedUsage {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
};

// nullopt when `json` is not one valid JSON document.
std::optional<ReportedUsage> read_reported_usage(std::string_view json);

// Frees what the calling thread keeps between readings (for an idle thread).
void release_usage_buffers() noexcept;

namespace detail {
// The exact reader alone, the authority on what the fast reading refuses.
std::optional<ReportedUsage> read_reported_usage_exact(std::string_view json);
}  // namespace detail

// Follows the "data: " lines of a server-sent-event body across chunk boundaries and reports the
// usage of every line where both counts are present and at least one is non-zero. Keeps only the
// current incomplete line, and drops it once it exceeds kMaxPartialLine.
class SseUsageScanner {
 public:
  static constexpr std::size_t kMaxPartialLine = 65536;
  using OnUsage = std::function<void(std::uint64_t prompt, std::uint64_t completion)>;

  void feed(std::string_view chunk, const OnUsage& on_usage);
  std::size_t buffered() const noexcept { return partial_.size(); }

 private:
  // Appends to the current incomplete line, which is dropped once it grows too long.
  void keep_partial(std::string_view tail);

  std::string partial_;
};

}  // namespace vestigar::server
