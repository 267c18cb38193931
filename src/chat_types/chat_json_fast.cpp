// The fast reading path: simdjson's On-Demand parser (SIMD structure scan and UTF-8 validation of
// the whole input), mapped onto the records through the same tables as the exact reader.
//
// It accepts only what it is sure the exact reader accepts and builds the same records; at
// anything else (any syntax or data error, a repeated field, a record in array form, a number
// whose conversion might differ, a content part whose text comes before its type) it gives up and
// the exact reader decides. On-Demand checks some things only when a value is read, so every value
// is read: strings with escapes are decoded, numbers and literals are checked against the JSON
// grammar from their raw text.

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "chat_types/chat_json_detail.hpp"
#include "chat_types/escape_scan.hpp"
#include "chat_types/json_writer.hpp"
#include "chat_types/record_tables.hpp"
#include "chat_types/value_text.hpp"
#include "chat_types/written_escapes.hpp"

namespace vestigar::chat_types::detail {
namespace {

namespace od = simdjson::ondemand;
using namespace tables;

static_assert(kReadPadding >= simdjson::SIMDJSON_PADDING);

// Well below the exact reader's nesting limit, so that depth never decides between the two.
constexpr int kMaxDepth = 100;

// Beyond this magnitude the exact reader's own conversion may overflow where a correctly rounded
// one does not.
constexpr double kMaxMagnitude = 1e300;

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A token's text without the white space that follows it up to the next structural byte.
std::string_view trimmed(std::string_view token) {
  while (!token.empty() && json_space(token.back())) token.remove_suffix(1);
  return token;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

enum class NumberForm : std::uint8_t { Invalid, Integer, Float };

// The form of a number's text by the JSON grammar. Numbers whose conversion by the exact reader
// might overflow count as invalid: that reader scales its digits by a power of ten that is not
// finite past 1e308 (even for a zero: 0e310 fails there), and it fails such numbers.
NumberForm number_form(std::string_view text) {
  constexpr std::size_t kMaxDigits = 100;
  constexpr int kMaxExponent = 280;
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (i < n && text[i] == '-') ++i;
  if (i >= n) return NumberForm::Invalid;
  const std::size_t digits_start = i;
  if (text[i] == '0') {
    ++i;
  } else if (digit(text[i])) {
    while (i < n && digit(text[i])) ++i;
  } else {
    return NumberForm::Invalid;
  }
  NumberForm form = NumberForm::Integer;
  if (i < n && text[i] == '.') {
    ++i;
    if (i >= n || !digit(text[i])) return NumberForm::Invalid;
    while (i < n && digit(text[i])) ++i;
    form = NumberForm::Float;
  }
  if (i - digits_start > kMaxDigits) return NumberForm::Invalid;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    int exponent = 0;
    const std::size_t start = i;
    while (i < n && digit(text[i]) && i - start < 4) exponent = exponent * 10 + (text[i++] - '0');
    if (i == start || exponent > kMaxExponent) return NumberForm::Invalid;
    form = NumberForm::Float;
  }
  return i == n ? form : NumberForm::Invalid;
}

// The correctly rounded value of a float's text, when it is safely inside the double range.
bool float_value(std::string_view text, double& out) {
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), out);
  return err == std::errc() && end == text.data() + text.size() && std::fabs(out) <= kMaxMagnitude;
}

// An integer's text as the exact reader's parser classifies it: int64 when it fits, else uint64.
// "-0" is left to the exact reader.
struct Integer {
  bool is_signed = true;
  std::int64_t i = 0;
  std::uint64_t u = 0;
};

bool integer_value(std::string_view text, Integer& out) {
  if (text == "-0") return false;
  const char* end = text.data() + text.size();
  auto signed_result = std::from_chars(text.data(), end, out.i);
  if (signed_result.ec == std::errc() && signed_result.ptr == end) return true;
  if (text.front() == '-') return false;
  out.is_signed = false;
  auto unsigned_result = std::from_chars(text.data(), end, out.u);
  return unsigned_result.ec == std::errc() && unsigned_result.ptr == end;
}

