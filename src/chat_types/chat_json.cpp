#include "chat_types/chat_json.hpp"

// Reading runs Boost.JSON's validating push parser once, with a handler that maps the events
// straight onto the records. Only when that handler rejects the document is the input validated
// once more, so that a document which is not JSON at all is reported as such (a syntax failure)
// even when its first mismatch with the record comes before its first syntax error.
//
// Failure positions: "line" is 1 + the number of line feeds before the position; "column" is the
// number of bytes between the last line feed and the position, the position itself included. The
// position is the last byte the reader looked at: the offending byte of a syntax error (or the
// last byte of the input at an unexpected end), the last byte of the offending value otherwise (a
// string's closing quote, a number's last digit, a container's opening bracket when the container
// itself is the wrong type, its closing bracket for a missing field or a wrong length).

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "chat_types/chat_json_detail.hpp"
#include "chat_types/escape_copy.hpp"
#include "chat_types/json_writer.hpp"
#include "chat_types/record_tables.hpp"
#include "log/quoted.hpp"

namespace vestigar::chat_types {
namespace {

namespace bj = boost::json;
using bj::error_code;
using namespace tables;

// ---------------------------------------------------------------------------------------------
// Messages

constexpr std::string_view kUntaggedContent =
    "data did not match any variant of untagged enum MessageContent";
constexpr std::string_view kUntaggedToolChoice =
    "data did not match any variant of untagged enum ToolChoice";
constexpr std::string_view kRoleVariants =
    "one of `system`, `user`, `assistant`, `tool`, `developer`";
constexpr std::string_view kPartVariants = "`text` or `image_url`";

// Which parser event a failure happened at: Boost.JSON's consumed count points at a different
// byte of the token for each.
enum class Event : std::uint8_t { Open, Close, String, Key, Number, True, False, Null };

std::size_t last_byte(Event event, std::size_t consumed) {
  switch (event) {
    case Event::Number:
      return consumed == 0 ? 0 : consumed - 1;  // reported past the last digit
    case Event::True:
    case Event::Null:
      return consumed + 3;  // reported at the first letter
    case Event::False:
      return consumed + 4;
    default:
      return consumed;  // at the closing quote or the bracket
  }
}

// " at line {} column {}" for a position given as the count of bytes read through it.
std::string at(std::string_view input, std::size_t through) {
  through = std::min(through, input.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < through; ++i) {
    if (input[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::string out = " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(through - line_start);
  return out;
}

std::string float_text(double value) {
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  std::string out(buf, end);
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

std::string backticked(std::string_view what, std::string_view value) {
  std::string out(what);
  out += " `";
  out += value;
  out += '`';
  return out;
}

// A scalar event, for descriptions of what was found.
struct Scalar {
  enum class Kind : std::uint8_t { String, Int, UInt, Double, Bool, Null };
  explicit Scalar(Kind k) : kind(k) {}

  Kind kind;
  std::string_view text;  // String
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  bool b = false;

  std::string describe() const {
    switch (kind) {
      case Kind::String:
        return "string " + log::quoted(text);
      case Kind::Int:
        return backticked("integer", std::to_string(i));
      case Kind::UInt:
        return backticked("integer", std::to_string(u));
      case Kind::Double:
        return backticked("floating point", float_text(d));
      case Kind::Bool:
        return backticked("boolean", b ? "true" : "false");
      case Kind::Null:
        return "null";
    }
    return "null";
  }
  Event event() const {
    switch (kind) {
      case Kind::String:
        return Event::String;
      case Kind::Bool:
        return b ? Event::True : Event::False;
      case Kind::Null:
        return Event::Null;
      default:
        return Event::Number;
    }
  }
};

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string out = "invalid value: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

std::string expected_text(Type type, Node child) {
  switch (type) {
    case Type::Str:
    case Type::Text:
    case Type::PartType:
      return "a string";
    case Type::U32:
      return "u32";
    case Type::U64:
      return "u64";
    case Type::F32:
      return "f32";
    case Type::Bool:
      return "a boolean";
    case Type::Role:
      return "enum Role";
    case Type::List:
    case Type::Stop:
      return "a sequence";
    case Type::Record:
      return "struct " + std::string(spec(child).name);
    default:
      return "any value";
  }
}

// ---------------------------------------------------------------------------------------------
// Unnamed members

// The text of a JSON string literal as this reader captures it (escaped by the writer's rules);
// nothing when `json` is another kind of value.
std::optional<std::string> captured_string(std::string_view json) {
  if (json.size() < 2 || json.front() != '"') return std::nullopt;
  json = json.substr(1, json.size() - 2);
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] != '\\') {
      out.push_back(json[i]);
      continue;
    }
    switch (json[++i]) {
      case 'b':
        out.push_back('\b');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'u': {  // only \u00xx: control characters
        unsigned code = 0;
        std::from_chars(json.data() + i + 3, json.data() + i + 5, code, 16);
        out.push_back(static_cast<char>(code));
        i += 4;
        break;
      }
      default:  // '"' and '\\'
        out.push_back(json[i]);
    }
  }
  return out;
}

bool read_image_url(std::string_view json, ImageUrl& out);

// ---------------------------------------------------------------------------------------------
// The mapping handler

struct Failure {
  std::string message;
  Event event = Event::Open;
  ReadError::Kind kind = ReadError::Kind::Data;
};

class RecordHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  RecordHandler(Node root, void* target) : root_(root), root_target_(target) {
    frames_.reserve(16);
  }

  const std::optional<Failure>& failure() const { return failure_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_comment_part(bj::string_view, error_code&) { return true; }
  bool on_comment(bj::string_view, error_code&) { return true; }

  bool on_object_begin(error_code& ec) { return ok(open(true), ec); }
  bool on_array_begin(error_code& ec) { return ok(open(false), ec); }

  bool on_object_end(std::size_t n, error_code& ec) {
    --depth_;
    if (skip_ > 0) return ok(skip_close(), ec);
    if (capture_ != nullptr) {
      capture_close();
      return true;
    }
    if (json_depth_ > 0) {
      json_.push_object(n);
      return ok(json_close(), ec);
    }
    return ok(close(), ec);
  }

  bool on_array_end(std::size_t n, error_code& ec) {
    --depth_;
    if (skip_ > 0) return ok(skip_close(), ec);
    if (capture_ != nullptr) {
      capture_close();
      return true;
    }
    if (json_depth_ > 0) {
      json_.push_array(n);
      return ok(json_close(), ec);
    }
    return ok(close(), ec);
  }

  bool on_key_part(bj::string_view s, std::size_t, error_code&) {
    if (skip_ >= 0) return true;
    if (capture_ != nullptr) {
      capture_text_part(s, true);
    } else if (json_depth_ > 0) {
      json_.push_chars(s);
    } else {
      pending_.append(s.data(), s.size());
    }
    return true;
  }

  bool on_key(bj::string_view s, std::size_t, error_code& ec) {
    if (skip_ >= 0) return true;
    if (capture_ != nullptr) {
      capture_key(s);
      return true;
    }
    if (json_depth_ > 0) {
      json_.push_key(s);
      return true;
    }
    return ok(key(take_pending(s)), ec);
  }

  bool on_string_part(bj::string_view s, std::size_t, error_code&) {
    if (skip_ >= 0) return true;
    if (capture_ != nullptr) {
      capture_text_part(s, false);
    } else if (json_depth_ > 0) {
      json_.push_chars(s);
    } else {
      pending_.append(s.data(), s.size());
    }
    return true;
  }

  bool on_string(bj::string_view s, std::size_t, error_code& ec) {
    if (skip_ >= 0) return ok(skip_scalar(), ec);
    if (capture_ != nullptr) {
      capture_string(s);
      return true;
    }
    if (json_depth_ > 0) {
      json_.push_string(s);
      return true;
    }
    Scalar v{Scalar::Kind::String};
    v.text = take_pending(s);
    return ok(scalar(v), ec);
  }

  bool on_number_part(bj::string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }

  bool on_int64(std::int64_t i, bj::string_view s, error_code& ec) {
    if (skip_ < 0 && capture_ != nullptr) {
      capture_number(s);
      return true;
    }
    number_.clear();
    if (skip_ >= 0) return ok(skip_scalar(), ec);
    if (json_depth_ > 0) {
      json_.push_int64(i);
      return true;
    }
    Scalar v{Scalar::Kind::Int};
    v.i = i;
    return ok(scalar(v), ec);
  }

  bool on_uint64(std::uint64_t u, bj::string_view s, error_code& ec) {
    if (skip_ < 0 && capture_ != nullptr) {
      capture_number(s);
      return true;
    }
    number_.clear();
    if (skip_ >= 0) return ok(skip_scalar(), ec);
    if (json_depth_ > 0) {
      json_.push_uint64(u);
      return true;
    }
    Scalar v{Scalar::Kind::UInt};
    v.u = u;
    return ok(scalar(v), ec);
  }

  bool on_double(double d, bj::string_view s, error_code& ec) {
    if (!std::isfinite(d)) {
      number_.clear();
      return ok(fail("number out of range", Event::Number, ReadError::Kind::Syntax), ec);
    }
    if (skip_ < 0 && capture_ != nullptr) {
      capture_number(s);
      return true;
    }
    // Boost's own conversion is not always correctly rounded; values are kept exactly.
    std::string_view text(s.data(), s.size());
    if (!number_.empty()) {
      number_.append(s.data(), s.size());
      text = number_;
    }
    double exact = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), exact);
    if (err == std::errc() && end == text.data() + text.size()) d = exact;
    number_.clear();
    if (skip_ >= 0) return ok(skip_scalar(), ec);
    if (json_depth_ > 0) {
      json_.push_double(d);
      return true;
    }
    Scalar v{Scalar::Kind::Double};
    v.d = d;
    return ok(scalar(v), ec);
  }

