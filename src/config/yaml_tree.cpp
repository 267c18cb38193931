// The one file that talks to libfyaml. The tree is built from the parser's events rather than
// from its document API: events carry the position of every node, collections included, and
// leave repeated keys to the caller, who names them in its own message.
//
// libfyaml 0.7.12 fails on some inputs: it loops for ever on some bytes that are not UTF-8, crashes
// on some NULs and on a tab before a block indicator inside an explicit key, and misreads
// single-quoted scalars around escaped quotes, double-quoted ones where an escape meets a line end
// and folded block scalars with more-indented lines. Each case is kept away from it below.

#include "config/yaml_tree.hpp"

#include <libfyaml.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/utf8.hpp"

namespace vestigar::config {

bool YamlNode::is_null() const noexcept {
  return plain &&
         (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL");
}

namespace {

using namespace std::string_view_literals;

struct ParserDeleter {
  void operator()(fy_parser* parser) const { fy_parser_destroy(parser); }
};

struct DiagDeleter {
  void operator()(fy_diag* diag) const { fy_diag_destroy(diag); }
};

struct EventDeleter {
  fy_parser* parser;
  void operator()(fy_event* event) const { fy_parser_event_free(parser, event); }
};

struct TokenDeleter {
  fy_parser* parser;
  void operator()(fy_token* token) const { fy_scan_token_free(parser, token); }
};

using Status = std::expected<void, YamlError>;

// Where a node starts, as an offset into the text and a mark.
struct Start {
  std::size_t offset = 0;
  YamlMark mark;
};

// The start of a token, stepped back over `indicator` when the text has it just before: libfyaml
// marks the name of an anchor or alias and the content of a quoted scalar, not their first
// character.
std::optional<Start> start_of(fy_token* token, std::string_view text, char indicator = '\0') {
  if (token == nullptr) return std::nullopt;
  const fy_mark* mark = fy_token_start_mark(token);
  if (mark == nullptr || mark->line < 0 || mark->column < 0) return std::nullopt;
  Start start{mark->input_pos, {mark->line + 1, mark->column + 1}};  // libfyaml counts from 0
  if (indicator != '\0' && start.offset > 0 && start.offset <= text.size() &&
      text[start.offset - 1] == indicator && start.mark.column > 1) {
    --start.offset;
    --start.mark.column;
  }
  return start;
}

// The earliest of a node's parts: its properties (tag, anchor) come before its content.
YamlMark earliest(std::initializer_list<std::optional<Start>> parts) {
  std::optional<Start> first;
  for (const std::optional<Start>& part : parts) {
    if (part && (!first || part->offset < first->offset)) first = part;
  }
  return first ? first->mark : YamlMark{};
}

std::expected<std::string, YamlError> text_of(fy_token* token, YamlMark mark) {
  std::size_t length = 0;
  const char* text = fy_token_get_text(token, &length);
  if (text == nullptr) return std::unexpected(YamlError{"cannot read a YAML token", mark});
  return std::string(text, length);
}

// --- Single-quoted scalars ----------------------------------------------------------------------
//
// libfyaml 0.7.12 mis-reads single-quoted scalars around escaped quotes ('a''''b' comes out as
// a''' instead of a''b, and quotes at line ends fold wrongly) and leaks memory on runs of them, so
// their text is taken from the source here. The rules are short: '' is one quote, and the lines
// fold as in every flow scalar.

bool is_white(char c) { return c == ' ' || c == '\t'; }

std::string_view without_leading_white(std::string_view line) {
  while (!line.empty() && is_white(line.front())) line.remove_prefix(1);
  return line;
}

std::string_view without_trailing_white(std::string_view line) {
  while (!line.empty() && is_white(line.back())) line.remove_suffix(1);
  return line;
}

void append_unescaped(std::string& out, std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    out += line[i];
    if (line[i] == '\'' && i + 1 < line.size() && line[i + 1] == '\'') ++i;
  }
}

// `raw` is the source between the quotes. White space around each line break is dropped; a line
// break becomes a space, unless empty lines follow it: then each empty line becomes a line feed.
std::string single_quoted_text(std::string_view raw) {
  std::string text;
  std::size_t empty_lines = 0;
  for (bool first = true;; first = false) {
    const std::size_t line_break = raw.find_first_of("\r\n");
    const bool last = line_break == std::string_view::npos;
    std::string_view line = raw.substr(0, line_break);
    if (!first) line = without_leading_white(line);
    if (!last) line = without_trailing_white(line);
    if (!first && !last && line.empty()) {
      ++empty_lines;
    } else {
      if (!first) text.append(empty_lines > 0 ? empty_lines : 1, empty_lines > 0 ? '\n' : ' ');
      append_unescaped(text, line);
      empty_lines = 0;
    }
    if (last) return text;
    raw.remove_prefix(line_break + (raw.substr(line_break, 2) == "\r\n" ? 2 : 1));
  }
}

// --- Double-quoted scalars ----------------------------------------------------------------------
//
// libfyaml 0.7.12 also misreads double-quoted scalars that span lines once an escape meets a line
// end (an escaped space before a line break is dropped and a NUL appended; an escaped line break
// followed by empty lines loses text), so those are read here as well. Within one line its own
// reading is right and is kept.

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// One source line of a double-quoted scalar, its escapes decoded.
struct QuotedLine {
  std::string text;
  std::size_t content_end = 0;  // `text` without its trailing unescaped white space
  bool blank = true;            // nothing but unescaped white space
  bool escaped_break = false;   // ends in `\`: joined to the next line without a space
};

// Nothing when an escape is not one YAML defines (the parser has refused those already).
std::optional<QuotedLine> decode_quoted_line(std::string_view line) {
  static constexpr std::string_view kSimple = "0abt\tnvfre \"/\\N_LP";
  static constexpr std::string_view kMeaning[] = {
      "\0"sv, "\a", "\b", "\t", "\t", "\n",     "\v",     "\f",     "\r",
      "\x1B", " ",  "\"", "/",  "\\", "\u0085", "\u00A0", "\u2028", "\u2029"};
  QuotedLine out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c != '\\') {
      out.text += c;
      if (!is_white(c)) {
        out.content_end = out.text.size();
        out.blank = false;
      }
      continue;
    }
    out.blank = false;
    if (i + 1 == line.size()) {
      out.escaped_break = true;
      out.content_end = out.text.size();
      break;
    }
    const char e = line[++i];
    if (const std::size_t simple = kSimple.find(e); simple != std::string_view::npos) {
      out.text += kMeaning[simple];
    } else {
      const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
      if (digits == 0 || line.size() - (i + 1) < digits) return std::nullopt;
      std::uint32_t code = 0;
      const char* first = line.data() + i + 1;
      const auto [end, error] = std::from_chars(first, first + digits, code, 16);
      if (error != std::errc{} || end != first + digits || code > 0x10FFFF ||
          (code >= 0xD800 && code <= 0xDFFF)) {
        return std::nullopt;
      }
      append_utf8(out.text, static_cast<char32_t>(code));
      i += digits;
    }
    out.content_end = out.text.size();
  }
  return out;
}