template <typename Word>
Word word_at(const char* p) {
  Word word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Field names are short: compared in line rather than through a call to memcmp, as two words
// that overlap in the middle (the first and the last 4 or 8 bytes of each).
bool same_name(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n >= 8) {
    if (n > 16) return a == b;
    return word_at<std::uint64_t>(x) == word_at<std::uint64_t>(y) &&
           word_at<std::uint64_t>(x + n - 8) == word_at<std::uint64_t>(y + n - 8);
  }
  if (n >= 4) {
    return word_at<std::uint32_t>(x) == word_at<std::uint32_t>(y) &&
           word_at<std::uint32_t>(x + n - 4) == word_at<std::uint32_t>(y + n - 4);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

// The first quote or backslash from `p` on, inside a string whose closing quote stage one has
// seen (so the search stops at it at the latest).
const char* quote_or_backslash(const char* p) {
#if defined(__SSE2__)
  // 16 bytes a step: the loads reach at most 15 bytes past the quote, inside the padding.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (;; p += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int hits = _mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    if (hits != 0) return p + __builtin_ctz(static_cast<unsigned>(hits));
  }
#else
  while (*p != '"' && *p != '\\') ++p;
  return p;
#endif
}

// A member of an object of `parameters`: its key (decoded, valid as long as the document) and
// where `"key":value` is in the text.
struct Member {
  std::string_view key;
  std::size_t start;
  std::size_t end;
};

// A record's table as the fast path looks it up, derived once from the table: its fields by the
// length of their names (most names in a record differ in length), and those that must come.
struct RecordIndex {
  std::span<const Field> fields;
  std::array<std::uint32_t, 32> by_length{};  // bit i: field i, of that length (31: or longer)
  std::uint32_t must = 0;  // bit i: field i is required, or required for type "function"
  // The names of up to 16 bytes, zeros after them.
  struct alignas(16) ShortName {
    std::array<char, 16> bytes{};
  };
  std::array<ShortName, 32> short_names{};

  // The index of the field named `name`; fields.size() when none is. With `readable`, 16 bytes
  // may be read from the name's start (a key in the document, which has padding after its end).
  std::size_t find(std::string_view name, bool readable) const {
    std::uint32_t candidates = by_length[std::min<std::size_t>(name.size(), 31)];
#if defined(__SSE2__)
    if (readable && name.size() <= 16) {
      // The key's bytes against each name of its length at once: the key lengths of a record
      // vary from one member to the next, and a comparison by length would branch on them.
      const __m128i key = _mm_loadu_si128(reinterpret_cast<const __m128i*>(name.data()));
      const unsigned relevant = (1u << name.size()) - 1;
      for (; candidates != 0; candidates &= candidates - 1) {
        const auto i = static_cast<std::size_t>(__builtin_ctz(candidates));
        const __m128i known =
            _mm_load_si128(reinterpret_cast<const __m128i*>(short_names[i].bytes.data()));
        const auto equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(key, known)));
        if ((~equal & relevant) == 0) return i;
      }
      return fields.size();
    }
#endif
    for (; candidates != 0; candidates &= candidates - 1) {
      const auto i = static_cast<std::size_t>(__builtin_ctz(candidates));
      if (same_name(fields[i].name, name)) return i;
    }
    return fields.size();
  }
};

std::array<RecordIndex, static_cast<std::size_t>(Node::Messages)> index_records() {
  std::array<RecordIndex, static_cast<std::size_t>(Node::Messages)> all;
  for (std::size_t n = 0; n < all.size(); ++n) {
    RecordIndex& index = all[n];
    index.fields = spec(static_cast<Node>(n)).fields;
    for (std::size_t i = 0; i < index.fields.size(); ++i) {
      const Field& f = index.fields[i];
      index.by_length[std::min<std::size_t>(f.name.size(), 31)] |= 1u << i;
      if (f.name.size() <= 16) {
        std::copy(f.name.begin(), f.name.end(), index.short_names[i].bytes.begin());
      }
      if (f.function_only || !f.optional) index.must |= 1u << i;
    }
  }
  return all;
}

// At namespace scope, so that finding it costs no check of its initialisation (the tables it is
// made from are constants).
const auto kRecordIndexes = index_records();

const RecordIndex& record_index(Node node) {
  return kRecordIndexes[static_cast<std::size_t>(node)];
}

// Tools' `parameters` as written, by the bytes they came in: clients send the same tools with
// every request of a conversation, and writing a schema costs several times more than finding it
// again. The bytes of a complete value decide where it ends, so an entry matches a value whose
// bytes begin with the entry's.
class ParametersMemo {
 public:
  struct Entry {
    std::string raw;
    std::string text;
    int depth = 0;
  };

  // The entry for the value that starts at `start`, read at `depth`; `end`: the document's end.
  const Entry* find(const char* start, const char* end, int depth) const {
    const auto room = static_cast<std::size_t>(end - start);
    for (const Entry& entry : entries_) {
      const std::size_t n = entry.raw.size();
      if (n < 8 || n > room || entry.depth != depth) continue;
      // Schemas mostly begin alike; their last bytes tell them apart sooner.
      if (word_at<std::uint64_t>(entry.raw.data() + n - 8) !=
          word_at<std::uint64_t>(start + n - 8)) {
        continue;
      }
      if (std::memcmp(entry.raw.data(), start, n) == 0) return &entry;
    }
    return nullptr;
  }

  void add(std::string_view raw, std::string_view text, int depth) {
    if (raw.size() < 8 || raw.size() > kMaxBytes || text.size() > kMaxBytes) return;
    Entry& entry = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    entry.raw.assign(raw);
    entry.text.assign(text);
    entry.depth = depth;
  }

 private:
  // Enough for a client's tool set. A schema whose bytes or text pass kMaxBytes is written every
  // time, so that a thread keeps well under 1 MiB here.
  static constexpr std::size_t kMaxBytes = 8 << 10;
  std::array<Entry, 32> entries_;
  std::size_t next_ = 0;
};

// The buffers a read works in, kept per thread (sized for the largest document it read), so that
// a short document costs no allocation for them.
struct ReaderBuffers {
  od::parser parser;
  std::string padded;   // a padded copy of a document that came without spare bytes
  std::string dropped;  // members of records that keep none, read and thrown away
  std::vector<Member> members;
  std::string reorder;
  std::string parameters;             // a tool's `parameters` while it is read
  std::vector<ChatMessage> messages;  // a request's messages while they are read
  ParametersMemo memo;
};

ReaderBuffers& thread_buffers() {
  thread_local ReaderBuffers buffers;
  return buffers;
}