  bool on_bool(bool b, error_code& ec) {
    if (skip_ >= 0) return ok(skip_scalar(), ec);
    if (capture_ != nullptr) {
      capture_literal(b ? "true" : "false");
      return true;
    }
    if (json_depth_ > 0) {
      json_.push_bool(b);
      return true;
    }
    Scalar v{Scalar::Kind::Bool};
    v.b = b;
    return ok(scalar(v), ec);
  }

  bool on_null(error_code& ec) {
    if (skip_ >= 0) return ok(skip_scalar(), ec);
    if (capture_ != nullptr) {
      capture_literal("null");
      return true;
    }
    if (json_depth_ > 0) {
      json_.push_null();
      return true;
    }
    return ok(scalar(Scalar{Scalar::Kind::Null}), ec);
  }

 private:
  // One open record or array of the typed mapping.
  struct Frame {
    Node node;
    void* target;
    std::uint32_t depth;  // container depth of this frame's own container
    std::uint32_t seen = 0;
    std::uint32_t index = 0;  // array form: values given so far; arrays: elements
    int field = -1;           // object form: the field whose value comes next
    bool array_form = false;
    // A failure inside a soft frame is not reported as it is: the frame's value is skipped to
    // its end and the frame decides what the failure means (untagged values, content parts).
    bool soft = false;
    // Content parts: the tag and whether `text`/`image_url` held something unusable.
    std::uint8_t tag = 0;  // 0 none, 1 text, 2 image_url, 3 other
    bool text_bad = false;
    bool image_bad = false;
    // Content parts: how often `text` and `image_url` came, kept as unnamed members or not.
    std::uint32_t text_count = 0;
    std::uint32_t image_count = 0;
  };

  // One open container of a captured value.
  struct CaptureLevel {
    struct Member {
      std::size_t key;    // the key's opening quote
      std::size_t colon;  // the colon after the key
      std::size_t end;    // one past the value
    };
    bool object = false;
    bool any = false;             // a member or element was written
    std::size_t open = 0;         // the opening bracket
    std::vector<Member> members;  // objects only
  };

  static bool ok(bool result, error_code& ec) {
    if (!result) ec = bj::error::exception;
    return result;
  }

  std::string_view take_pending(bj::string_view last) {
    if (pending_.empty()) return {last.data(), last.size()};
    pending_.append(last.data(), last.size());
    scratch_.swap(pending_);
    pending_.clear();
    return scratch_;
  }

  // The text of a string as a string of its own. A string that came in parts (long, or with
  // escapes) already sits whole in scratch_: its buffer is handed over instead of copied.
  std::string own_text(std::string_view text) {
    if (!scratch_.empty() && text.data() == scratch_.data() && text.size() == scratch_.size()) {
      return std::exchange(scratch_, std::string());
    }
    return std::string(text);
  }

