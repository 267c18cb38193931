#include "server/token_usage.hpp"

#include <simdjson.h>

#include <boost/json/basic_parser_impl.hpp>
#include <limits>

namespace vestigar::server {
namespace {

// SAX handler that validates the whole document and remembers the two usage counts. Keys are
// compared only at depth 1 ("usage") and directly inside the usage object.
class UsageHandler {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  using error_code = boost::system::error_code;
  using string_view = boost::json::string_view;

  ReportedUsage usage;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code&) {
    const Pending pending = take_pending();
    ++depth_;
    if (depth_ == 1) root_is_object_ = true;
    if (pending == Pending::Usage) usage_depth_ = depth_;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    if (depth_ == usage_depth_) usage_depth_ = 0;
    --depth_;
    return true;
  }
  bool on_array_begin(error_code&) {
    take_pending();
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(string_view part, std::size_t, error_code&) {
    append_key(part);
    return true;
  }
  bool on_key(string_view part, std::size_t, error_code&) {
    // A key that came in one piece (the usual case) is looked at where it is.
    const bool whole = key_.empty() && !key_overflow_;
    if (!whole) append_key(part);
    const std::string_view key = whole           ? std::string_view(part.data(), part.size())
                                 : key_overflow_ ? std::string_view{}
                                                 : std::string_view(key_);
    if (depth_ == 1 && root_is_object_ && key == "usage") {
      pending_ = Pending::Usage;
      usage = {};  // a later "usage" replaces an earlier one
    } else if (usage_depth_ != 0 && depth_ == usage_depth_) {
      if (key == "prompt_tokens") {
        pending_ = Pending::Prompt;
        usage.prompt_tokens.reset();
      } else if (key == "completion_tokens") {
        pending_ = Pending::Completion;
        usage.completion_tokens.reset();
      }
    }
    key_.clear();
    key_overflow_ = false;
    return true;
  }

  bool on_string_part(string_view, std::size_t, error_code&) { return true; }
  bool on_string(string_view, std::size_t, error_code&) {
    take_pending();
    return true;
  }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t value, string_view, error_code&) {
    if (value >= 0)
      store(static_cast<std::uint64_t>(value));
    else
      take_pending();
    return true;
  }
  bool on_uint64(std::uint64_t value, string_view, error_code&) {
    store(value);
    return true;
  }
  bool on_double(double, string_view, error_code&) {
    take_pending();
    return true;
  }
  bool on_bool(bool, error_code&) {
    take_pending();
    return true;
  }
  bool on_null(error_code&) {
    take_pending();
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  enum class Pending : std::uint8_t { None, Usage, Prompt, Completion };

  static constexpr std::size_t kLongestKey = 32;  // longer keys cannot match

  Pending take_pending() { return std::exchange(pending_, Pending::None); }

  void store(std::uint64_t value) {
    switch (take_pending()) {
      case Pending::Prompt:
        usage.prompt_tokens = value;
        break;
      case Pending::Completion:
        usage.completion_tokens = value;
        break;
      default:
        break;
    }
  }

  void append_key(string_view part) {
    if (key_overflow_) return;
    if (key_.size() + part.size() > kLongestKey) {
      key_overflow_ = true;
      key_.clear();
      return;
    }
    key_.append(part.data(), part.size());
  }

  std::size_t depth_ = 0;
  std::size_t usage_depth_ = 0;  // depth of the open usage object, 0 when none is open
  bool root_is_object_ = false;
  Pending pending_ = Pending::None;
  std::string key_;
  bool key_overflow_ = false;
};

// The first reading: simdjson's DOM parser checks the whole document many bytes a step. What it
// refuses (besides invalid documents, numbers beyond 64 bits or a double's range and nesting past
// its depth, which are valid JSON) goes to the exact reader, which decides; what it accepts, the
// exact reader accepts too, with the same numbers of the same kinds, but for one kind of number:
// an exponent too long for the exact reader (which refuses it) is read here as zero. So a
// document with a number read as a zero double goes to the exact reader as well.
struct UsageBuffers {
  simdjson::dom::parser parser;
  std::string padded;  // the document with the spare bytes the parser reads past its end
};

UsageBuffers& usage_buffers() {
  thread_local UsageBuffers buffers;
  return buffers;
}

// What a count's value leaves: an integer from 0 to 2^64-1, or nothing.
void take_count(simdjson::dom::element value, std::optional<std::uint64_t>& count) {
  count.reset();
  std::int64_t signed_count = 0;
  std::uint64_t unsigned_count = 0;
  switch (value.type()) {
    case simdjson::dom::element_type::INT64:
      if (value.get(signed_count) == simdjson::SUCCESS && signed_count >= 0) {
        count = static_cast<std::uint64_t>(signed_count);
      }
      break;
    case simdjson::dom::element_type::UINT64:
      if (value.get(unsigned_count) == simdjson::SUCCESS) count = unsigned_count;
      break;
    default:
      break;
  }
}

// Whether `element` is, or holds at any depth, a number read as a double equal to zero.
bool holds_zero_double(simdjson::dom::element element) {
  switch (element.type()) {
    case simdjson::dom::element_type::ARRAY:
      for (const simdjson::dom::element item : simdjson::dom::array(element)) {
        if (holds_zero_double(item)) return true;
      }
      return false;
    case simdjson::dom::element_type::OBJECT:
      for (const simdjson::dom::key_value_pair member : simdjson::dom::object(element)) {
        if (holds_zero_double(member.value)) return true;
      }
      return false;
    case simdjson::dom::element_type::DOUBLE: {
      double value = 1;
      return element.get(value) == simdjson::SUCCESS && value == 0;
    }
    default:
      return false;
  }
}

// False when the parser refused the document, or it holds a zero double (see above): `usage` is
// then left to the exact reader.
bool read_usage_fast(std::string_view json, ReportedUsage& usage) {
  UsageBuffers& buffers = usage_buffers();
  buffers.padded.reserve(json.size() + simdjson::SIMDJSON_PADDING);
  buffers.padded.assign(json);
  simdjson::dom::element root;
  const bool parsed = buffers.parser.parse(buffers.padded.data(), json.size(), false).get(root) ==
                          simdjson::SUCCESS &&
                      !holds_zero_double(root);
  simdjson::dom::object members;
  if (parsed && root.get(members) == simdjson::SUCCESS) {
    for (const simdjson::dom::key_value_pair member : members) {
      if (member.key != "usage") continue;
      usage = {};  // a later "usage" replaces an earlier one
      simdjson::dom::object counts;
      if (member.value.get(counts) != simdjson::SUCCESS) continue;
      for (const simdjson::dom::key_value_pair count : counts) {
        if (count.key == "prompt_tokens") {
          take_count(count.value, usage.prompt_tokens);
        } else if (count.key == "completion_tokens") {
          take_count(count.value, usage.completion_tokens);
        }
      }
    }
  }
  // What a thread keeps for the next document stays small, whatever this one was.
  constexpr std::size_t kKeep = 64 << 10;
  if (buffers.padded.capacity() > kKeep) std::string().swap(buffers.padded);
  if (buffers.parser.capacity() > kKeep) buffers.parser = simdjson::dom::parser();
  return parsed;
}

// Whether `text` contains "usage" or "\u": both have a 'u', so one search for it finds either.
bool may_name_usage(std::string_view text) {
  for (std::size_t at = text.find('u'); at != std::string_view::npos; at = text.find('u', at + 1)) {
    if ((at > 0 && text[at - 1] == '\\') || text.substr(at).starts_with("usage")) return true;
  }
  return false;
}

void scan_line(std::string_view line, const SseUsageScanner::OnUsage& on_usage) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  constexpr std::string_view kData = "data: ";
  if (!line.starts_with(kData)) return;
  const std::string_view payload = line.substr(kData.size());
  if (payload == "[DONE]") return;
  // Most lines carry content only: parse just those that can name "usage", literally or through
  // an escape.
  if (!may_name_usage(payload)) return;
  const std::optional<ReportedUsage> usage = read_reported_usage(payload);
  if (!usage || !usage->prompt_tokens || !usage->completion_tokens) return;
  if (*usage->prompt_tokens == 0 && *usage->completion_tokens == 0) return;
  on_usage(*usage->prompt_tokens, *usage->completion_tokens);
}

}  // namespace