class FastReader {
 public:
  // `end`: the end of the document's bytes.
  FastReader(Node root, const char* end, ReaderBuffers& buffers)
      : root_(root),
        end_(end),
        dropped_(buffers.dropped),
        members_(buffers.members),
        reorder_(buffers.reorder),
        parameters_(buffers.parameters),
        messages_(buffers.messages),
        memo_(buffers.memo) {
    // A read that failed may have left members behind.
    members_.clear();
  }

  bool root(od::document& doc, void* target) {
    od::object object;
    if (doc.get_object().get(object)) return false;
    if (!record(object, root_, target, 1)) return false;
    // Nothing may follow the document.
    return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
  }

 private:
  // The bytes between a string value's quotes, as they came.
  static bool quoted(od::value& value, std::string_view& inner) {
    const std::string_view raw = trimmed(value.raw_json_token());
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return false;
    inner = raw.substr(1, raw.size() - 2);
    return true;
  }

  // Reads a string value without decoding it. Reading moves the iterator on: a value left unread
  // would be skipped, and skipping does not check what comes after it.
  static bool read_on(od::value& value) {
    simdjson::ondemand::raw_json_string ignored;
    return !value.get_raw_json_string().get(ignored);
  }

  // A string value's text: a view of the input when it has no escapes, else of simdjson's decoded
  // copy (which rejects invalid escapes and lone surrogates), valid as long as the document.
  // Stage one has rejected raw control bytes and invalid UTF-8 in the whole input.
  static bool string(od::value& value, std::string_view& out) {
    std::string_view inner;
    if (!quoted(value, inner)) return false;
    if (quote_or_backslash(inner.data()) == inner.data() + inner.size()) {
      out = inner;
      return read_on(value);
    }
    return !value.get_string().get(out);
  }

  // A long text: kept in the form it came in when that is the writer's form (its escapes are then
  // not decoded, and it is written back as is), else decoded.
  static bool text(od::value& value, JsonString& out) {
    std::string_view inner;
    if (!quoted(value, inner)) return false;
    std::size_t size = 0;
    std::string bytes;
    if (append_written_form(bytes, inner, size)) {
      out = size == inner.size() ? JsonString(std::move(bytes))
                                 : JsonString::from_escaped(std::move(bytes), size);
      return read_on(value);
    }
    std::string_view decoded;
    if (value.get_string().get(decoded)) return false;
    out = JsonString(decoded);
    return true;
  }

  // A string value appended as the writer writes it: as it came when it is in that form already.
  static bool string_text(od::value& value, std::string& out) {
    std::string_view inner;
    std::size_t size = 0;
    if (!quoted(value, inner)) return false;
    out.push_back('"');
    if (append_written_form(out, inner, size)) {
      out.push_back('"');
      return read_on(value);
    }
    out.pop_back();
    std::string_view text;
    if (!string(value, text)) return false;
    append_json_string(out, text);
    return true;
  }

  static bool key(od::field& field, std::string_view& out) {
    bool plain = false;
    return key(field, out, plain);
  }

  // `plain`: the key is the bytes as they came (no escapes), which is also how the writer writes
  // it, as stage one has rejected raw control bytes.
  static bool key(od::field& field, std::string_view& out, bool& plain) {
    const char* open = field.key().raw();
    const char* p = quote_or_backslash(open);
    plain = *p == '"';
    if (plain) {
      out = std::string_view(open, static_cast<std::size_t>(p - open));
      return true;
    }
    return !field.unescaped_key().get(out);
  }

  // `"key"` as the writer writes it: a plain key's quotes are around it in the input.
  static void append_key(std::string& out, std::string_view name, bool plain) {
    if (plain) {
      out.append(name.data() - 1, name.size() + 2);
    } else {
      append_json_string(out, name);
    }
  }

  // Whether the value is the literal `text`; read when it is.
  static bool literal(od::value& value, std::string_view text) {
    if (trimmed(value.raw_json_token()) != text) return false;
    if (text == "null") {
      bool null = false;
      return !value.is_null().get(null) && null;
    }
    bool ignored = false;
    return !value.get_bool().get(ignored);
  }

  // A number's text as sent, checked against the JSON grammar; the value is read.
  static NumberForm number(od::value& value, std::string_view& text) {
    text = trimmed(value.raw_json_token());
    const NumberForm form = number_form(text);
    double ignored = 0;
    if (form == NumberForm::Invalid || value.get_double().get(ignored)) return NumberForm::Invalid;
    return form;
  }