  bool fail(std::string message, Event event, ReadError::Kind kind = ReadError::Kind::Data) {
    std::size_t soft = frames_.size();
    if (kind == ReadError::Kind::Data) {
      while (soft > 0 && !frames_[soft - 1].soft) --soft;
    } else {
      soft = 0;
    }
    if (soft == 0) {
      failure_ = Failure{std::move(message), event, kind};
      return false;
    }
    frames_.resize(soft);
    const Frame& frame = frames_.back();
    if (depth_ < frame.depth) return soft_failed();
    skip_ = static_cast<int>(depth_ - frame.depth + 1);
    recovering_ = true;
    return true;
  }

  // The top frame is a soft frame whose value held a failure and has now been read to its end.
  bool soft_failed() {
    const Node node = frames_.back().node;
    frames_.pop_back();
    switch (node) {
      case Node::ImageUrl:
        frames_.back().image_bad = true;
        return true;
      case Node::ToolChoiceObject:
        return fail(std::string(kUntaggedToolChoice), Event::Close);
      default:
        return fail(std::string(kUntaggedContent), Event::Close);
    }
  }

  bool skip_scalar() {
    if (skip_ > 0) return true;
    skip_ = -1;
    return true;
  }

  bool skip_close() {
    if (--skip_ > 0) return true;
    skip_ = -1;
    if (recovering_) {
      recovering_ = false;
      return soft_failed();
    }
    return true;
  }

  bool json_close() {
    if (--json_depth_ > 0) return true;
    *json_target_ = JsonValue(json_.release());
    return true;
  }

  // Capturing: the next value is written as compact JSON text to `out`, whatever its shape.
  void begin_capture(std::string* out) {
    capture_ = out;
    capture_levels_ = 0;
    capture_in_text_ = false;
  }

  // Before a value: the comma between the elements of an array (a member's comma comes before
  // its key).
  void capture_separate() {
    if (capture_levels_ == 0) return;
    CaptureLevel& level = levels_[capture_levels_ - 1];
    if (level.object) return;
    if (level.any) capture_->push_back(',');
    level.any = true;
  }

  void capture_value_done() {
    if (capture_levels_ == 0) {
      capture_ = nullptr;
      return;
    }
    CaptureLevel& level = levels_[capture_levels_ - 1];
    if (level.object) level.members.back().end = capture_->size();
  }

  void capture_open(bool object) {
    capture_separate();
    if (capture_levels_ == levels_.size()) levels_.emplace_back();
    CaptureLevel& level = levels_[capture_levels_++];
    level.object = object;
    level.any = false;
    level.open = capture_->size();
    level.members.clear();
    capture_->push_back(object ? '{' : '[');
  }

  void capture_close() {
    CaptureLevel& level = levels_[--capture_levels_];
    capture_->push_back(level.object ? '}' : ']');
    if (level.object && level.members.size() > 1) merge_repeated_captured_keys(level);
    capture_value_done();
  }

  // A key or string, or a piece of one: strings come in pieces when they are long or escaped.
  void capture_text_part(bj::string_view piece, bool is_key) {
    if (!capture_in_text_) {
      if (is_key) {
        CaptureLevel& level = levels_[capture_levels_ - 1];
        if (level.any) capture_->push_back(',');
        level.any = true;
        level.members.push_back({capture_->size(), 0, 0});
      } else {
        capture_separate();
      }
      capture_->push_back('"');
      capture_in_text_ = true;
    }
    append_json_string_content(*capture_, std::string_view(piece.data(), piece.size()));
  }

  void capture_key(bj::string_view last) {
    capture_text_part(last, true);
    capture_->push_back('"');
    levels_[capture_levels_ - 1].members.back().colon = capture_->size();
    capture_->push_back(':');
    capture_in_text_ = false;
  }

  void capture_string(bj::string_view last) {
    capture_text_part(last, false);
    capture_->push_back('"');
    capture_in_text_ = false;
    capture_value_done();
  }

  void capture_literal(std::string_view text) {
    capture_separate();
    capture_->append(text);
    capture_value_done();
  }

  // Numbers keep the text they came in, so that no digit of a large or precise one changes.
  void capture_number(bj::string_view last) {
    capture_separate();
    capture_->append(number_);
    capture_->append(last.data(), last.size());
    number_.clear();
    capture_value_done();
  }

  // The object just closed at `level` has repeated keys: each key keeps its first place and its
  // last value. Keys compare in their written form, which is one text per decoded key.
  void merge_repeated_captured_keys(const CaptureLevel& level) {
    const std::string_view text = *capture_;
    const auto& members = level.members;
    auto key_at = [&](std::size_t i) {
      return text.substr(members[i].key, members[i].colon - members[i].key);
    };
    const std::vector<std::uint32_t> plan = repeated_keys_plan(members.size(), key_at);
    if (plan.empty()) return;
    std::string merged = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (plan[i] == kRepeated) continue;
      if (merged.size() > 1) merged.push_back(',');
      const auto& last = members[plan[i]];
      merged += key_at(i);
      merged += text.substr(last.colon, last.end - last.colon);
    }
    merged.push_back('}');
    capture_->replace(level.open, std::string::npos, merged);
  }

  // The value of a key that the record at the top does not name: kept when the record keeps
  // unnamed members, skipped otherwise.
  void keep_or_skip(Frame& frame, std::string_view name) {
    frame.field = -1;
    ExtraMembers* extra = extras_of(frame.node, frame.target);
    if (extra == nullptr) {
      skip_ = 0;
      return;
    }
    extra->push_back(JsonMember{std::string(name), {}});
    begin_capture(&extra->back().value);
  }