std::optional<ReportedUsage> read_reported_usage(std::string_view json) {
  ReportedUsage usage;
  if (read_usage_fast(json, usage)) return usage;
  return detail::read_reported_usage_exact(json);
}

void release_usage_buffers() noexcept { usage_buffers() = UsageBuffers(); }

std::optional<ReportedUsage> detail::read_reported_usage_exact(std::string_view json) {
  boost::json::parse_options options;
  // The parser keeps its own stack, so deep nesting costs memory, not recursion.
  options.max_depth = std::numeric_limits<std::size_t>::max();
  boost::json::basic_parser<UsageHandler> parser(options);
  boost::system::error_code ec;
  const std::size_t consumed = parser.write_some(false, json.data(), json.size(), ec);
  if (ec || consumed != json.size()) return std::nullopt;
  return parser.handler().usage;
}

void SseUsageScanner::feed(std::string_view chunk, const OnUsage& on_usage) {
  std::size_t pos = 0;
  if (!partial_.empty()) {
    const std::size_t newline = chunk.find('\n');
    if (newline == std::string_view::npos) {
      keep_partial(chunk);
      return;
    }
    partial_.append(chunk.substr(0, newline));
    scan_line(partial_, on_usage);
    partial_.clear();
    pos = newline + 1;
  }
  // scan_line reads only lines that contain "usage" or "\u": lines wholly inside a chunk that
  // has neither (most chunks) are passed over without being split.
  const std::string_view rest = chunk.substr(pos);
  if (!may_name_usage(rest)) {
    if (!rest.empty() && rest.back() != '\n') {
      const std::size_t last = rest.rfind('\n');
      keep_partial(last == std::string_view::npos ? rest : rest.substr(last + 1));
    }
    return;
  }
  for (std::size_t newline = chunk.find('\n', pos); newline != std::string_view::npos;
       newline = chunk.find('\n', pos)) {
    scan_line(chunk.substr(pos, newline - pos), on_usage);
    pos = newline + 1;
  }
  keep_partial(chunk.substr(pos));
}

void SseUsageScanner::keep_partial(std::string_view tail) {
  partial_.append(tail);
  if (partial_.size() > kMaxPartialLine) {
    partial_.clear();
    partial_.shrink_to_fit();
  }
}

}  // namespace vestigar::server