  // A generic value as compact JSON text: strings and keys escaped by the writer's rules, numbers
  // as sent. Repeated keys in it are left to the exact reader.
  bool capture(od::value& value, std::string& out, int depth) {
    od::json_type type;
    if (value.type().get(type)) return false;
    switch (type) {
      case od::json_type::object: {
        if (depth > kMaxDepth) return false;
        od::object object;
        if (value.get_object().get(object)) return false;
        out.push_back('{');
        std::vector<std::pair<std::size_t, std::size_t>> keys;
        for (auto item : object) {
          if (item.error()) return false;
          od::field& field = item.value_unsafe();
          std::string_view name;
          bool plain = false;
          if (!key(field, name, plain)) return false;
          if (!keys.empty()) out.push_back(',');
          const std::size_t start = out.size();
          append_key(out, name, plain);
          keys.emplace_back(start, out.size() - start);
          out.push_back(':');
          od::value& member_value = field.value();
          if (!capture(member_value, out, depth + 1)) return false;
        }
        out.push_back('}');
        if (keys.size() > 1) {
          const std::string_view text = out;
          auto key_at = [&](std::size_t i) { return text.substr(keys[i].first, keys[i].second); };
          if (!repeated_keys_plan(keys.size(), key_at).empty()) return false;
        }
        return true;
      }
      case od::json_type::array: {
        if (depth > kMaxDepth) return false;
        od::array array;
        if (value.get_array().get(array)) return false;
        out.push_back('[');
        bool first = true;
        for (auto item : array) {
          if (item.error()) return false;
          od::value& element = item.value_unsafe();
          if (!first) out.push_back(',');
          first = false;
          if (!capture(element, out, depth + 1)) return false;
        }
        out.push_back(']');
        return true;
      }
      case od::json_type::string:
        return string_text(value, out);
      case od::json_type::number: {
        std::string_view text;
        const NumberForm form = number(value, text);
        if (form == NumberForm::Invalid) return false;
        // The exact reader converts every number and fails on one out of range.
        double ignored = 0;
        if ((form == NumberForm::Float || text.size() > 18) && !float_value(text, ignored)) {
          return false;
        }
        out += text;
        return true;
      }
      case od::json_type::boolean:
        if (literal(value, "true")) {
          out += "true";
        } else if (literal(value, "false")) {
          out += "false";
        } else {
          return false;
        }
        return true;
      case od::json_type::null:
        if (!literal(value, "null")) return false;
        out += "null";
        return true;
    }
    return false;
  }

  // A tool's `parameters`: a generic value in the text JsonValue holds, the same bytes the exact
  // reader's value gives (keys sorted by their decoded text, numbers by their value).
  bool value_text(od::value& value, std::string& out, int depth) {
    od::json_type type;
    if (value.type().get(type)) return false;
    switch (type) {
      case od::json_type::object: {
        if (depth > kMaxDepth) return false;
        od::object object;
        if (value.get_object().get(object)) return false;
        out.push_back('{');
        const std::size_t open = out.size();
        // This object's members go on the shared stack above those of the objects around it.
        const std::size_t base = members_.size();
        for (auto item : object) {
          if (item.error()) return false;
          od::field& field = item.value_unsafe();
          std::string_view name;
          bool plain = false;
          if (!key(field, name, plain)) return false;
          if (members_.size() > base) out.push_back(',');
          const std::size_t start = out.size();
          append_key(out, name, plain);
          out.push_back(':');
          od::value& member_value = field.value();
          if (!value_text(member_value, out, depth + 1)) return false;
          members_.push_back(Member{name, start, out.size()});
        }
        return close_object(out, open, base);
      }
      case od::json_type::array: {
        if (depth > kMaxDepth) return false;
        od::array array;
        if (value.get_array().get(array)) return false;
        out.push_back('[');
        bool first = true;
        for (auto item : array) {
          if (item.error()) return false;
          od::value& element = item.value_unsafe();
          if (!first) out.push_back(',');
          first = false;
          if (!value_text(element, out, depth + 1)) return false;
        }
        out.push_back(']');
        return true;
      }
      case od::json_type::string:
        return string_text(value, out);
      case od::json_type::number: {
        std::string_view text;
        const NumberForm form = number(value, text);
        return append_value_number(out, text, form);
      }
      case od::json_type::boolean:
        if (literal(value, "true")) {
          out += "true";
        } else if (literal(value, "false")) {
          out += "false";
        } else {
          return false;
        }
        return true;
      case od::json_type::null:
        if (!literal(value, "null")) return false;
        out += "null";
        return true;
    }
    return false;
  }

  // Closes an object of value_text's: `}` appended, its members (from members_[base] on, their
  // text after `open`) put in the order of their keys. A repeated key is left to the exact reader.
  bool close_object(std::string& out, std::size_t open, std::size_t base) {
    out.push_back('}');
    return order_members(out, open, base);
  }

  // The members of an object in `out` (from members_[base] on, their text after `open`, its `}`
  // last) put in the order of their keys.
  bool order_members(std::string& out, std::size_t open, std::size_t base) {
    const auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
    const auto last = members_.end();
    if (!std::is_sorted(first, last, key_less)) {
      // The members change places; the text keeps its length, commas and `}` included.
      reorder_.assign(out, open, out.size() - 1 - open);
      if (last - first <= 16) {
        for (auto it = first + 1; it < last; ++it) {
          const Member moved = *it;
          auto at = it;
          for (; at > first && key_less(moved, at[-1]); --at) *at = at[-1];
          *at = moved;
        }
      } else {
        std::sort(first, last, key_less);
      }
      char* w = out.data() + open;
      for (auto it = first; it != last; ++it) {
        if (it != first) *w++ = ',';
        std::memcpy(w, reorder_.data() + (it->start - open), it->end - it->start);
        w += it->end - it->start;
      }
    }
    for (std::size_t i = base + 1; i < members_.size(); ++i) {
      if (members_[i - 1].key == members_[i].key) return false;
    }
    members_.resize(base);
    return true;
  }

  // Keys in byte order; schema keys mostly differ in their first byte.
  static bool key_less(const Member& x, const Member& y) {
    if (!x.key.empty() && !y.key.empty() && x.key[0] != y.key[0]) {
      return static_cast<unsigned char>(x.key[0]) < static_cast<unsigned char>(y.key[0]);
    }
    return x.key < y.key;
  }