  bool key(std::string_view name) {
    Frame& frame = frames_.back();
    if (frame.node == Node::ContentPart) return part_key(frame, name);
    const auto fields = spec(frame.node).fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != name) continue;
      const std::uint32_t bit = 1u << i;
      if (frame.seen & bit) return fail(backticked("duplicate field", name), Event::Key);
      frame.seen |= bit;
      frame.field = static_cast<int>(i);
      return true;
    }
    keep_or_skip(frame, name);
    return true;
  }

  // A content part's fields depend on its tag, which may come last: until the tag is known,
  // `text` and `image_url` are kept as unnamed members and taken out when the part closes.
  bool part_key(Frame& frame, std::string_view name) {
    int field = -1;
    if (name == "type") {
      field = 0;
    } else if (name == "text") {
      ++frame.text_count;
      if (frame.tag == 1) field = 1;
    } else if (name == "image_url") {
      ++frame.image_count;
      if (frame.tag == 2) field = 2;
    }
    if (field < 0) {
      keep_or_skip(frame, name);
      return true;
    }
    const std::uint32_t bit = 1u << field;
    const bool repeated = (frame.seen & bit) || (field == 1 && frame.text_count > 1) ||
                          (field == 2 && frame.image_count > 1);
    if (repeated) return fail(backticked("duplicate field", name), Event::Key);
    frame.seen |= bit;
    frame.field = field;
    return true;
  }

  // The field (of the top record frame) that the next value belongs to; -1 when the value is to
  // be skipped.
  int next_field(Frame& frame) {
    if (!frame.array_form) return frame.field;
    const std::uint32_t position = frame.index++;
    if (position >= array_length(frame.node)) return -1;
    frame.seen |= 1u << position;
    if (frame.node == Node::ContentPart && position == 1) {
      // Array form of a tagged part: the tag, then the variant's one value.
      return frame.tag == 2 ? 2 : 1;
    }
    return static_cast<int>(position);
  }

  void push(Node node, void* target, bool array_form, bool soft = false) {
    Frame frame{node, target, depth_};
    frame.array_form = array_form;
    frame.soft = soft;
    frames_.push_back(frame);
  }

  static JsonValue* json_slot(void* slot, bool optional) {
    if (optional) return &static_cast<std::optional<JsonValue>*>(slot)->emplace();
    return static_cast<JsonValue*>(slot);
  }

  bool open(bool object) {
    ++depth_;
    if (skip_ >= 0) {
      ++skip_;
      return true;
    }
    if (capture_ != nullptr) {
      capture_open(object);
      return true;
    }
    if (json_depth_ > 0) {
      ++json_depth_;
      return true;
    }
    const Event event = Event::Open;
    const char* found = object ? "map" : "sequence";
    if (frames_.empty()) {
      push(root_, root_target_, !object);
      return true;
    }
    Frame& frame = frames_.back();
    if (is_list(frame.node)) {
      if (frame.node == Node::Strings) return fail(invalid_type(found, "a string"), event);
      ++frame.index;
      void* element = append_element(frame.node, frame.target);
      push(element_of(frame.node), element, !object);
      return true;
    }
    const int index = next_field(frame);
    if (index < 0) {
      skip_ = 1;
      return true;
    }
    const Field& field = spec(frame.node).fields[static_cast<std::size_t>(index)];
    void* slot = member(frame.node, frame.target, index);
    switch (field.type) {
      case Type::Content: {
        auto& content = *static_cast<MessageContent*>(slot);
        if (object) {
          push(Node::Parts, nullptr, false, true);
          return fail(invalid_type(found, "a sequence"), event);
        }
        content = MessageContent(std::vector<ContentPart>{});
        push(Node::Parts, &content.parts(), false, true);
        return true;
      }
      case Type::ToolChoice: {
        auto& choice = *static_cast<std::optional<ToolChoice>*>(slot);
        choice.emplace(ToolChoiceObject{});
        push(Node::ToolChoiceObject, &std::get<ToolChoiceObject>(*choice), !object, true);
        return true;
      }
      case Type::Json:
        json_.reset();
        json_target_ = json_slot(slot, field.optional);
        json_depth_ = 1;
        return true;
      case Type::Stop: {
        if (object) return fail(invalid_type(found, "a sequence"), event);
        auto& stop = static_cast<std::optional<Stop>*>(slot)->emplace(std::vector<std::string>{});
        push(Node::Strings, &std::get<std::vector<std::string>>(stop), false);
        return true;
      }
      case Type::Record:
        push(field.child, place_child(field.child, slot, field.optional), !object,
             frame.node == Node::ContentPart);
        return true;
      case Type::List:
        if (object) return fail(invalid_type(found, "a sequence"), event);
        push(field.child, place_child(field.child, slot, field.optional), false);
        return true;
      default:
        if (frame.node == Node::ContentPart && index == 1) {
          frame.text_bad = true;
          skip_ = 1;
          return true;
        }
        return fail(invalid_type(found, expected_text(field.type, field.child)), event);
    }
  }

  bool scalar(const Scalar& v) {
    const Event event = v.event();
    if (frames_.empty()) {
      return fail(invalid_type(v.describe(), expected_text(Type::Record, root_)), event);
    }
    Frame& frame = frames_.back();
    if (is_list(frame.node)) {
      if (frame.node == Node::Strings) {
        if (v.kind != Scalar::Kind::String)
          return fail(invalid_type(v.describe(), "a string"), event);
        static_cast<std::vector<std::string>*>(frame.target)->push_back(own_text(v.text));
        return true;
      }
      const Node element = element_of(frame.node);
      const std::string expected = frame.node == Node::Parts
                                       ? std::string("internally tagged enum ContentPart")
                                       : expected_text(Type::Record, element);
      return fail(invalid_type(v.describe(), expected), event);
    }
    const int index = next_field(frame);
    if (index < 0) return true;
    const Field& field = spec(frame.node).fields[static_cast<std::size_t>(index)];
    void* slot = member(frame.node, frame.target, index);
    const bool is_null = v.kind == Scalar::Kind::Null;
    // Null is absent, except in a JSON value, which keeps it, and where a function goes.
    if (is_null && field.optional && field.type != Type::Json && !field.function_only) {
      return true;
    }
    auto wrong_type = [&] {
      return fail(invalid_type(v.describe(), expected_text(field.type, field.child)), event);
    };
    switch (field.type) {
      case Type::Str:
      case Type::Text:
        if (v.kind != Scalar::Kind::String) {
          if (frame.node == Node::ContentPart) {
            frame.text_bad = true;
            return true;
          }
          return wrong_type();
        }
        if (field.type == Type::Text) {
          *static_cast<JsonString*>(slot) = own_text(v.text);
        } else if (field.optional) {
          static_cast<std::optional<std::string>*>(slot)->emplace(own_text(v.text));
        } else {
          *static_cast<std::string*>(slot) = own_text(v.text);
        }
        return true;
      case Type::U32:
      case Type::U64: {
        const std::uint64_t max = field.type == Type::U32
                                      ? std::numeric_limits<std::uint32_t>::max()
                                      : std::numeric_limits<std::uint64_t>::max();
        const char* expected = field.type == Type::U32 ? "u32" : "u64";
        std::uint64_t value = 0;
        if (v.kind == Scalar::Kind::Int) {
          if (v.i < 0) return fail(invalid_value(v.describe(), expected), event);
          value = static_cast<std::uint64_t>(v.i);
        } else if (v.kind == Scalar::Kind::UInt) {
          value = v.u;
        } else {
          return wrong_type();
        }
        if (value > max) return fail(invalid_value(v.describe(), expected), event);
        if (field.type == Type::U64) {
          *static_cast<std::uint64_t*>(slot) = value;
        } else if (field.optional) {
          *static_cast<std::optional<std::uint32_t>*>(slot) = static_cast<std::uint32_t>(value);
        } else {
          *static_cast<std::uint32_t*>(slot) = static_cast<std::uint32_t>(value);
        }
        return true;
      }
      case Type::F32: {
        float value = 0;
        if (v.kind == Scalar::Kind::Int) {
          value = static_cast<float>(v.i);
        } else if (v.kind == Scalar::Kind::UInt) {
          value = static_cast<float>(v.u);
        } else if (v.kind == Scalar::Kind::Double) {
          value = to_f32(v.d);
        } else {
          return wrong_type();
        }
        *static_cast<std::optional<float>*>(slot) = value;
        return true;
      }
      case Type::Bool:
        if (v.kind != Scalar::Kind::Bool) return wrong_type();
        if (field.optional) {
          *static_cast<std::optional<bool>*>(slot) = v.b;
        } else {
          *static_cast<bool*>(slot) = v.b;
        }
        return true;
      case Type::Role: {
        if (v.kind != Scalar::Kind::String) return wrong_type();
        if (const std::optional<Role> role = role_named(v.text)) {
          *static_cast<Role*>(slot) = *role;
          return true;
        }
        return fail(
            backticked("unknown variant", v.text) + ", expected " + std::string(kRoleVariants),
            event);
      }
      case Type::PartType:
        if (v.kind != Scalar::Kind::String) return wrong_type();
        if (v.text == "text") {
          frame.tag = 1;
        } else if (v.text == "image_url") {
          frame.tag = 2;
        } else {
          frame.tag = 3;
          bad_tag_.assign(v.text);
          static_cast<ContentPart*>(frame.target)->type.assign(v.text);
        }
        return true;
      case Type::Content: {
        auto& content = *static_cast<MessageContent*>(slot);
        if (is_null && root_ == Node::Request) {
          // Only an assistant message may have null content; its role may still be to come.
          const auto& message = *static_cast<const ChatMessage*>(frame.target);
          if ((frame.seen & 1u) && message.role != Role::Assistant) {
            return fail(std::string(kUntaggedContent), event);
          }
          content = MessageContent(MessageContent::Missing::Null);
          return true;
        }
        if (v.kind != Scalar::Kind::String) return fail(std::string(kUntaggedContent), event);
        content = MessageContent(own_text(v.text));
        return true;
      }
      case Type::Stop:
        if (v.kind != Scalar::Kind::String) return wrong_type();
        static_cast<std::optional<Stop>*>(slot)->emplace(std::string(v.text));
        return true;
      case Type::ToolChoice:
        if (v.kind != Scalar::Kind::String) return fail(std::string(kUntaggedToolChoice), event);
        static_cast<std::optional<ToolChoice>*>(slot)->emplace(std::string(v.text));
        return true;
      case Type::Json: {
        bj::value value;
        switch (v.kind) {
          case Scalar::Kind::String:
            value = bj::string_view(v.text.data(), v.text.size());
            break;
          case Scalar::Kind::Int:
            value = v.i;
            break;
          case Scalar::Kind::UInt:
            value = v.u;
            break;
          case Scalar::Kind::Double:
            value = v.d;
            break;
          case Scalar::Kind::Bool:
            value = v.b;
            break;
          case Scalar::Kind::Null:
            break;
        }
        *json_slot(slot, field.optional) = JsonValue(value);
        return true;
      }
      case Type::Record:
        if (frame.node == Node::ContentPart) {
          frame.image_bad = true;
          return true;
        }
        return wrong_type();
      case Type::List:
        return wrong_type();
    }
    return wrong_type();
  }

  bool close() {
    Frame& frame = frames_.back();
    if (is_list(frame.node)) {
      frames_.pop_back();
      return true;
    }
    const RecordSpec record = spec(frame.node);
    const auto count = static_cast<std::uint32_t>(record.fields.size());
    if (frame.array_form && frame.index != array_length(frame.node)) {
      std::string message = "invalid length " + std::to_string(frame.index) + ", expected ";
      if (frame.node == Node::ContentPart) {
        message += "tag and variant value";
      } else {
        message += "struct " + std::string(record.name) + " with " + std::to_string(count) +
                   (count == 1 ? " element" : " elements");
      }
      return fail(std::move(message), Event::Close);
    }
    if (frame.node == Node::ContentPart) return close_part(frame);
    const bool message = frame.node == Node::Message && root_ == Node::Request;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (frame.seen & (1u << i)) continue;
      if (record.fields[i].function_only) {
        if (type_field(frame) != "function") continue;
      } else if (record.fields[i].optional) {
        continue;
      }
      if (message && i == 1 && assistant(frame)) {
        // An assistant message that only calls tools may leave its content out.
        static_cast<ChatMessage*>(frame.target)->content =
            MessageContent(MessageContent::Missing::Absent);
        continue;
      }
      return fail(backticked("missing field", record.fields[i].name), Event::Close);
    }
    if (message && static_cast<ChatMessage*>(frame.target)->content.is_null() &&
        !assistant(frame)) {
      return fail(std::string(kUntaggedContent), Event::Close);
    }
    if (ExtraMembers* extra = extras_of(frame.node, frame.target)) merge_repeated_keys(*extra);
    frames_.pop_back();
    return true;
  }

  // The `type` of the record of `frame`, which has one.
  static std::string_view type_field(const Frame& frame) {
    const auto fields = spec(frame.node).fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == "type") {
        return *static_cast<const std::string*>(
            member(frame.node, frame.target, static_cast<int>(i)));
      }
    }
    return {};
  }

  static bool assistant(const Frame& message) {
    return static_cast<const ChatMessage*>(message.target)->role == Role::Assistant;
  }

  // The unnamed member `name` of a part, taken out of its unnamed members; nothing when it is not
  // there. Repeats were counted when they came.
  static std::optional<std::string> take_member(ContentPart& part, std::string_view name) {
    for (auto it = part.extra.begin(); it != part.extra.end(); ++it) {
      if (it->key != name) continue;
      std::string value = std::move(it->value);
      part.extra.erase(it);
      return value;
    }
    return std::nullopt;
  }

  // A content part is complete: its tag decides which of `text` and `image_url` it needed.
  bool close_part(Frame& frame) {
    auto& part = *static_cast<ContentPart*>(frame.target);
    if (frame.array_form) {
      // Array form: a tag that came before the value is checked below like the object form.
      frame.seen = frame.tag == 2 ? 0b101u : 0b011u;
    }
    if (!(frame.seen & 1u)) return fail("missing field `type`", Event::Close);
    if (frame.tag == 3) {
      if (frame.array_form) {
        return fail(
            backticked("unknown variant", bad_tag_) + ", expected " + std::string(kPartVariants),
            Event::Close);
      }
      // A part of another type: every member but its tag is kept as it came.
      part.kind = ContentPart::Kind::Other;
      part.text = JsonString();
      part.image_url = ImageUrl{};
    } else if (frame.tag == 1) {
      if (!(frame.seen & 2u)) {
        // The text came before the tag.
        if (frame.text_count > 1) return fail("duplicate field `text`", Event::Close);
        const std::optional<std::string> json = take_member(part, "text");
        if (!json) return fail("missing field `text`", Event::Close);
        std::optional<std::string> text = captured_string(*json);
        if (!text) return fail(invalid_type("a non-string", "a string"), Event::Close);
        part.text = std::move(*text);
      }
      if (frame.text_bad) return fail(invalid_type("a non-string", "a string"), Event::Close);
      part.kind = ContentPart::Kind::Text;
      part.image_url = ImageUrl{};
    } else {
      if (!(frame.seen & 4u)) {
        // The image came before the tag.
        if (frame.image_count > 1) return fail("duplicate field `image_url`", Event::Close);
        const std::optional<std::string> json = take_member(part, "image_url");
        if (!json) return fail("missing field `image_url`", Event::Close);
        frame.image_bad = !read_image_url(*json, part.image_url);
      }
      if (frame.image_bad) {
        return fail(invalid_type("a non-record", "struct ImageUrl"), Event::Close);
      }
      part.kind = ContentPart::Kind::ImageUrl;
      part.text = JsonString();
    }
    merge_repeated_keys(part.extra);
    frames_.pop_back();
    return true;
  }

  Node root_;
  void* root_target_;
  std::vector<Frame> frames_;
  std::uint32_t depth_ = 0;
  // >= 0 while values are being skipped: the number of containers still open in the skipped
  // value (0: the next value is skipped).
  int skip_ = -1;
  bool recovering_ = false;  // the skip ends a soft frame's failed value
  // Building a tool's `parameters`.
  bj::value_stack json_;
  JsonValue* json_target_ = nullptr;
  std::uint32_t json_depth_ = 0;
  std::string pending_;  // a string or key delivered in parts
  std::string scratch_;
  std::string number_;  // a number delivered in parts
  std::string bad_tag_;
  std::optional<Failure> failure_;
  // Capturing an unnamed member's value: the text it goes to (null when not capturing), the open
  // containers (kept for reuse: only the first `capture_levels_` are open) and whether a key or
  // string is open.
  std::string* capture_ = nullptr;
  std::vector<CaptureLevel> levels_;
  std::size_t capture_levels_ = 0;
  bool capture_in_text_ = false;
};