// `raw` is the source between the quotes. Lines fold as in a single-quoted scalar, except that a
// line ending in `\` joins the next one directly, and escaped white space is content.
std::optional<std::string> double_quoted_text(std::string_view raw) {
  std::string text;
  std::size_t empty_lines = 0;
  bool join = false;
  for (bool first = true;; first = false) {
    const std::size_t line_break = raw.find_first_of("\r\n");
    const bool last = line_break == std::string_view::npos;
    std::string_view source = raw.substr(0, line_break);
    if (!first) source = without_leading_white(source);
    std::optional<QuotedLine> line = decode_quoted_line(source);
    if (!line) return std::nullopt;
    if (!last && !line->escaped_break) line->text.resize(line->content_end);
    if (!first && !last && line->blank) {
      ++empty_lines;
    } else {
      if (!first) {
        if (empty_lines > 0) {
          text.append(empty_lines, '\n');
        } else if (!join) {
          text += ' ';
        }
      }
      text += line->text;
      empty_lines = 0;
      join = line->escaped_break;
    }
    if (last) return text;
    raw.remove_prefix(line_break + (raw.substr(line_break, 2) == "\r\n" ? 2 : 1));
  }
}

// --- Block scalars ------------------------------------------------------------------------------
//
// libfyaml 0.7.12 misreads folded block scalars with more-indented lines (a line feed lost, a NUL
// byte appended) and white-space-only lines under an explicit indentation indicator. Block
// scalars whose indentation is found from their content are read here; the others keep the
// parser's reading.