  // A number of value_text's, `text` of the form given: integers as integers, others shortest.
  static bool append_value_number(std::string& out, std::string_view text, NumberForm form) {
    if (form == NumberForm::Float) {
      double d = 0;
      if (!float_value(text, d)) return false;
      append_value_double(out, d);
      return true;
    }
    Integer n;
    if (form != NumberForm::Integer || !integer_value(text, n)) return false;
    char buf[24];
    char* const end = n.is_signed ? std::to_chars(buf, buf + sizeof buf, n.i).ptr
                                  : std::to_chars(buf, buf + sizeof buf, n.u).ptr;
    out.append(buf, end);
    return true;
  }

  // A tool's `parameters` as value_text gives it. Objects and arrays are read from their bytes
  // first (scan_value): one step per token where the On-Demand walk takes several, and the bytes
  // copied in runs where they are already in the form value_text gives; or found in the memo by
  // those bytes. The On-Demand walk reads what that scan does not take.
  bool parameters_text(od::value& value, od::json_type type, std::string& out, int depth) {
    if (type == od::json_type::object || type == od::json_type::array) {
      const char* const start = value.raw_json_token().data();
      const char* p = start;
      const ParametersMemo::Entry* known = memo_.find(start, end_, depth);
      if (known != nullptr) {
        out.assign(known->text);
        p += known->raw.size();
      } else {
        copied_ = start;
        const std::size_t base = members_.size();
        if (!scan_value(p, out, depth)) {
          members_.resize(base);
          out.clear();
          return value_text(value, out, depth);
        }
        copy_to(p, out);
      }
      // On-Demand steps over the same value; where it ends has to agree.
      std::string_view raw;
      if (type == od::json_type::object) {
        od::object object;
        if (value.get_object().get(object) || object.raw_json().get(raw)) return false;
      } else {
        od::array array;
        if (value.get_array().get(array) || array.raw_json().get(raw)) return false;
      }
      raw = trimmed(raw);
      if (raw.data() != start || raw.size() != static_cast<std::size_t>(p - start)) return false;
      if (known == nullptr) memo_.add(raw, out, depth);
      return true;
    }
    return value_text(value, out, depth);
  }

  // The scan's output is `out` followed by the input from copied_ up to where the scan is: runs
  // that need no change are appended only when something that does change comes, or at the end.
  void copy_to(const char* p, std::string& out) {
    out.append(copied_, static_cast<std::size_t>(p - copied_));
    copied_ = p;
  }

  // Where the scan at `p` is in its output.
  std::size_t scan_offset(const char* p, const std::string& out) const {
    return out.size() + static_cast<std::size_t>(p - copied_);
  }

  // White space at `p` skipped (and left out of the output).
  const char* skip_space(const char* p, std::string& out) {
    if (p == end_ || !json_space(*p)) return p;
    copy_to(p, out);
    while (p < end_ && json_space(*p)) ++p;
    copied_ = p;
    return p;
  }

  // The end of the string whose opening quote is at `p`, past its closing quote, when all its
  // escapes are in the writer's form (and, with `plain`, when it has none); else null.
  const char* scan_string(const char* p, bool plain) const {
    const char* q = p + 1;
    for (;;) {
      q = find_json_escape(q, end_);
      if (q == end_) return nullptr;
      if (*q == '"') return q + 1;
      if (*q != '\\' || plain) return nullptr;
      const std::size_t length = written_escape_length(q, end_);
      if (length == 0) return nullptr;
      q += length;
    }
  }

  static bool number_byte(char c) {
    return digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  }

  // The value at `p` (after white space) in the output as value_text gives it, `p` moved past it.
  // Takes the forms of generic values that are common and simple: keys without escapes, strings
  // whose escapes are all in the writer's form. False at anything else and at any error, with
  // `out` and members_ then as they came to be; the caller goes back to the On-Demand walk.
  bool scan_value(const char*& p, std::string& out, int depth) {
    p = skip_space(p, out);
    if (p == end_) return false;
    switch (*p) {
      case '{':
        return scan_object(p, out, depth);
      case '[': {
        if (depth > kMaxDepth) return false;
        p = skip_space(p + 1, out);
        if (p < end_ && *p == ']') {
          ++p;
          return true;
        }
        for (;;) {
          if (!scan_value(p, out, depth + 1)) return false;
          p = skip_space(p, out);
          if (p == end_) return false;
          if (*p == ']') break;
          if (*p != ',') return false;
          ++p;
        }
        ++p;
        return true;
      }
      case '"': {
        const char* const q = scan_string(p, false);
        if (q == nullptr) return false;
        p = q;
        return true;
      }
      case 't':
        return scan_literal(p, "true");
      case 'f':
        return scan_literal(p, "false");
      case 'n':
        return scan_literal(p, "null");
      default: {
        const char* q = p;
        while (q < end_ && number_byte(*q)) ++q;
        const std::string_view text(p, static_cast<std::size_t>(q - p));
        const NumberForm form = number_form(text);
        // Integers of up to 18 characters are written as they came (the grammar allows no
        // leading zeros, and "-0" is left to the exact reader).
        if (form == NumberForm::Integer && text.size() <= 18 && text != "-0") {
          p = q;
          return true;
        }
        copy_to(p, out);
        if (text.empty() || !append_value_number(out, text, form)) return false;
        p = copied_ = q;
        return true;
      }
    }
  }