// Validation only: the same parser with a handler that accepts everything but numbers out of
// range.
struct NullHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  bool out_of_range = false;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t, error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t, error_code&) { return true; }
  bool on_string_part(bj::string_view, std::size_t, error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, error_code&) { return true; }
  bool on_key_part(bj::string_view, std::size_t, error_code&) { return true; }
  bool on_key(bj::string_view, std::size_t, error_code&) { return true; }
  bool on_number_part(bj::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, error_code&) { return true; }
  bool on_uint64(std::uint64_t, bj::string_view, error_code&) { return true; }
  bool on_double(double d, bj::string_view, error_code& ec) {
    if (std::isfinite(d)) return true;
    out_of_range = true;
    ec = bj::error::exception;
    return false;
  }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(bj::string_view, error_code&) { return true; }
  bool on_comment(bj::string_view, error_code&) { return true; }
};

bj::parse_options parse_options() {
  bj::parse_options options;
  options.max_depth = 128;
  return options;
}

// A syntax failure's message for Boost.JSON's error at `offset` (where it stopped reading).
std::string syntax_message(const error_code& ec, std::string_view input, std::size_t offset) {
  if (ec == bj::error::incomplete || offset >= input.size()) return "EOF while parsing a value";
  if (ec == bj::error::too_deep) return "recursion limit exceeded";
  if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate) {
    return "lone surrogate in hex escape";
  }
  if (ec == bj::error::expected_hex_digit) return "invalid escape";
  if (ec == bj::error::exponent_overflow) return "number out of range";
  const auto c = static_cast<unsigned char>(input[offset]);
  if (c < 0x20 && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
    return "control character (\\u0000-\\u001F) found while parsing a string";
  }
  if (c >= 0x80) return "invalid UTF-8";
  // A high surrogate escape followed by something other than a low one.
  if (offset >= 6 && input[offset - 6] == '\\' && (input[offset - 5] == 'u') &&
      (input[offset - 4] == 'd' || input[offset - 4] == 'D')) {
    const char third = input[offset - 3];
    if (third == '8' || third == '9' || third == 'a' || third == 'A' || third == 'b' ||
        third == 'B') {
      return "lone surrogate in hex escape";
    }
  }
  return "syntax error";
}

