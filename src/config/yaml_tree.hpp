#pragma once

// A YAML stream read strictly into a small tree of nodes with their positions. Only the syntax is
// checked here; what a scalar means (number, flag, null, text) is left to the caller.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vestigar::config {

// A position in the text, line and column counted from 1. An empty scalar (a key followed by
// nothing) has none.
struct YamlMark {
  int line = 0;
  int column = 0;

  bool known() const noexcept { return line > 0; }
};

struct YamlNode {
  enum class Kind { Scalar, Sequence, Mapping };
  struct Entry {
    const YamlNode* key;
    const YamlNode* value;
  };

  Kind kind = Kind::Scalar;
  // Scalars: the text after unescaping and folding.
  std::string text;
  // Written plain and without a tag: the only scalars that may read as a number, a flag or null.
  bool plain = false;
  YamlMark mark;
  std::vector<const YamlNode*> items;  // sequences, in document order
  std::vector<Entry> entries;          // mappings, in document order, repeated keys included

  bool is_scalar() const noexcept { return kind == Kind::Scalar; }
  bool is_sequence() const noexcept { return kind == Kind::Sequence; }
  bool is_mapping() const noexcept { return kind == Kind::Mapping; }
  // A plain empty, ~ or null scalar (YAML's core schema).
  bool is_null() const noexcept;
};

struct YamlError {
  std::string message;
  YamlMark mark;
};

// The documents of one stream. An alias is the very node its anchor names, shared, never copied.
class YamlStream {
 public:
  // One root per document, in order; an empty stream (nothing, or comments only) has none.
  const std::vector<const YamlNode*>& documents() const noexcept { return documents_; }

  static std::expected<YamlStream, YamlError> parse(std::string_view text);

 private:
  std::vector<std::unique_ptr<YamlNode>> nodes_;  // owns every node; stable addresses
  std::vector<const YamlNode*> documents_;
};

}  // namespace vestigar::config