  bool scan_literal(const char*& p, std::string_view word) const {
    if (static_cast<std::size_t>(end_ - p) < word.size() ||
        std::string_view(p, word.size()) != word) {
      return false;
    }
    p += word.size();
    return true;
  }

  bool scan_object(const char*& p, std::string& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p;
    const std::size_t open = scan_offset(p, out);
    const std::size_t base = members_.size();
    p = skip_space(p, out);
    if (p < end_ && *p == '}') {
      ++p;
      return true;
    }
    for (;;) {
      if (p == end_ || *p != '"') return false;
      const char* const key_end = scan_string(p, true);
      if (key_end == nullptr) return false;
      const std::size_t start = scan_offset(p, out);
      const std::string_view name(p + 1, static_cast<std::size_t>(key_end - p - 2));
      p = skip_space(key_end, out);
      if (p == end_ || *p != ':') return false;
      ++p;
      if (!scan_value(p, out, depth + 1)) return false;
      members_.push_back(Member{name, start, scan_offset(p, out)});
      p = skip_space(p, out);
      if (p == end_) return false;
      if (*p == '}') break;
      if (*p != ',') return false;
      p = skip_space(p + 1, out);
    }
    ++p;
    // Written out only when the members change places.
    if (!std::is_sorted(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end(),
                        key_less)) {
      copy_to(p, out);
    }
    return order_members(out, open, base);
  }

  bool record(od::object& object, Node node, void* target, int depth) {
    if (depth > kMaxDepth) return false;
    if (node == Node::ContentPart) return part(object, *static_cast<ContentPart*>(target), depth);
    const RecordIndex& record_fields = record_index(node);
    const auto fields = record_fields.fields;
    ExtraMembers* extra = extras_of(node, target);
    std::uint32_t seen = 0;
    for (auto item : object) {
      if (item.error()) return false;
      od::field& f = item.value_unsafe();
      std::string_view name;
      bool plain = false;
      if (!key(f, name, plain)) return false;
      const std::size_t index = record_fields.find(name, plain);
      if (index == fields.size()) {
        od::value& value = f.value();
        if (!keep(value, extra, name, depth)) return false;
        continue;
      }
      const std::uint32_t bit = 1u << index;
      if (seen & bit) return false;
      seen |= bit;
      od::value& value = f.value();
      if (!field(value, fields[index], member(node, target, static_cast<int>(index)), depth)) {
        return false;
      }
    }
    return close(node, target, seen, extra);
  }

  // An unnamed member: kept where the record keeps them, read and dropped elsewhere.
  bool keep(od::value& value, ExtraMembers* extra, std::string_view name, int depth) {
    if (extra == nullptr) {
      dropped_.clear();
      return capture(value, dropped_, depth + 1);
    }
    extra->push_back(JsonMember{std::string(name), {}});
    return capture(value, extra->back().value, depth + 1);
  }