// Syntax failure of `input`, or nothing when it is one well-formed JSON document.
std::optional<ReadError> validate(std::string_view input) {
  bj::basic_parser<NullHandler> parser(parse_options());
  error_code ec;
  const std::size_t consumed = parser.write_some(false, input.data(), input.size(), ec);
  if (ec) {
    if (parser.handler().out_of_range) {
      return ReadError{ReadError::Kind::Syntax,
                       "number out of range" + at(input, last_byte(Event::Number, consumed) + 1)};
    }
    const std::size_t through = consumed < input.size() ? consumed + 1 : consumed;
    return ReadError{ReadError::Kind::Syntax,
                     syntax_message(ec, input, consumed) + at(input, through)};
  }
  if (consumed != input.size()) {
    return ReadError{ReadError::Kind::Syntax, "trailing characters" + at(input, consumed + 1)};
  }
  return std::nullopt;
}

template <typename Record>
std::expected<Record, ReadError> read_record(std::string_view input, Node root);

bool read_image_url(std::string_view json, ImageUrl& out) {
  auto image = read_record<ImageUrl>(json, Node::ImageUrl);
  if (!image) return false;
  out = std::move(*image);
  return true;
}

template <typename Record>
std::expected<Record, ReadError> read_record(std::string_view input, Node root) {
  Record record;
  bj::basic_parser<RecordHandler> parser(parse_options(), root, &record);
  error_code ec;
  const std::size_t consumed = parser.write_some(false, input.data(), input.size(), ec);
  if (ec) {
    const auto& failure = parser.handler().failure();
    if (!failure) {
      const std::size_t through = consumed < input.size() ? consumed + 1 : consumed;
      return std::unexpected(ReadError{ReadError::Kind::Syntax,
                                       syntax_message(ec, input, consumed) + at(input, through)});
    }
    if (failure->kind == ReadError::Kind::Data) {
      // Not the record; but when the document is not JSON at all, that is what gets reported.
      if (auto syntax = validate(input)) return std::unexpected(std::move(*syntax));
    }
    return std::unexpected(ReadError{
        failure->kind, failure->message + at(input, last_byte(failure->event, consumed) + 1)});
  }
  if (consumed != input.size()) {
    return std::unexpected(
        ReadError{ReadError::Kind::Syntax, "trailing characters" + at(input, consumed + 1)});
  }
  return record;
}