struct BlockHeader {
  bool folded = false;
  char chomping = 0;  // '-' strip, '+' keep, 0 clip
};

// The header (`|`, `>-`, ...) on the line before the content. Nothing when it has an indentation
// indicator or cannot be told apart from a comment or a key: the parser's reading is kept then.
std::optional<BlockHeader> block_header(std::string_view source, std::size_t content_start) {
  if (content_start == 0 || source[content_start - 1] != '\n') return std::nullopt;
  std::string_view line = source.substr(0, content_start - 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = line.substr(
      line.find_last_of('\n') == std::string_view::npos ? 0 : line.find_last_of('\n') + 1);
  // The header is the last word before the comment, if any.
  std::string_view header;
  while (!line.empty()) {
    line = without_leading_white(line);
    const std::size_t end = std::min(line.find_first_of(" \t"), line.size());
    const std::string_view word = line.substr(0, end);
    if (word.empty() || word.front() == '#') break;
    header = word;
    line.remove_prefix(end);
  }
  if (header.empty() || header.size() > 2 || (header[0] != '|' && header[0] != '>')) {
    return std::nullopt;
  }
  BlockHeader result{header[0] == '>', 0};
  if (header.size() == 2) {
    if (header[1] != '-' && header[1] != '+') return std::nullopt;
    result.chomping = header[1];
  }
  return result;
}

std::optional<std::string> block_text(std::string_view raw, BlockHeader header) {
  std::vector<std::string_view> lines;
  bool ends_unbroken = false;
  while (!raw.empty()) {
    const std::size_t line_break = raw.find_first_of("\r\n");
    if (line_break == std::string_view::npos) {
      // Spaces without a line break are the indentation of what follows the scalar; anything
      // else is a last line that the end of the text cuts short.
      if (raw.find_first_not_of(' ') != std::string_view::npos) {
        lines.push_back(raw);
        ends_unbroken = true;
      }
      break;
    }
    lines.push_back(raw.substr(0, line_break));
    raw.remove_prefix(line_break + (raw.substr(line_break, 2) == "\r\n" ? 2 : 1));
  }
  const auto leading_spaces = [](std::string_view line) {
    return std::min(line.find_first_not_of(' '), line.size());
  };
  // The content's indentation is that of its first line holding more than spaces.
  const auto first = std::ranges::find_if(
      lines, [&](std::string_view line) { return leading_spaces(line) < line.size(); });
  if (first == lines.end()) {
    // No content: only kept line breaks remain.
    return std::string(header.chomping == '+' ? lines.size() : 0, '\n');
  }
  const std::size_t indent = leading_spaces(*first);
  if (indent == 0) return std::nullopt;

  std::string text;
  std::size_t empty_lines = 0;
  bool have_content = false;
  bool previous_folds = false;
  for (const std::string_view line : lines) {
    if (leading_spaces(line) == line.size() && line.size() <= indent) {
      ++empty_lines;
      continue;
    }
    if (leading_spaces(line) < indent) {
      // Less indented: comment lines after the content end the scalar; anything else is unexpected.
      if (line[leading_spaces(line)] != '#') return std::nullopt;
      break;
    }
    const std::string_view content = line.substr(indent);
    const bool folds = header.folded && !content.empty() && !is_white(content.front());
    if (!have_content) {
      text.append(empty_lines, '\n');
    } else if (folds && previous_folds) {
      text.append(empty_lines > 0 ? empty_lines : 1, empty_lines > 0 ? '\n' : ' ');
    } else {
      text.append(empty_lines + 1, '\n');
    }
    text += content;
    have_content = true;
    previous_folds = folds;
    empty_lines = 0;
  }
  // Chomping: what becomes of the last line break and the empty lines after it.
  const bool last_break = have_content && !(ends_unbroken && empty_lines == 0);
  if (header.chomping == '+') {
    if (last_break) text += '\n';
    text.append(empty_lines, '\n');
  } else if (header.chomping == 0 && last_break) {
    text += '\n';
  }
  return text;
}

// The text of a scalar token: unescaped and folded.
std::expected<std::string, YamlError> scalar_text(fy_token* token, std::string_view source,
                                                  YamlMark mark) {
  const fy_scalar_style style = fy_token_scalar_style(token);
  const fy_mark* start = fy_token_start_mark(token);
  const fy_mark* end = fy_token_end_mark(token);
  if (style != FYSS_PLAIN && start != nullptr && end != nullptr &&
      start->input_pos <= end->input_pos && end->input_pos <= source.size()) {
    const std::string_view raw = source.substr(start->input_pos, end->input_pos - start->input_pos);
    std::optional<std::string> text;
    if (style == FYSS_SINGLE_QUOTED) {
      text = single_quoted_text(raw);
    } else if (style == FYSS_DOUBLE_QUOTED) {
      if (raw.find_first_of("\r\n") != std::string_view::npos) text = double_quoted_text(raw);
    } else if (const std::optional<BlockHeader> header = block_header(source, start->input_pos);
               header && header->folded == (style == FYSS_FOLDED)) {
      text = block_text(raw, *header);
    }
    if (text) return std::move(*text);
  }
  return text_of(token, mark);
}

// The first error the parser collected; its line and column already count from 1.
YamlError syntax_error(fy_diag* diag) {
  void* iterator = nullptr;
  while (const fy_diag_error* error = fy_diag_errors_iterate(diag, &iterator)) {
    if (error->type < FYET_ERROR || error->msg == nullptr) continue;
    YamlError result{error->msg, {}};
    if (error->line > 0 && error->column > 0) result.mark = {error->line, error->column};
    return result;
  }
  return {"not a valid YAML stream", {}};
}

// YAML's printable characters: tab, line feed, carriage return, and every code point from the
// space on except DEL, the C1 controls other than NEL, and U+FFFE/U+FFFF.
bool is_printable(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return true;
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c <= 0x9F) return c == 0x85;
  return c != 0xFFFE && c != 0xFFFF;
}

