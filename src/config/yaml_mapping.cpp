// Maps a YAML document onto Config, strictly.
//
// The YAML reader (yaml_tree) only checks the syntax, so every scalar is interpreted here:
// integers are decimal (`010` is ten), only plain scalars can be numbers or flags (a quoted "5" is
// text), flags are true/false in three spellings (no YAML 1.1 yes/on), a null is never turned into
// the text "null", and a key repeated in a mapping is an error named by its key.
//
// Decisions of our own:
// - A document without content (empty, comments only, or a lone null) is the default
//   configuration: a freshly created, fully commented-out file should just work.
// - A plain scalar given for a text key is taken as the text written, even when it reads as a
//   number or a flag: users write `model: 7b` or `ocr-engine: 123` and mean the text.
// - Only plain scalars are numbers; an explicitly tagged scalar (`!!int 5`) counts as text.
// - Any scalar key that occurs twice in a mapping we map is an error, known key or not; the values
//   of unknown keys are never looked into.
// - An alias stands for its anchored node and reports that node's position.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/yaml_tree.hpp"
#include "log/quoted.hpp"

namespace vestigar::config {
namespace {

// A mapping failure before the position is appended.
struct Failure {
  std::string message;
  YamlMark mark;
};

using Status = std::expected<void, Failure>;

std::unexpected<Failure> fail(const std::string& path, const YamlNode& node, std::string what) {
  return std::unexpected(Failure{path.empty() ? std::move(what) : path + ": " + what, node.mark});
}

ConfigError to_error(const std::string& message, const YamlMark& mark) {
  if (!mark.known()) {
    return ConfigError::parse(message, "Error { message: " + log::quoted(message) + " }");
  }
  const std::string line = std::to_string(mark.line);
  const std::string column = std::to_string(mark.column);
  return ConfigError::parse(message + " at line " + line + " column " + column,
                            "Error { message: " + log::quoted(message) + ", line: " + line +
                                ", column: " + column + " }");
}

// --- Plain scalar forms -------------------------------------------------------------------------

bool is_plain(const YamlNode& node) { return node.is_scalar() && node.plain; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view without_sign(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  return text;
}

bool is_bool_text(std::string_view text) {
  return text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" ||
         text == "FALSE";
}

bool is_true_text(std::string_view text) {
  return text == "true" || text == "True" || text == "TRUE";
}

// [-+]?[0-9]+
bool is_int_text(std::string_view text) {
  const std::string_view digits = without_sign(text);
  return !digits.empty() && std::ranges::all_of(digits, is_digit);
}

bool is_nan_text(std::string_view text) {
  return text == ".nan" || text == ".NaN" || text == ".NAN";
}

bool is_inf_text(std::string_view text) {
  const std::string_view body = without_sign(text);
  return body == ".inf" || body == ".Inf" || body == ".INF";
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, plus .nan and [-+]?.inf; integers included.
bool is_real_text(std::string_view text) {
  if (is_nan_text(text) || is_inf_text(text)) return true;
  std::string_view rest = without_sign(text);
  std::size_t mantissa_digits = 0;
  while (!rest.empty() && is_digit(rest.front())) {
    rest.remove_prefix(1);
    ++mantissa_digits;
  }
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    while (!rest.empty() && is_digit(rest.front())) {
      rest.remove_prefix(1);
      ++mantissa_digits;
    }
  }
  if (mantissa_digits == 0) return false;
  if (!rest.empty() && (rest.front() == 'e' || rest.front() == 'E')) {
    rest = without_sign(rest.substr(1));
    if (rest.empty() || !std::ranges::all_of(rest, is_digit)) return false;
    rest = {};
  }
  return rest.empty();
}

// What a value is, for error messages: "integer `-1`", "string \"abc\"", "map", ...
std::string describe(const YamlNode& node) {
  if (node.is_sequence()) return "sequence";
  if (node.is_mapping()) return "map";
  if (node.is_null()) return "null";
  const std::string& text = node.text;
  if (is_plain(node)) {
    if (is_bool_text(text)) return "boolean `" + text + "`";
    if (is_int_text(text)) return "integer `" + text + "`";
    if (is_real_text(text)) return "floating point `" + text + "`";
  }
  return "string " + log::quoted(text);
}

std::unexpected<Failure> wrong_type(const std::string& path, const YamlNode& node,
                                    std::string_view expected) {
  return fail(path, node,
              "invalid type: " + describe(node) + ", expected " + std::string(expected));
}

// --- Values -------------------------------------------------------------------------------------

Status read_value(const YamlNode& node, const std::string& path, std::string& out) {
  if (!node.is_scalar() || node.is_null()) return wrong_type(path, node, "a string");
  out = node.text;
  return {};
}

Status read_value(const YamlNode& node, const std::string& path, std::optional<std::string>& out) {
  if (node.is_null()) {
    out.reset();
    return {};
  }
  if (!node.is_scalar()) return wrong_type(path, node, "a string or null");
  out = node.text;
  return {};
}

Status read_value(const YamlNode& node, const std::string& path, bool& out) {
  if (!is_plain(node) || !is_bool_text(node.text)) return wrong_type(path, node, "a boolean");
  out = is_true_text(node.text);
  return {};
}

template <std::unsigned_integral U>
requires(!std::same_as<U, bool>) Status
    read_value(const YamlNode& node, const std::string& path, U& out) {
  constexpr std::string_view kExpected = sizeof(U) == 1   ? "u8"
                                         : sizeof(U) == 2 ? "u16"
                                         : sizeof(U) == 4 ? "u32"
                                                          : "u64";
  if (!is_plain(node) || !is_int_text(node.text)) return wrong_type(path, node, kExpected);
  const std::string& text = node.text;
  const std::string_view digits = without_sign(text);
  const bool negative = text.front() == '-';
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  const bool in_range = ec == std::errc{} && end == digits.data() + digits.size() &&
                        value <= std::numeric_limits<U>::max() && !(negative && value != 0);
  if (!in_range) {
    return fail(path, node,
                "invalid value: integer `" + text + "`, expected " + std::string(kExpected));
  }
  out = static_cast<U>(value);
  return {};
}

Status read_value(const YamlNode& node, const std::string& path, float& out) {
  if (!is_plain(node) || !is_real_text(node.text)) return wrong_type(path, node, "f32");
  const std::string& text = node.text;
  if (is_nan_text(text)) {
    out = std::numeric_limits<float>::quiet_NaN();
    return {};
  }
  if (is_inf_text(text)) {
    out = text.front() == '-' ? -std::numeric_limits<float>::infinity()
                              : std::numeric_limits<float>::infinity();
    return {};
  }
  // from_chars takes no leading '+'; a leading '-' is fine.
  const std::string_view number = text.front() == '+' ? std::string_view(text).substr(1) : text;
  const char* first = number.data();
  const char* last = number.data() + number.size();
  // Straight to float: the nearest single-precision value, without double rounding.
  float value = 0.0f;
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec == std::errc::result_out_of_range) {
    // Tiny magnitudes become zero or subnormal; only values beyond the float range are refused.
    double wide = 0.0;
    const auto wide_result = std::from_chars(first, last, wide);
    end = wide_result.ptr;
    if (wide_result.ec == std::errc{} && std::fabs(wide) <= std::numeric_limits<float>::max()) {
      value = static_cast<float>(wide);
      ec = std::errc{};
    }
  }
  if (ec != std::errc{} || end != last) {
    return fail(path, node, "invalid value: floating point `" + text + "`, expected f32");
  }
  out = value;
  return {};
}

Status read_value(const YamlNode& node, const std::string& path, std::vector<std::string>& out) {
  if (!node.is_sequence()) return wrong_type(path, node, "a sequence");
  std::vector<std::string> items;
  items.reserve(node.items.size());
  for (std::size_t i = 0; i < node.items.size(); ++i) {
    std::string item;
    if (auto status = read_value(*node.items[i], path + "[" + std::to_string(i) + "]", item);
        !status) {
      return status;
    }
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// --- Mappings -----------------------------------------------------------------------------------

// Sections are read through `field` like plain values, so their readers must be visible to it.
Status read_value(const YamlNode& node, const std::string& path, ServerConfig& out);
Status read_value(const YamlNode& node, const std::string& path, LlmConfig& out);
Status read_value(const YamlNode& node, const std::string& path, RoutingConfig& out);
Status read_value(const YamlNode& node, const std::string& path, TextCompressionConfig& out);
Status read_value(const YamlNode& node, const std::string& path, ImagePipelineConfig& out);
Status read_value(const YamlNode& node, const std::string& path, ToolExecutionConfig& out);
Status read_value(const YamlNode& node, const std::string& path, CacheConfig& out);
Status read_value(const YamlNode& node, const std::string& path, LoggingConfig& out);

struct Field {
  std::string_view key;
  std::function<Status(const YamlNode& value, const std::string& path)> read;
};

template <typename T>
Field field(std::string_view key, T& target) {
  return {key, [&target](const YamlNode& value, const std::string& path) {
            return read_value(value, path, target);
          }};
}

// Reads the known keys of one mapping in document order; other keys are skipped unread.
Status read_mapping(const YamlNode& map, const std::string& path,
                    std::initializer_list<Field> fields) {
  std::vector<std::string> seen;
  for (const YamlNode::Entry& entry : map.entries) {
    const YamlNode& key = *entry.key;
    if (!key.is_scalar() || key.is_null()) continue;  // a complex or null key names no field
    const std::string& name = key.text;
    const std::string key_path = path.empty() ? name : path + "." + name;
    if (std::ranges::find(seen, name) != seen.end()) {
      return fail(key_path, key, "duplicate key");
    }
    seen.push_back(name);
    const auto known = std::ranges::find(fields, std::string_view(name), &Field::key);
    if (known == fields.end()) continue;
    const YamlNode& value = *entry.value;
    if (auto status = known->read(value, key_path); !status) {
      // An empty value is marked where the next token starts, often on a later line: point at
      // the key instead.
      YamlMark& mark = status.error().mark;
      if (!mark.known() || value.is_null()) mark = key.mark;
      return status;
    }
  }
  return {};
}

// A section given as null (the key and nothing after it) is an empty mapping.
Status read_section(const YamlNode& node, const std::string& path,
                    std::initializer_list<Field> fields) {
  if (node.is_null()) return {};
  if (!node.is_mapping()) return wrong_type(path, node, "a mapping");
  return read_mapping(node, path, fields);
}

Status read_value(const YamlNode& node, const std::string& path, ServerConfig& out) {
  return read_section(
      node, path,
      {field("bind", out.bind), field("upstream-url", out.upstream_url),
       field("upstream-timeout-secs", out.upstream_timeout_secs),
       field("sanitize-tools", out.sanitize_tools),
       field("max-response-bytes", out.max_response_bytes),
       field("max-body-bytes", out.max_body_bytes), field("max-connections", out.max_connections)});
}

Status read_value(const YamlNode& node, const std::string& path, LlmConfig& out) {
  return read_section(
      node, path,
      {field("endpoint", out.endpoint), field("model", out.model),
       field("max-context", out.max_context), field("temperature", out.temperature),
       field("top-p", out.top_p), field("top-k", out.top_k),
       field("repeat-penalty", out.repeat_penalty), field("timeout-secs", out.timeout_secs)});
}

Status read_value(const YamlNode& node, const std::string& path, RoutingConfig& out) {
  // Present section: these two lists fall back to empty, not to their section defaults.
  out.local_only_intents.clear();
  out.remote_only_intents.clear();
  return read_section(node, path,
                      {field("local-only-intents", out.local_only_intents),
                       field("remote-only-intents", out.remote_only_intents),
                       field("confidence-threshold", out.confidence_threshold),
                       field("uncertain-fallback-to-remote", out.uncertain_fallback_to_remote),
                       field("local-answers", out.local_answers), field("streams", out.streams)});
}

Status read_value(const YamlNode& node, const std::string& path, TextCompressionConfig& out) {
  return read_section(node, path,
                      {field("max-files-in-listing", out.max_files_in_listing),
                       field("max-lines-per-file", out.max_lines_per_file),
                       field("max-diff-hunks", out.max_diff_hunks),
                       field("include-file-sizes", out.include_file_sizes),
                       field("include-timestamps", out.include_timestamps)});
}

Status read_value(const YamlNode& node, const std::string& path, ImagePipelineConfig& out) {
  return read_section(
      node, path,
      {field("enabled", out.enabled), field("max-dimension", out.max_dimension),
       field("jpeg-quality", out.jpeg_quality), field("strip-metadata", out.strip_metadata),
       field("ocr-engine", out.ocr_engine),
       field("ocr-fallback-threshold", out.ocr_fallback_threshold),
       field("vision-caption-max-tokens", out.vision_caption_max_tokens),
       field("drop-decorative", out.drop_decorative),
       field("allowed-extensions", out.allowed_extensions),
       field("ignored-directories", out.ignored_directories)});
}

Status read_value(const YamlNode& node, const std::string& path, ToolExecutionConfig& out) {
  // Present section: this list falls back to empty, not to its section default.
  out.require_confirmation_for.clear();
  return read_section(
      node, path,
      {field("enabled", out.enabled), field("allowed-commands", out.allowed_commands),
       field("command-timeout-sec", out.command_timeout_sec),
       field("max-output-bytes", out.max_output_bytes),
       field("require-confirmation-for", out.require_confirmation_for)});
}

Status read_value(const YamlNode& node, const std::string& path, CacheConfig& out) {
  return read_section(
      node, path,
      {field("enabled", out.enabled), field("ttl-minutes", out.ttl_minutes),
       field("similarity-threshold", out.similarity_threshold),
       field("image-hash-cache", out.image_hash_cache), field("cache-dir", out.cache_dir)});
}

Status read_value(const YamlNode& node, const std::string& path, LoggingConfig& out) {
  return read_section(
      node, path,
      {field("level", out.level), field("format", out.format), field("file", out.file),
       field("include-request-id", out.include_request_id)});
}

Status read_root(const YamlNode& root, Config& out) {
  if (root.is_null()) return {};
  if (!root.is_mapping()) return wrong_type("", root, "a mapping");
  return read_mapping(
      root, "",
      {field("server", out.server), field("llm", out.llm), field("routing", out.routing),
       field("text-compression", out.text_compression), field("image-pipeline", out.image_pipeline),
       field("tool-execution", out.tool_execution), field("cache", out.cache),
       field("logging", out.logging)});
}

}  // namespace

std::expected<Config, ConfigError> Config::from_yaml(std::string_view text) {
  const std::expected<YamlStream, YamlError> stream = YamlStream::parse(text);
  if (!stream) return std::unexpected(to_error(stream.error().message, stream.error().mark));
  const std::vector<const YamlNode*>& documents = stream->documents();
  if (documents.size() > 1) {
    return std::unexpected(to_error(
        "a configuration holds one YAML document, found " + std::to_string(documents.size()),
        documents[1]->mark));
  }
  Config config;
  if (documents.empty()) return config;
  if (auto status = read_root(*documents.front(), config); !status) {
    return std::unexpected(to_error(status.error().message, status.error().mark));
  }
  return config;
}

}  // namespace vestigar::config