// ---------------------------------------------------------------------------------------------
// Writing

using namespace std::string_view_literals;

// A text held in its written form goes out as it came.
void append_text(std::string& out, const JsonString& text) {
  if (!text.escaped()) {
    append_json_string(out, text.held());
    return;
  }
  out.push_back('"');
  out += text.held();
  out.push_back('"');
}

// The unnamed members, after the named fields (of which every record writes at least one).
void write_extra(std::string& out, const ExtraMembers& extra) {
  for (const JsonMember& member : extra) {
    out.push_back(',');
    append_json_string(out, member.key);
    out.push_back(':');
    out += member.value;
  }
}

void write_image_url(std::string& out, const ImageUrl& image) {
  out += R"({"url":)"sv;
  append_json_string(out, image.url);
  if (image.detail) {
    out += R"(,"detail":)"sv;
    append_json_string(out, *image.detail);
  }
  write_extra(out, image.extra);
  out.push_back('}');
}

void write_part(std::string& out, const ContentPart& part) {
  switch (part.kind) {
    case ContentPart::Kind::Text:
      out += R"({"type":"text","text":)"sv;
      append_text(out, part.text);
      break;
    case ContentPart::Kind::ImageUrl:
      out += R"({"type":"image_url","image_url":)"sv;
      write_image_url(out, part.image_url);
      break;
    case ContentPart::Kind::Other:
      out += R"({"type":)"sv;
      append_json_string(out, part.type);
      break;
  }
  write_extra(out, part.extra);
  out.push_back('}');
}

// `,"content":...`, or nothing for absent content.
void write_content(std::string& out, const MessageContent& content) {
  if (content.is_absent()) return;
  out += R"(,"content":)"sv;
  if (content.is_null()) {
    out += "null"sv;
    return;
  }
  if (content.is_text()) {
    append_text(out, content.as_text());
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const ContentPart& part : content.parts()) {
    if (!first) out.push_back(',');
    first = false;
    write_part(out, part);
  }
  out.push_back(']');
}

void write_message(std::string& out, const ChatMessage& message) {
  out += R"({"role":)"sv;
  out.push_back('"');
  out += to_string(message.role);
  out.push_back('"');
  write_content(out, message.content);
  if (message.name) {
    out += R"(,"name":)"sv;
    append_json_string(out, *message.name);
  }
  if (message.tool_call_id) {
    out += R"(,"tool_call_id":)"sv;
    append_json_string(out, *message.tool_call_id);
  }
  if (message.tool_calls) {
    out += R"(,"tool_calls":[)"sv;
    bool first = true;
    for (const ToolCall& call : *message.tool_calls) {
      if (!first) out.push_back(',');
      first = false;
      out += R"({"id":)"sv;
      append_json_string(out, call.id);
      out += R"(,"type":)"sv;
      append_json_string(out, call.type);
      if (call.function) {
        out += R"(,"function":{"name":)"sv;
        append_json_string(out, call.function->name);
        out += R"(,"arguments":)"sv;
        append_text(out, call.function->arguments);
        write_extra(out, call.function->extra);
        out.push_back('}');
      }
      write_extra(out, call.extra);
      out.push_back('}');
    }
    out.push_back(']');
  }
  write_extra(out, message.extra);
  out.push_back('}');
}

void write_tool(std::string& out, const Tool& tool) {
  out += R"({"type":)"sv;
  append_json_string(out, tool.type);
  if (const auto& function = tool.function) {
    out += R"(,"function":{"name":)"sv;
    append_json_string(out, function->name);
    if (function->description) {
      out += R"(,"description":)"sv;
      append_json_string(out, *function->description);
    }
    if (function->parameters) {
      out += R"(,"parameters":)"sv;
      out += function->parameters->text();
    }
    write_extra(out, function->extra);
    out.push_back('}');
  }
  write_extra(out, tool.extra);
  out.push_back('}');
}

void write_strings(std::string& out, const std::vector<std::string>& strings) {
  out.push_back('[');
  bool first = true;
  for (const std::string& text : strings) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, text);
  }
  out.push_back(']');
}

// About the written size of a request, so that its text is set aside once rather than grown
// while written: the texts, the structure around them, and an allowance for escapes. Exceeding it
// costs one more growth, nothing else.
class WrittenSize {
 public:
  std::size_t total() const { return fixed_ + text_ + text_ / 8; }

  void text(std::string_view value) { text_ += value.size() + 2; }
  // A text in its written form adds exactly its bytes.
  void long_text(const JsonString& value) {
    if (value.escaped()) {
      fixed_ += value.held().size() + 2;
    } else {
      text(value.held());
    }
  }
  void optional_text(const std::optional<std::string>& value) {
    if (value) text_ += value->size() + kField;
  }
  void fields(std::size_t count) { fixed_ += count * kField; }
  void extra(const ExtraMembers& members) {
    for (const JsonMember& member : members) fixed_ += member.key.size() + member.value.size() + 4;
  }