// The first character that cannot be in a YAML stream, with its position in the same terms as the
// parser's marks: lines and characters counted from 1.
std::optional<YamlError> unreadable_character(std::string_view text) {
  YamlMark mark{1, 1};
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::optional<char32_t> c = next_code_point(text, offset);
    if (!c) return YamlError{"invalid UTF-8", mark};
    if (!is_printable(*c)) {
      char name[16];
      std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(*c));
      return YamlError{std::string("character ") + name + " is not allowed in YAML", mark};
    }
    if (*c == '\n') {
      ++mark.line;
      mark.column = 1;
    } else {
      ++mark.column;
    }
  }
  return std::nullopt;
}

// A parser whose errors are collected for us, never printed.
struct QuietParser {
  std::unique_ptr<fy_diag, DiagDeleter> diag;
  std::unique_ptr<fy_parser, ParserDeleter> parser;  // destroyed first
};

// `text` must outlive the parser.
std::optional<QuietParser> quiet_parser(std::string_view text) {
  fy_diag_cfg diag_config;
  fy_diag_cfg_default(&diag_config);
  diag_config.fp = nullptr;
  diag_config.output_fn = [](fy_diag*, void*, const char*, std::size_t) {};
  diag_config.level = FYET_ERROR;
  diag_config.colorize = false;
  QuietParser quiet;
  quiet.diag.reset(fy_diag_create(&diag_config));
  if (!quiet.diag) return std::nullopt;
  fy_diag_set_collect_errors(quiet.diag.get(), true);

  fy_parse_cfg parse_config{};
  parse_config.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_JSON_NONE);
  parse_config.diag = quiet.diag.get();
  quiet.parser.reset(fy_parser_create(&parse_config));
  // An empty view may hold a null pointer, which the parser refuses.
  const char* data = text.empty() ? "" : text.data();
  if (!quiet.parser || fy_parser_set_string(quiet.parser.get(), data, text.size()) != 0) {
    return std::nullopt;
  }
  return quiet;
}

// --- Tabs before block indicators ---------------------------------------------------------------
//
// libfyaml refuses a tab in the white space between a block indicator (`?`, `:`, `-`) and another
// one (`? a:\t:`). After a `:` inside an explicit key, version 0.7.12 frees a pending key on that
// path and then uses it again when the parser is destroyed, which crashes the process. So the same
// refusal is made here first: the scanner runs over a copy whose tabs are spaces, which cannot
// take that path, to find the block indicators (the copy has the same offsets), and the original
// text is checked after each of them.

bool is_blank_or_end(std::string_view text, std::size_t at) {
  return at >= text.size() || text[at] == ' ' || text[at] == '\t' || text[at] == '\n' ||
         text[at] == '\r';
}

