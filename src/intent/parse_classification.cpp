/*
 * Turns a model's free-form answer into an IntentClassification. parse_classification takes the
 * part that looks like JSON from find_candidate, and read_fields streams it through Boost.JSON's
 * basic_parser, whose callbacks on ClassificationHandler fill a Fields record without building a
 * document tree. The callbacks share a depth counter, the current member and one text buffer, so
 * that buffer has to be empty again once a key, string or number is complete. Broken JSON is an
 * error, while valid JSON that lacks the expected members still succeeds with defaults.
 */
#include "intent/parse_classification.hpp"

#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

namespace vestigar::intent {
namespace {

namespace json = boost::json;

// Unicode White_Space at `text[at]`: its length in bytes, or 0.
std::size_t white_space_length(std::string_view text, std::size_t at) {
  // Reads past the end give 0, which matches no white space byte, so a sequence cut short at the
  // end of the text is not taken for a space. Going through unsigned char keeps bytes such as 0xE2
  // from turning negative where char is signed.
  const auto byte = [&](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0U;
  };
  const unsigned b0 = byte(at);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  if (b0 == 0xC2 && (byte(at + 1) == 0x85 || byte(at + 1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (b0 == 0xE1 && byte(at + 1) == 0x9A && byte(at + 2) == 0x80) return 3;    // U+1680
  if (b0 == 0xE2) {
    const unsigned b1 = byte(at + 1);
    const unsigned b2 = byte(at + 2);
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  }
  if (b0 == 0xE3 && byte(at + 1) == 0x80 && byte(at + 2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  while (const std::size_t n = white_space_length(text, 0)) text.remove_prefix(n);
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (const std::size_t n : {1U, 2U, 3U}) {
      // The match has to reach exactly to the end: in "a b" the two-byte try finds a space of
      // length 1 at the second last place, and 1 is not 2, so the b stays. A text ending in E2 80
      // 83 fails for one and two bytes and loses all three on the third try.
      if (text.size() >= n && white_space_length(text, text.size() - n) == n) {
        text.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

// The text between the model's prose and the JSON it was asked for.
std::string_view find_candidate(std::string_view answer) {
  constexpr std::string_view kOpeningFence = "```json";
  constexpr std::string_view kFence = "```";
  if (const std::size_t fence = answer.find(kOpeningFence); fence != std::string_view::npos) {
    std::size_t start = answer.find('[', fence);
    if (start == std::string_view::npos) start = answer.find('{', fence);
    if (start != std::string_view::npos) {
      const std::size_t end = answer.find(kFence, start);
      return answer.substr(start, end == std::string_view::npos ? end : end - start);
    }
  }
  // When the last closing bracket comes before the first opening one there is no span to take;
  // the next rule is tried instead, as if that bracket kind were absent.
  for (const auto& [open, close] : {std::pair{'{', '}'}, std::pair{'[', ']'}}) {
    // Braces come first, so for x {"a":[1]} y the span is the whole object {"a":[1]} and not the
    // array inside it.
    const std::size_t first = answer.find(open);
    const std::size_t last = answer.rfind(close);
    if (first != std::string_view::npos && last != std::string_view::npos && first < last) {
      return answer.substr(first, last - first + 1);
    }
  }
  return trim_white_space(answer);
}

// The nearest float to a JSON number text, not clamped; beyond the float range ±infinity, below
// its smallest subnormal ±0. `approx` is the parser's own reading, used only for the direction.
float nearest_float(std::string_view number, double approx) {
  // Parsing straight to float rounds once; going through the double could round twice and land on
  // a neighbour.
  float value = 0.0f;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    const bool negative = !number.empty() && number.front() == '-';
    // from_chars leaves value untouched here and reports overflow and underflow alike, so the size
    // of approx tells them apart: 1e40 becomes infinity, and -1e-60 becomes -0.
    value = approx > 1.0 || approx < -1.0 ? std::numeric_limits<float>::infinity() : 0.0f;
    return negative ? -value : value;
  }
  if (ec != std::errc{} || end != number.data() + number.size()) {
    return static_cast<float>(approx);  // not expected: the parser validated the text
  }
  return value;
}

// An empty optional means that the key was absent or that its last value had the wrong type;
// parse_classification chooses the defaults.
struct Fields {
  std::optional<std::string> intent;
  std::optional<float> confidence;
  std::optional<std::string> reasoning;
  std::optional<std::string> sub_intent;
};

// Reads only the members of a top-level object; nested values and non-object documents are
// validated and ignored. A repeated key counts with its last value.
class ClassificationHandler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  Fields fields;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    // Runs before the depth goes up, while at_member still holds, so that in
    // {"intent":"shell","intent":{}} the nested object clears the first value.
    other_value();
    if (depth_ == 0) top_is_object_ = true;
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(json::error_code&) {
    other_value();
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    // Long or split text arrives in pieces: the parts gather in buffer_ and the final call appends
    // the last one. Keys at deeper levels are skipped, which also leaves member_ untouched by
    // them.
    if (at_member()) buffer_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view part, std::size_t, json::error_code&) {
    if (!at_member()) return true;
    buffer_.append(part.data(), part.size());
    member_ = buffer_ == "intent"       ? Member::Intent
              : buffer_ == "confidence" ? Member::Confidence
              : buffer_ == "reasoning"  ? Member::Reasoning
              : buffer_ == "sub_intent" ? Member::SubIntent
                                        : Member::Other;
    buffer_.clear();
    return true;
  }

  bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
    if (at_member()) buffer_.append(part.data(), part.size());
    return true;
  }
  bool on_string(json::string_view part, std::size_t, json::error_code&) {
    if (!at_member()) return true;
    buffer_.append(part.data(), part.size());
    // Clearing comes first because the value may belong to confidence: a string there has no field
    // to go to, yet must still drop an earlier number.
    other_value();
    if (std::optional<std::string>* field = string_field()) *field = std::move(buffer_);
    buffer_.clear();
    return true;
  }

  bool on_number_part(json::string_view part, json::error_code&) {
    if (at_member()) buffer_.append(part.data(), part.size());
    return true;
  }
  bool on_int64(std::int64_t value, json::string_view part, json::error_code&) {
    // The conversion may lose low digits of a large integer, which does not matter: the stored
    // value comes from the digits in the text.
    return number(static_cast<double>(value), part);
  }
  bool on_uint64(std::uint64_t value, json::string_view part, json::error_code&) {
    return number(static_cast<double>(value), part);
  }
  bool on_double(double value, json::string_view part, json::error_code&) {
    return number(value, part);
  }

  bool on_bool(bool, json::error_code&) {
    other_value();
    return true;
  }
  bool on_null(json::error_code&) {
    other_value();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  enum class Member : std::uint8_t { Other, Intent, Confidence, Reasoning, SubIntent };

  // True for the keys and values directly inside the outermost object. In [{"intent":"shell"}] the
  // depth is 1 inside the array, but top_is_object_ stays false, so nothing is read.
  bool at_member() const noexcept { return top_is_object_ && depth_ == 1; }

  std::optional<std::string>* string_field() noexcept {
    switch (member_) {
      case Member::Intent:
        return &fields.intent;
      case Member::Reasoning:
        return &fields.reasoning;
      case Member::SubIntent:
        return &fields.sub_intent;
      case Member::Confidence:
      case Member::Other:
        break;
    }
    return nullptr;
  }

  // A member value of any type forgets an earlier value of the same key.
  void other_value() {
    if (!at_member()) return;
    if (std::optional<std::string>* field = string_field()) field->reset();
    if (member_ == Member::Confidence) fields.confidence.reset();
  }

  bool number(double approx, json::string_view part) {
    if (!at_member()) return true;
    buffer_.append(part.data(), part.size());
    other_value();
    if (member_ == Member::Confidence) fields.confidence = nearest_float(buffer_, approx);
    buffer_.clear();
    return true;
  }

  std::size_t depth_ = 0;
  bool top_is_object_ = false;
  Member member_ = Member::Other;
  std::string buffer_;  // the key, string or number text being read
};

error::Result<Fields> read_fields(std::string_view candidate) {
  json::parse_options options;
  options.max_depth = 128;
  json::basic_parser<ClassificationHandler> parser(options);
  json::error_code ec;
  const std::size_t consumed = parser.write_some(false, candidate.data(), candidate.size(), ec);
  // The parser stops after one complete document; leftover text, such as the second object in {}
  // {}, becomes an error here.
  if (!ec && consumed != candidate.size()) ec = json::error::extra_data;
  if (ec) {
    return std::unexpected(error::ProxyError::intent(fmt::format(
        "Failed to parse intent classification: {} (offset={})", ec.message(), consumed)));
  }
  return std::move(parser.handler().fields);
}

}  // namespace

error::Result<IntentClassification> parse_classification(std::string_view answer) {
  auto fields = read_fields(find_candidate(answer));
  if (!fields) return std::unexpected(std::move(fields.error()));
  IntentClassification result;
  // A top-level array such as [1, 2] parses without error and reaches this point with no fields,
  // giving Unknown, 0 and the stock reasoning.
  result.intent = fields->intent ? parse_intent(*fields->intent) : Intent::Unknown;
  result.confidence = fields->confidence.value_or(0.0f);
  result.reasoning = fields->reasoning ? std::move(*fields->reasoning) : "No reasoning provided";
  result.sub_intent = std::move(fields->sub_intent);
  return result;
}

}  // namespace vestigar::intent