  void message(const ChatMessage& message) {
    fields(3);
    extra(message.extra);
    optional_text(message.name);
    optional_text(message.tool_call_id);
    const MessageContent& content = message.content;
    if (content.is_text()) {
      long_text(content.as_text());
    } else if (content.is_parts()) {
      for (const ContentPart& part : content.parts()) {
        fields(3);
        long_text(part.text);
        text(part.type);
        text(part.image_url.url);
        optional_text(part.image_url.detail);
        extra(part.extra);
        extra(part.image_url.extra);
      }
    }
    if (message.tool_calls) {
      for (const ToolCall& call : *message.tool_calls) {
        fields(4);
        text(call.id);
        text(call.type);
        extra(call.extra);
        if (call.function) {
          text(call.function->name);
          long_text(call.function->arguments);
          extra(call.function->extra);
        }
      }
    }
  }

  void request(const ChatCompletionRequest& request) {
    fields(12);
    text(request.model);
    for (const ChatMessage& one : request.messages) message(one);
    if (request.stream_options) extra(request.stream_options->extra);
    if (request.tools) {
      for (const Tool& tool : *request.tools) {
        fields(4);
        text(tool.type);
        extra(tool.extra);
        if (tool.function) {
          text(tool.function->name);
          optional_text(tool.function->description);
          if (tool.function->parameters) {
            fixed_ += tool.function->parameters->text().size() + kField;
          }
          extra(tool.function->extra);
        }
      }
    }
    if (request.tool_choice) {
      if (const auto* mode = std::get_if<std::string>(&*request.tool_choice)) {
        text(*mode);
      } else {
        const auto& object = std::get<ToolChoiceObject>(*request.tool_choice);
        fields(3);
        text(object.type);
        extra(object.extra);
        if (object.function) {
          text(object.function->name);
          extra(object.function->extra);
        }
      }
    }
    if (request.stop) {
      if (const auto* one = std::get_if<std::string>(&*request.stop)) {
        text(*one);
      } else {
        for (const std::string& each : std::get<std::vector<std::string>>(*request.stop)) {
          text(each);
        }
      }
    }
  }

 private:
  // A key with its quotes, colon and comma, or the brackets around a record.
  static constexpr std::size_t kField = 24;
  // A number or literal with its comma.
  static constexpr std::size_t kNumber = 26;

  // The room the escaping copy wants behind the last text it writes.
  std::size_t fixed_ = kEscapeStepRoom;
  std::size_t text_ = 0;
};

}  // namespace

namespace detail {

std::expected<ChatCompletionRequest, ReadError> read_request_exact(std::string_view json) {
  return read_record<ChatCompletionRequest>(json, Node::Request);
}

std::expected<ChatCompletionResponse, ReadError> read_response_exact(std::string_view json) {
  return read_record<ChatCompletionResponse>(json, Node::Response);
}

}  // namespace detail

std::expected<ChatCompletionRequest, ReadError> read_request(std::string_view json,
                                                             std::size_t capacity) {
  // One record, filled in place and returned without a move.
  std::expected<ChatCompletionRequest, ReadError> request;
  if (!detail::read_request_fast(json, capacity, *request)) {
    request = detail::read_request_exact(json);
  }
  return request;
}

std::expected<ChatCompletionRequest, ReadError> read_request(std::string_view json) {
  return read_request(json, json.size());
}

std::expected<ChatCompletionResponse, ReadError> read_response(std::string_view json) {
  std::expected<ChatCompletionResponse, ReadError> response;  // as the request, above
  if (!detail::read_response_fast(json, json.size(), *response)) {
    response = detail::read_response_exact(json);
  }
  return response;
}

void release_reader_buffers() noexcept { detail::release_fast_reader_buffers(); }

// Every text written here is valid UTF-8, which append_json_string requires: texts of a request
// come from read_request, whose parser rejects invalid UTF-8 and lone surrogates, or from this
// system's own literals and from transformations that cut text only at character boundaries.
void write_request(const ChatCompletionRequest& request, std::string& out) {
  WrittenSize size;
  size.request(request);
  out.reserve(out.size() + size.total());
  out += R"({"model":)"sv;
  append_json_string(out, request.model);
  out += R"(,"messages":[)"sv;
  bool first = true;
  for (const ChatMessage& message : request.messages) {
    if (!first) out.push_back(',');
    first = false;
    write_message(out, message);
  }
  out.push_back(']');
  if (request.temperature) {
    out += R"(,"temperature":)"sv;
    append_json_float(out, *request.temperature);
  }
  if (request.top_p) {
    out += R"(,"top_p":)"sv;
    append_json_float(out, *request.top_p);
  }
  if (request.max_tokens) {
    out += R"(,"max_tokens":)"sv;
    char digits[16];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, *request.max_tokens).ptr);
  }
  if (request.stream) {
    out += R"(,"stream":)"sv;
    out += *request.stream ? "true"sv : "false"sv;
  }
  if (request.stream_options) {
    out += R"(,"stream_options":{)"sv;
    const std::size_t open = out.size();
    if (const std::optional<bool>& usage = request.stream_options->include_usage) {
      out += R"("include_usage":)"sv;
      out += *usage ? "true"sv : "false"sv;
    }
    write_extra(out, request.stream_options->extra);
    // Unnamed members lead with a comma; with no named field before them it must go.
    if (out.size() > open && out[open] == ',') out.erase(open, 1);
    out.push_back('}');
  }
  if (request.tools) {
    out += R"(,"tools":[)"sv;
    bool first_tool = true;
    for (const Tool& tool : *request.tools) {
      if (!first_tool) out.push_back(',');
      first_tool = false;
      write_tool(out, tool);
    }
    out.push_back(']');
  }
  if (request.tool_choice) {
    out += R"(,"tool_choice":)"sv;
    if (const auto* mode = std::get_if<std::string>(&*request.tool_choice)) {
      append_json_string(out, *mode);
    } else {
      const auto& object = std::get<ToolChoiceObject>(*request.tool_choice);
      out += R"({"type":)"sv;
      append_json_string(out, object.type);
      if (object.function) {
        out += R"(,"function":{"name":)"sv;
        append_json_string(out, object.function->name);
        write_extra(out, object.function->extra);
        out.push_back('}');
      }
      write_extra(out, object.extra);
      out.push_back('}');
    }
  }
  if (request.stop) {
    out += R"(,"stop":)"sv;
    if (const auto* one = std::get_if<std::string>(&*request.stop)) {
      append_json_string(out, *one);
    } else {
      write_strings(out, std::get<std::vector<std::string>>(*request.stop));
    }
  }
  write_extra(out, request.extra);
  out.push_back('}');
}

std::string write_request(const ChatCompletionRequest& request) {
  std::string out;
  write_request(request, out);
  return out;
}

}  // namespace vestigar::chat_types