std::optional<YamlError> tab_after_indicator(std::string_view text, const fy_mark* mark) {
  if (mark == nullptr || mark->line < 0 || mark->column < 0) return std::nullopt;
  const std::size_t at = mark->input_pos;
  if (at >= text.size() || (text[at] != '?' && text[at] != ':' && text[at] != '-')) {
    return std::nullopt;  // an implicit key, marked where the key starts
  }
  std::size_t next = at + 1;
  std::size_t tab = std::string_view::npos;
  for (; next < text.size() && is_white(text[next]); ++next) {
    if (text[next] == '\t' && tab == std::string_view::npos) tab = next;
  }
  if (tab == std::string_view::npos || next >= text.size()) return std::nullopt;
  const char c = text[next];
  const bool indicator =
      c == '?' || c == ':' || c == '|' || c == '>' || (c == '-' && is_blank_or_end(text, next + 1));
  if (!indicator) return std::nullopt;
  // Only ASCII lies between the indicator and the tab: bytes are columns.
  return YamlError{"cannot use tab for indentation of block entry",
                   {mark->line + 1, mark->column + 1 + static_cast<int>(tab - at)}};
}

std::optional<YamlError> tab_before_block_indicator(std::string_view text) {
  if (text.find('\t') == std::string_view::npos) return std::nullopt;
  std::string spaced(text);
  std::ranges::replace(spaced, '\t', ' ');
  const std::optional<QuietParser> scanner = quiet_parser(spaced);
  if (!scanner) return std::nullopt;  // the parse proper reports it
  fy_parser* parser = scanner->parser.get();
  int flow_depth = 0;
  // A scan error ends the loop; the parse proper reports it.
  while (fy_token* token = fy_scan(parser)) {
    const std::unique_ptr<fy_token, TokenDeleter> owned(token, TokenDeleter{parser});
    switch (fy_token_get_type(token)) {
      case FYTT_FLOW_SEQUENCE_START:
      case FYTT_FLOW_MAPPING_START:
        ++flow_depth;
        break;
      case FYTT_FLOW_SEQUENCE_END:
      case FYTT_FLOW_MAPPING_END:
        --flow_depth;
        break;
      case FYTT_KEY:
      case FYTT_VALUE:
      case FYTT_BLOCK_ENTRY:
        if (flow_depth > 0) break;  // tabs there are mere white space
        if (std::optional<YamlError> error =
                tab_after_indicator(text, fy_token_start_mark(token))) {
          return error;
        }
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

// Turns the event sequence into nodes. Each collection is attached to its parent when it opens,
// so a collection used as a mapping key keeps its place before its value.
class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, std::vector<std::unique_ptr<YamlNode>>& nodes,
              std::vector<const YamlNode*>& documents)
      : text_(text), nodes_(nodes), documents_(documents) {}

  Status on(fy_event* event) {
    switch (event->type) {
      case FYET_DOCUMENT_START:
        anchors_.clear();  // anchors do not reach across documents
        return {};
      case FYET_MAPPING_START:
        return open(YamlNode::Kind::Mapping, event->mapping_start.mapping_start,
                    event->mapping_start.tag, event->mapping_start.anchor);
      case FYET_SEQUENCE_START:
        return open(YamlNode::Kind::Sequence, event->sequence_start.sequence_start,
                    event->sequence_start.tag, event->sequence_start.anchor);
      case FYET_MAPPING_END:
      case FYET_SEQUENCE_END:
        return close();
      case FYET_SCALAR:
        return scalar(event);
      case FYET_ALIAS:
        return alias(event);
      default:
        return {};
    }
  }

 private:
  struct Open {
    YamlNode* node;
    std::string anchor;             // empty: none
    const YamlNode* key = nullptr;  // mappings: the key waiting for its value
  };

  YamlNode& add(YamlNode::Kind kind, YamlMark mark) {
    nodes_.push_back(std::make_unique<YamlNode>());
    YamlNode& node = *nodes_.back();
    node.kind = kind;
    node.mark = mark;
    return node;
  }

  void attach(const YamlNode* node) {
    if (open_.empty()) {
      documents_.push_back(node);
      return;
    }
    Open& parent = open_.back();
    if (parent.node->is_sequence()) {
      parent.node->items.push_back(node);
    } else if (parent.key == nullptr) {
      parent.key = node;
    } else {
      parent.node->entries.push_back({parent.key, node});
      parent.key = nullptr;
    }
  }

  std::expected<std::string, YamlError> anchor_name(fy_token* anchor, YamlMark mark) {
    if (anchor == nullptr) return std::string();
    return text_of(anchor, mark);
  }

  Status open(YamlNode::Kind kind, fy_token* start, fy_token* tag, fy_token* anchor) {
    const YamlMark mark =
        earliest({start_of(start, text_), start_of(tag, text_), start_of(anchor, text_, '&')});
    auto name = anchor_name(anchor, mark);
    if (!name) return std::unexpected(std::move(name.error()));
    YamlNode& node = add(kind, mark);
    attach(&node);
    open_.push_back({&node, std::move(*name)});
    return {};
  }

  // An anchor names its node only once the node is complete: an alias inside the node it names
  // would make a cycle, so it counts as unknown.
  Status close() {
    if (open_.empty()) return {};
    Open closed = std::move(open_.back());
    open_.pop_back();
    if (!closed.anchor.empty()) anchors_[std::move(closed.anchor)] = closed.node;
    return {};
  }

  Status scalar(fy_event* event) {
    fy_token* value = event->scalar.value;
    const fy_scalar_style style = fy_token_scalar_style(value);
    const char quote = style == FYSS_DOUBLE_QUOTED   ? '"'
                       : style == FYSS_SINGLE_QUOTED ? '\''
                                                     : '\0';
    // A block scalar is marked at its first line of content, not at its `|` or `>`.
    const YamlMark mark =
        earliest({start_of(value, text_, quote), start_of(event->scalar.tag, text_),
                  start_of(event->scalar.anchor, text_, '&')});
    auto text = scalar_text(value, text_, mark);
    if (!text) return std::unexpected(std::move(text.error()));
    auto name = anchor_name(event->scalar.anchor, mark);
    if (!name) return std::unexpected(std::move(name.error()));
    YamlNode& node = add(YamlNode::Kind::Scalar, mark);
    node.text = std::move(*text);
    node.plain =
        fy_token_scalar_style(event->scalar.value) == FYSS_PLAIN && event->scalar.tag == nullptr;
    attach(&node);
    if (!name->empty()) anchors_[std::move(*name)] = &node;
    return {};
  }

  Status alias(fy_event* event) {
    const YamlMark mark = earliest({start_of(event->alias.anchor, text_, '*')});
    auto name = text_of(event->alias.anchor, mark);
    if (!name) return std::unexpected(std::move(name.error()));
    const auto target = anchors_.find(*name);
    if (target == anchors_.end()) {
      return std::unexpected(YamlError{"unknown anchor in alias `*" + *name + "`", mark});
    }
    attach(target->second);
    return {};
  }

  std::string_view text_;
  std::vector<std::unique_ptr<YamlNode>>& nodes_;
  std::vector<const YamlNode*>& documents_;
  std::vector<Open> open_;
  std::map<std::string, const YamlNode*, std::less<>> anchors_;
};

}  // namespace

std::expected<YamlStream, YamlError> YamlStream::parse(std::string_view text) {
  // libfyaml 0.7.12 loops for ever on some invalid bytes and crashes on some NULs: it sees neither.
  if (std::optional<YamlError> error = unreadable_character(text)) {
    return std::unexpected(std::move(*error));
  }
  if (std::optional<YamlError> error = tab_before_block_indicator(text)) {
    return std::unexpected(std::move(*error));
  }
  const std::optional<QuietParser> quiet = quiet_parser(text);
  if (!quiet) return std::unexpected(YamlError{"cannot start the YAML reader", {}});
  fy_parser* parser = quiet->parser.get();

  YamlStream stream;
  TreeBuilder builder(text, stream.nodes_, stream.documents_);
  for (;;) {
    const std::unique_ptr<fy_event, EventDeleter> event(fy_parser_parse(parser),
                                                        EventDeleter{parser});
    if (!event) break;
    if (Status status = builder.on(event.get()); !status) {
      return std::unexpected(std::move(status.error()));
    }
  }
  if (fy_parser_get_stream_error(parser)) return std::unexpected(syntax_error(quiet->diag.get()));
  return stream;
}

}  // namespace vestigar::config