  bool field(od::value& value, const Field& f, void* slot, int depth) {
    od::json_type type;
    if (value.type().get(type)) return false;
    if (type == od::json_type::null) {
      if (!literal(value, "null")) return false;
      if (f.optional && f.type != Type::Json && !f.function_only) return true;
      if (f.type == Type::Content && root_ == Node::Request) {
        // Only an assistant's; checked when the message is complete.
        *static_cast<MessageContent*>(slot) = MessageContent(MessageContent::Missing::Null);
        return true;
      }
      if (f.type == Type::Json) {
        static_cast<std::optional<JsonValue>*>(slot)->emplace();
        return true;
      }
      return false;
    }
    switch (f.type) {
      case Type::Str: {
        std::string_view text;
        if (type != od::json_type::string || !string(value, text)) return false;
        if (f.optional) {
          static_cast<std::optional<std::string>*>(slot)->emplace(text);
        } else {
          static_cast<std::string*>(slot)->assign(text);
        }
        return true;
      }
      case Type::Text:
        return type == od::json_type::string && text(value, *static_cast<JsonString*>(slot));
      case Type::U32:
      case Type::U64: {
        if (type != od::json_type::number) return false;
        std::string_view text;
        Integer n;
        if (number(value, text) != NumberForm::Integer || !integer_value(text, n)) return false;
        const std::uint64_t v = n.is_signed ? static_cast<std::uint64_t>(n.i) : n.u;
        if (n.is_signed && n.i < 0) return false;
        if (f.type == Type::U64) {
          *static_cast<std::uint64_t*>(slot) = v;
          return true;
        }
        if (v > std::numeric_limits<std::uint32_t>::max()) return false;
        if (f.optional) {
          *static_cast<std::optional<std::uint32_t>*>(slot) = static_cast<std::uint32_t>(v);
        } else {
          *static_cast<std::uint32_t*>(slot) = static_cast<std::uint32_t>(v);
        }
        return true;
      }
      case Type::F32: {
        if (type != od::json_type::number) return false;
        std::string_view text;
        const NumberForm form = number(value, text);
        float v = 0;
        if (form == NumberForm::Float) {
          double d = 0;
          if (!float_value(text, d)) return false;
          v = to_f32(d);
        } else {
          Integer n;
          if (form != NumberForm::Integer || !integer_value(text, n) || !n.is_signed) return false;
          v = static_cast<float>(n.i);
        }
        *static_cast<std::optional<float>*>(slot) = v;
        return true;
      }
      case Type::Bool: {
        bool v = false;
        if (literal(value, "true")) {
          v = true;
        } else if (!literal(value, "false")) {
          return false;
        }
        if (f.optional) {
          *static_cast<std::optional<bool>*>(slot) = v;
        } else {
          *static_cast<bool*>(slot) = v;
        }
        return true;
      }
      case Type::Role: {
        std::string_view text;
        if (type != od::json_type::string || !string(value, text)) return false;
        const std::optional<Role> role = role_named(text);
        if (!role) return false;
        *static_cast<Role*>(slot) = *role;
        return true;
      }
      case Type::Content: {
        auto& content = *static_cast<MessageContent*>(slot);
        if (type == od::json_type::string) {
          // The text is read into its place rather than moved there through temporaries (a few
          // moves per message). A new message's content is the empty text.
          if (!content.is_text()) content = MessageContent();
          return text(value, content.as_text());
        }
        if (type != od::json_type::array) return false;
        content = MessageContent(std::vector<ContentPart>{});
        return list(value, Node::Parts, &content.parts(), depth + 1);
      }
      case Type::ToolChoice: {
        auto& choice = *static_cast<std::optional<ToolChoice>*>(slot);
        if (type == od::json_type::string) {
          std::string_view text;
          if (!string(value, text)) return false;
          choice.emplace(std::string(text));
          return true;
        }
        od::object object;
        if (type != od::json_type::object || value.get_object().get(object)) return false;
        choice.emplace(ToolChoiceObject{});
        return record(object, Node::ToolChoiceObject, &std::get<ToolChoiceObject>(*choice),
                      depth + 1);
      }
      case Type::Json: {
        // Built in a buffer that keeps its room, then copied once at its size.
        parameters_.clear();
        if (!parameters_text(value, type, parameters_, depth + 1)) return false;
        JsonValue read = JsonValue::from_written(parameters_);
        if (f.optional) {
          static_cast<std::optional<JsonValue>*>(slot)->emplace(std::move(read));
        } else {
          *static_cast<JsonValue*>(slot) = std::move(read);
        }
        return true;
      }
      case Type::Stop: {
        auto& stop = *static_cast<std::optional<Stop>*>(slot);
        if (type == od::json_type::string) {
          std::string_view text;
          if (!string(value, text)) return false;
          stop.emplace(std::string(text));
          return true;
        }
        if (type != od::json_type::array) return false;
        auto& strings =
            std::get<std::vector<std::string>>(stop.emplace(std::vector<std::string>{}));
        return list(value, Node::Strings, &strings, depth + 1);
      }
      case Type::Record: {
        od::object object;
        if (type != od::json_type::object || value.get_object().get(object)) return false;
        return record(object, f.child, place_child(f.child, slot, f.optional), depth + 1);
      }
      case Type::List:
        if (type != od::json_type::array) return false;
        return list(value, f.child, place_child(f.child, slot, f.optional), depth + 1);
      case Type::PartType:
        return false;
    }
    return false;
  }

  bool list(od::value& value, Node node, void* target, int depth) {
    if (depth > kMaxDepth) return false;
    od::array array;
    if (value.get_array().get(array)) return false;
    if (node == Node::Messages) return messages(array, target, depth);
    for (auto item : array) {
      if (item.error()) return false;
      od::value& element = item.value_unsafe();
      if (node == Node::Strings) {
        std::string_view text;
        od::json_type type;
        if (element.type().get(type) || type != od::json_type::string || !string(element, text)) {
          return false;
        }
        static_cast<std::vector<std::string>*>(target)->emplace_back(text);
        continue;
      }
      od::object object;
      if (element.get_object().get(object)) return false;
      if (!record(object, element_of(node), append_element(node, target), depth + 1)) {
        return false;
      }
    }
    return true;
  }

  // A request's messages, read into a list that keeps its room from one request to the next and
  // then moved to `target` at their number: a list grown one message at a time moves every message
  // several times and leaves the allocator large blocks to find, and counting them first is a walk
  // over every token of the conversation.
  bool messages(od::array& array, void* target, int depth) {
    messages_.clear();
    for (auto item : array) {
      if (item.error()) return false;
      od::object object;
      if (item.value_unsafe().get_object().get(object)) return false;
      if (!record(object, Node::Message, &messages_.emplace_back(), depth + 1)) return false;
    }
    auto& out = *static_cast<std::vector<ChatMessage>*>(target);
    out.reserve(out.size() + messages_.size());
    std::move(messages_.begin(), messages_.end(), std::back_inserter(out));
    return true;
  }

