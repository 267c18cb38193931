// The one file that talks to libfyaml. The tree is built from the parser's events rather than
// from its document API: events carry the position of every node, collections included, and
// leave repeated keys to the caller, who names them in its own message.

#include "config/yaml_tree.hpp"

#include <libfyaml.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <utility>

namespace vestigar::config {

bool YamlNode::is_null() const noexcept {
  return plain &&
         (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL");
}

namespace {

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
    auto text = text_of(value, mark);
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
  fy_diag_cfg diag_config;
  fy_diag_cfg_default(&diag_config);
  diag_config.fp = nullptr;
  diag_config.output_fn = [](fy_diag*, void*, const char*, std::size_t) {};
  diag_config.level = FYET_ERROR;
  diag_config.colorize = false;
  const std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&diag_config));
  if (!diag) return std::unexpected(YamlError{"cannot start the YAML reader", {}});
  // Collected errors are kept for us instead of being printed.
  fy_diag_set_collect_errors(diag.get(), true);

  fy_parse_cfg parse_config{};
  parse_config.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_JSON_NONE);
  parse_config.diag = diag.get();
  const std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&parse_config));
  // An empty view may hold a null pointer, which the parser refuses.
  const char* data = text.empty() ? "" : text.data();
  if (!parser || fy_parser_set_string(parser.get(), data, text.size()) != 0) {
    return std::unexpected(YamlError{"cannot start the YAML reader", {}});
  }

  YamlStream stream;
  TreeBuilder builder(text, stream.nodes_, stream.documents_);
  for (;;) {
    const std::unique_ptr<fy_event, EventDeleter> event(fy_parser_parse(parser.get()),
                                                        EventDeleter{parser.get()});
    if (!event) break;
    if (Status status = builder.on(event.get()); !status) {
      return std::unexpected(std::move(status.error()));
    }
  }
  if (fy_parser_get_stream_error(parser.get())) return std::unexpected(syntax_error(diag.get()));
  return stream;
}

}  // namespace vestigar::config