  // A record is complete: its required fields came, and its unnamed members are merged.
  bool close(Node node, void* target, std::uint32_t seen, ExtraMembers* extra) {
    const RecordIndex& record_fields = record_index(node);
    const auto fields = record_fields.fields;
    const bool message = node == Node::Message && root_ == Node::Request;
    // (Mostly every field that must come came, and the loop has nothing to do.)
    const std::size_t count = (record_fields.must & ~seen) != 0 ? fields.size() : 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (seen & (1u << i)) continue;
      if (fields[i].function_only) {
        if (type_field(node, target) != "function") continue;
      } else if (fields[i].optional) {
        continue;
      }
      if (message && i == 1 && static_cast<ChatMessage*>(target)->role == Role::Assistant) {
        // An assistant message that only calls tools may leave its content out.
        static_cast<ChatMessage*>(target)->content =
            MessageContent(MessageContent::Missing::Absent);
        continue;
      }
      return false;
    }
    if (message) {
      const auto& m = *static_cast<ChatMessage*>(target);
      if (m.content.is_null() && m.role != Role::Assistant) return false;
    }
    if (extra != nullptr) merge_repeated_keys(*extra);
    return true;
  }

  static std::string_view type_field(Node node, void* target) {
    const auto fields = spec(node).fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == "type") {
        return *static_cast<const std::string*>(member(node, target, static_cast<int>(i)));
      }
    }
    return {};
  }

  // A content part whose `type` comes first; `text` or `image_url` before it is left to the exact
  // reader, which holds them back until the tag is known.
  bool part(od::object& object, ContentPart& out, int depth) {
    enum Tag : std::uint8_t { kNone, kText, kImage, kOther };
    Tag tag = kNone;
    bool has_text = false;
    bool has_image = false;
    for (auto item : object) {
      if (item.error()) return false;
      od::field& f = item.value_unsafe();
      std::string_view name;
      if (!key(f, name)) return false;
      od::value& value = f.value();
      if (name == "type") {
        std::string_view text;
        od::json_type type;
        if (tag != kNone || value.type().get(type) || type != od::json_type::string ||
            !string(value, text)) {
          return false;
        }
        if (text == "text") {
          tag = kText;
        } else if (text == "image_url") {
          tag = kImage;
        } else {
          tag = kOther;
          out.type.assign(text);
        }
        continue;
      }
      const bool is_text = name == "text" && (tag == kNone || tag == kText);
      const bool is_image = name == "image_url" && (tag == kNone || tag == kImage);
      if (is_text) {
        od::json_type type;
        if (tag == kNone || has_text || value.type().get(type) || type != od::json_type::string ||
            !text(value, out.text)) {
          return false;
        }
        has_text = true;
      } else if (is_image) {
        od::object image;
        if (tag == kNone || has_image || value.get_object().get(image)) return false;
        has_image = true;
        if (!record(image, Node::ImageUrl, &out.image_url, depth + 1)) return false;
      } else if (!keep(value, &out.extra, name, depth)) {
        return false;
      }
    }
    switch (tag) {
      case kText:
        if (!has_text) return false;
        out.kind = ContentPart::Kind::Text;
        break;
      case kImage:
        if (!has_image) return false;
        out.kind = ContentPart::Kind::ImageUrl;
        break;
      case kOther:
        out.kind = ContentPart::Kind::Other;
        break;
      case kNone:
        return false;
    }
    merge_repeated_keys(out.extra);
    return true;
  }

  Node root_;
  const char* end_;
  const char* copied_ = nullptr;  // see copy_to
  std::string& dropped_;
  std::vector<Member>& members_;
  std::string& reorder_;
  std::string& parameters_;
  std::vector<ChatMessage>& messages_;
  ParametersMemo& memo_;
};

template <typename Record>
bool read_fast(std::string_view json, std::size_t capacity, Node root, Record& out) {
  ReaderBuffers& buffers = thread_buffers();
  const char* data = json.data();
  if (capacity < json.size() + kReadPadding) {
    std::string& padded = buffers.padded;
    padded.reserve(json.size() + kReadPadding);
    padded.assign(json);
    data = padded.data();
    capacity = padded.capacity();
  }
  od::document doc;
  if (buffers.parser.iterate(data, json.size(), capacity).get(doc)) return false;
  FastReader reader(root, data + json.size(), buffers);
  const bool read = reader.root(doc, &out);
  // The scratch texts keep their room for the next document, unless one was out of the ordinary.
  constexpr std::size_t kKeep = 64 << 10;
  for (std::string* scratch : {&buffers.dropped, &buffers.reorder, &buffers.parameters}) {
    if (scratch->capacity() > kKeep) std::string().swap(*scratch);
  }
  // (What is left in it was moved from, or belongs to a read that failed.) Room for the messages
  // of a 2 MiB conversation is kept.
  constexpr std::size_t kKeepMessages = 1 << 20;
  buffers.messages.clear();
  if (buffers.messages.capacity() * sizeof(ChatMessage) > kKeepMessages) {
    std::vector<ChatMessage>().swap(buffers.messages);
  }
  return read;
}

template <typename Record>
std::optional<Record> read_fast(std::string_view json, std::size_t capacity, Node root) {
  std::optional<Record> record(std::in_place);
  if (!read_fast(json, capacity, root, *record)) record.reset();
  return record;
}

}  // namespace

std::optional<ChatCompletionRequest> read_request_fast(std::string_view json,
                                                       std::size_t capacity) {
  return read_fast<ChatCompletionRequest>(json, capacity, Node::Request);
}

std::optional<ChatCompletionResponse> read_response_fast(std::string_view json,
                                                         std::size_t capacity) {
  return read_fast<ChatCompletionResponse>(json, capacity, Node::Response);
}

bool read_request_fast(std::string_view json, std::size_t capacity, ChatCompletionRequest& out) {
  return read_fast(json, capacity, Node::Request, out);
}

bool read_response_fast(std::string_view json, std::size_t capacity, ChatCompletionResponse& out) {
  return read_fast(json, capacity, Node::Response, out);
}

void release_fast_reader_buffers() noexcept { thread_buffers() = ReaderBuffers(); }

}  // namespace vestigar::chat_types::detail
