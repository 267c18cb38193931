/*
 * Checks how YAML text becomes a Config through from_yaml, with no files and no range validation
 * involved. Documents that fit are compared with a default Config edited into the expected one,
 * which shows both what a document sets and what it leaves alone. Documents that do not fit must
 * give a Parse error with an exact message, key path and position. The tables go from plain
 * mapping through quoted and block text to type errors and broken syntax, so a change in the
 * parser's wording or in its column counting shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace vestigar::config {
namespace {

using namespace std::string_view_literals;

// One row of the mapping table. Since edit starts from the defaults, a row lists just the fields
// its document changes, and a field changed by accident makes the comparison fail.
struct MappingCase {
  const char* name;
  const char* yaml;
  std::function<void(Config&)> edit;  // turns the default configuration into the expected one
};

TEST(YamlMapping, MapsDocumentsOntoRecords) {
  // A missing key does not mean the same everywhere. Without a routing section the default intent
  // lists stay, but once the section is present, even as null, a list it does not name is empty.
  // Other missing keys in these rows keep their defaults.
  const MappingCase cases[] = {
      {"empty mapping", "{}", [](Config&) {}},
      {"empty document", "", [](Config&) {}},
      {"comments only", "# nothing yet\n   # really\n", [](Config&) {}},
      {"document of a lone null", "~\n", [](Config&) {}},
      {"bind only keeps the other server keys and sections", "server:\n  bind: 0.0.0.0:9000\n",
       [](Config& c) { c.server.bind = "0.0.0.0:9000"; }},
      {"routing with only a threshold has empty intent lists",
       "routing:\n  confidence-threshold: 0.5\n",
       [](Config& c) {
         // The section names neither list, so both are expected empty; the threshold is the one
         // value it sets.
         c.routing.local_only_intents.clear();
         c.routing.remote_only_intents.clear();
         c.routing.confidence_threshold = 0.5f;
       }},
      {"null routing section is an empty section", "routing:\n",
       [](Config& c) {
         // "routing:" with nothing after it counts as a present section, so the lists are emptied
         // here too, unlike in the row for an empty document.
         c.routing.local_only_intents.clear();
         c.routing.remote_only_intents.clear();
       }},
      {"routing given as ~ is an empty section", "routing: ~\n",
       [](Config& c) {
         c.routing.local_only_intents.clear();
         c.routing.remote_only_intents.clear();
       }},
      {"tool-execution with only enabled keeps the allowed commands",
       "tool-execution:\n  enabled: false\n",
       [](Config& c) {
         // Within one section the two lists differ: the missing allowed-commands keeps its
         // defaults, while the missing require-confirmation-for becomes empty.
         c.tool_execution.enabled = false;
         c.tool_execution.require_confirmation_for.clear();
       }},
      {"empty sections keep the key defaults of the other sections",
       "server: {}\nllm:\ntext-compression:\nimage-pipeline:\ncache:\nlogging:\n", [](Config&) {}},
      {"explicit empty list is kept", "image-pipeline:\n  allowed-extensions: []\n",
       [](Config& c) { c.image_pipeline.allowed_extensions.clear(); }},
      {"a routing section without the answer keys keeps their defaults",
       "routing:\n  streams: pipeline\n",
       [](Config& c) {
         // The answer and stream modes follow the ordinary rule: local-answers is missing and
         // keeps its default, although the lists beside it are emptied.
         c.routing.local_only_intents.clear();
         c.routing.remote_only_intents.clear();
         c.routing.streams = "pipeline";
       }},
      {"answer keys are text as written, checked by validation",
       "routing:\n  local-answers: Model\n  local-only-intents: [SHELL]\n",
       [](Config& c) {
         // from_yaml stores "Model" as written. Config::validate is what refuses it, because the
         // letter case differs from the accepted "model".
         c.routing.local_only_intents = {"SHELL"};
         c.routing.remote_only_intents.clear();
         c.routing.local_answers = "Model";
       }},
      {"integer for a real", "routing:\n  confidence-threshold: 1\n  local-only-intents: [SHELL]\n",
       [](Config& c) {
         // 1 is an integer in YAML but is accepted for a real. The list that is named keeps its
         // one entry, and the one that is not named is emptied.
         c.routing.confidence_threshold = 1.0f;
         c.routing.local_only_intents = {"SHELL"};
         c.routing.remote_only_intents.clear();
       }},
      {"null file means console only", "logging:\n  file: ~\n  level: debug\n",
       [](Config& c) { c.logging.level = "debug"; }},
      {"logging without file means console only", "logging:\n  level: warn\n",
       [](Config& c) { c.logging.level = "warn"; }},
      {"file set", "logging:\n  file: logs/vestigar\n",
       [](Config& c) { c.logging.file = "logs/vestigar"; }},
      {"quoted null file is the text null", "logging:\n  file: 'null'\n",
       [](Config& c) { c.logging.file = "null"; }},
      {"unknown keys are skipped with whatever they hold",
       "plugins:\n  a: [1, {b: c}]\n  a2: !!binary aGVsbG8=\n"
       "server:\n  colour: {deep: [x, y]}\n  bind: 10.0.0.1:1\n  Bind: ignored\n"
       "? [complex, key]\n: value\n",
       [](Config& c) { c.server.bind = "10.0.0.1:1"; }},
      {"leading zeros are decimal", "llm:\n  max-context: 010\n  top-k: +7\n",
       [](Config& c) {
         // 010 is read as decimal ten, not as octal eight, and a leading plus sign is allowed.
         c.llm.max_context = 10;
         c.llm.top_k = 7;
       }},
      {"minus zero is zero", "text-compression:\n  max-diff-hunks: -0\n",
       [](Config& c) { c.text_compression.max_diff_hunks = 0; }},
      {"largest values of each integer type",
       "image-pipeline:\n  jpeg-quality: 255\n  max-dimension: 4294967295\n"
       "cache:\n  ttl-minutes: 18446744073709551615\n",
       [](Config& c) {
         // These are the top values of 8, 32 and 64 bits: 255, 4294967295 and
         // 18446744073709551615. A quality of 255 passes here although validation allows no more
         // than 100, since mapping checks the type's range alone.
         c.image_pipeline.jpeg_quality = 255;
         c.image_pipeline.max_dimension = 4294967295u;
         c.cache.ttl_minutes = 18446744073709551615u;
       }},
      {"plain scalars reading as numbers or flags are text for text keys",
       "llm:\n  model: 7b\n  endpoint: 123\nimage-pipeline:\n  ocr-engine: true\n"
       "  ignored-directories: [1, 0.5, yes, null2]\n",
       [](Config& c) {
         // The type of the field decides how an unquoted scalar is read. 123 is kept as the text
         // "123" for a text key, and would be a number for an integer key.
         c.llm.model = "7b";
         c.llm.endpoint = "123";
         c.image_pipeline.ocr_engine = "true";
         c.image_pipeline.ignored_directories = {"1", "0.5", "yes", "null2"};
       }},
      {"text is kept exactly as written",
       "server:\n  bind: \" 127.0.0.1:80 \"\n  upstream-url: |\n    x\n",
       [](Config& c) {
         // Blanks inside quotes are part of the value. The literal block loses its four blanks of
         // indentation and keeps its final line feed.
         c.server.bind = " 127.0.0.1:80 ";
         c.server.upstream_url = "x\n";
       }},
      {"flag spellings", "server:\n  sanitize-tools: True\ncache:\n  enabled: FALSE\n",
       [](Config& c) {
         // True and FALSE are accepted as well as the lower-case forms, but "yes" is not a flag,
         // as the rejection table below shows.
         c.server.sanitize_tools = true;
         c.cache.enabled = false;
       }},
      {"explicit empty document", "---\n...\n", [](Config&) {}},
      {"byte order mark", "\xEF\xBB\xBFserver:\n  bind: a\n",
       [](Config& c) { c.server.bind = "a"; }},
      {"a tab may separate a value from its key", "server:\n  bind:\ta\n",
       [](Config& c) { c.server.bind = "a"; }},
      {"an alias repeats its anchored node",
       "base: &s {bind: b}\nllm:\n  top-k: &n 7\n  max-context: *n\nserver: *s\n",
       [](Config& c) {
         // The alias *n gives max-context the 7 anchored at top-k. The unknown key base is skipped
         // as a setting, yet the mapping anchored on it still serves as the server section.
         c.llm.top_k = 7;
         c.llm.max_context = 7;
         c.server.bind = "b";
       }},
  };
  for (const MappingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts again from the defaults in each row, so the edits do not add up.
    Config want;
    c.edit(want);
    const auto got = Config::from_yaml(c.yaml);
    // Fatal, as the next line dereferences the result. The error text is printed just on failure.
    ASSERT_TRUE(got.has_value()) << got.error().display();
    // Compares the whole configuration, not just the edited fields, so a key that spills into
    // another section is caught.
    EXPECT_TRUE(*got == want);
  }
}

TEST(YamlMapping, QuotedTextIsUnescapedAndFolded) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* want;  // server.bind
  };
  const Case cases[] = {
      {"escaped quote", "server:\n  bind: 'it''s'\n", "it's"},
      {"adjacent escaped quotes", "server:\n  bind: 'a''''b'\n", "a''b"},
      {"a run of escaped quotes", "server:\n  bind: ''''''''''''\n", "'''''"},
      {"escaped quotes at a line end", "server:\n  bind: 'a''\n   ''b'\n", "a' 'b"},
      {"white space inside one line is kept", "server:\n  bind: '  a  b  '\n", "  a  b  "},
      {"a line break is a space", "server:\n  bind: 'a  \n   \tb'\n", "a b"},
      {"each empty line is a line feed", "server:\n  bind: 'a\n\n  \n   b  '\n", "a\n\nb  "},
      {"a final empty line", "server:\n  bind: 'a\n   '\n", "a "},
      {"CRLF line breaks", "server:\r\n  bind: 'a\r\n\r\n   b'\r\n", "a\nb"},
      {"empty", "server:\n  bind: ''\n", ""},
      {"after a byte order mark", "\xEF\xBB\xBFserver:\n  bind: 'a''b'\n", "a'b"},
      {"double-quoted escapes", "server:\n  bind: \"tab\\tquote\\\" \\u00e9\\x41\"\n",
       "tab\tquote\" \u00e9A"},
      {"double-quoted folding", "server:\n  bind: \"a \n\n   b\\\n   c\"\n", "a\nbc"},
      {"escaped space before a line break", "server:\n  bind: \"a\\ \n   b\"\n", "a  b"},
      {"escaped tab before a line break", "server:\n  bind: \"a\\\t\n   b\"\n", "a\t b"},
      {"escaped line break before empty lines", "server:\n  bind: \"\\\n   \n\n   \\\"\\\"\\\"\"\n",
       "\n\n\"\"\""},
      {"escaped white space at a line end", "server:\n  bind: \"a\\t\\ \t\n   \\L\"\n",
       "a\t  \u2028"},
      {"white space before an escaped line break is kept",
       "server:\n  bind: \"a  \\\n   \\u00e9\"\n", "a  \u00e9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = Config::from_yaml(c.yaml);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    // The expected text is compared in full, so a surplus blank or line feed at either end fails
    // the row.
    EXPECT_EQ(got->server.bind, c.want);
  }
}

TEST(YamlMapping, BlockScalarsFoldAndChomp) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* want;  // server.bind
  };
  // ">" folds line breaks and "|" keeps them. At the end, no sign leaves one line feed, "-" leaves
  // none and "+" keeps them all. In the first row a and b are joined by a space, the empty line
  // gives one line feed, and the final one stays: "a b\nc\n". Lines that start with further white
  // space are not folded, so the breaks around them stay. A text that ends without a line break
  // gets none added, as in "a b".
  const Case cases[] = {
      {"a line break folds to a space, an empty line to a line feed",
       "server:\n  bind: >\n    a\n    b\n\n    c\n", "a b\nc\n"},
      {"more-indented lines are not folded",
       "server:\n  bind: >-\n    a\n\n     b\n    \tc\n    d\n", "a\n\n b\n\tc\nd"},
      {"literal keeps line breaks", "server:\n  bind: |\n    a\n     b\n\n    c\n", "a\n b\n\nc\n"},
      {"strip", "server:\n  bind: |-\n    a\n\n\n", "a"},
      {"keep", "server:\n  bind: >+\n    a\n\n\nllm: {}\n", "a\n\n\n"},
      {"leading empty lines", "server:\n  bind: >\n\n\n    a\n", "\n\na\n"},
      {"a comment after the content", "server:\n  bind: |\n    a\n\n  # note\nllm: {}\n", "a\n"},
      {"only empty lines", "server:\n  bind: |+\n\n    \n", "\n\n"},
      {"end of the text without a line break", "server:\n  bind: >\n    a\n    b", "a b"},
      {"CRLF line breaks", "server:\r\n  bind: >\r\n    a\r\n    b\r\n\r\n    c\r\n", "a b\nc\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = Config::from_yaml(c.yaml);
    // Fatal, because the text is read from the result on the next line.
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got->server.bind, c.want);
  }
}

TEST(YamlMapping, EveryKeyReachesItsField) {
  // Every value differs from its default, so a misspelt key name cannot go unnoticed.
  const char* yaml = R"(
server:
  bind: 0.0.0.0:1
  upstream-url: https://upstream.test/v1
  upstream-timeout-secs: 7
  sanitize-tools: true
  max-response-bytes: 4096
  max-body-bytes: 8192
  max-connections: 14
llm:
  endpoint: http://[::1]:9/x
  model: m
  max-context: 1
  temperature: 0.25
  top-p: 0.5
  top-k: 2
  repeat-penalty: 1.5
  timeout-secs: 3
routing:
  local-only-intents: [A]
  remote-only-intents: [B, C]
  confidence-threshold: 0.75
  uncertain-fallback-to-remote: false
  local-answers: model
  streams: pipeline
text-compression:
  max-files-in-listing: 4
  max-lines-per-file: 5
  max-diff-hunks: 6
  include-file-sizes: false
  include-timestamps: true
image-pipeline:
  enabled: false
  max-dimension: 8
  jpeg-quality: 9
  strip-metadata: false
  ocr-engine: none
  ocr-fallback-threshold: 0.125
  vision-caption-max-tokens: 10
  drop-decorative: false
  allowed-extensions: [.tif]
  ignored-directories: [art]
tool-execution:
  enabled: false
  allowed-commands: [ls]
  command-timeout-sec: 11
  max-output-bytes: 12
  require-confirmation-for: [git, rm]
cache:
  enabled: false
  ttl-minutes: 13
  similarity-threshold: 0.5
  image-hash-cache: false
  cache-dir: /tmp/c
logging:
  level: trace
  format: json
  file: vestigar.log
  include-request-id: false
)";
  // The expected sections are filled by position, so the values follow the order of the members in
  // each record. A new key needs a line in the document and a value at the right place here.
  Config want;
  want.server = {"0.0.0.0:1", "https://upstream.test/v1", 7, true, 4096, 8192, 14};
  // The reals in this test, such as 0.25, 0.5 and 1.5, are exact in binary, so comparing them with
  // == does not depend on rounding.
  want.llm = {"http://[::1]:9/x", "m", 1, 0.25f, 0.5f, 2, 1.5f, 3};
  // The two lists have different contents and lengths, so mixing up the local and the remote key
  // would show.
  want.routing = {{"A"}, {"B", "C"}, 0.75f, false, "model", "pipeline"};
  want.text_compression = {4, 5, 6, false, true};
  // The integers run through different small values, 8, 9 and 10 here, so two keys swapped within
  // this section cannot cancel out.
  want.image_pipeline = {false, 8, 9, false, "none", 0.125f, 10, false, {".tif"}, {"art"}};
  want.tool_execution = {false, {"ls"}, 11, 12, {"git", "rm"}};
  want.cache = {false, 13, 0.5f, false, "/tmp/c"};
  want.logging = {"trace", "json", "vestigar.log", false};
  const auto got = Config::from_yaml(yaml);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  // The sections are compared one by one, so that a failure names the section at fault, which one
  // comparison of the whole Config would not do.
  EXPECT_TRUE(got->server == want.server);
  EXPECT_TRUE(got->llm == want.llm);
  EXPECT_TRUE(got->routing == want.routing);
  EXPECT_TRUE(got->text_compression == want.text_compression);
  EXPECT_TRUE(got->image_pipeline == want.image_pipeline);
  EXPECT_TRUE(got->tool_execution == want.tool_execution);
  EXPECT_TRUE(got->cache == want.cache);
  EXPECT_TRUE(got->logging == want.logging);
}

TEST(YamlMapping, RealsAreSinglePrecision) {
  // The spellings covered are a leading dot, a sign with an exponent, a trailing dot, a negative
  // infinity and a NaN in mixed letter case.
  const auto got = Config::from_yaml(
      "llm:\n  temperature: .5\n  top-p: +1e-1\n  repeat-penalty: 2.\n"
      "image-pipeline:\n  ocr-fallback-threshold: -.inf\n"
      "cache:\n  similarity-threshold: 1e-50\n"
      "routing:\n  confidence-threshold: .NaN\n");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->llm.temperature, 0.5f);
  EXPECT_EQ(got->llm.top_p, 0.1f);  // the float nearest to 0.1, not a rounded double
  EXPECT_EQ(got->llm.repeat_penalty, 2.0f);
  // An infinity written as such is accepted, in contrast to 1e39, a finite number too large for a
  // float, which the rejection table expects to fail.
  EXPECT_EQ(got->image_pipeline.ocr_fallback_threshold, -std::numeric_limits<float>::infinity());
  // 1e-50 is below the smallest positive float, about 1.4e-45, and becomes zero. Too small is thus
  // rounded, while too large is an error.
  EXPECT_EQ(got->cache.similarity_threshold, 0.0f);
  // Tested with isnan because a NaN is not equal to itself, so neither EXPECT_EQ nor a comparison
  // of whole records would work for it.
  EXPECT_TRUE(std::isnan(got->routing.confidence_threshold));
}

// A row of the two tables of refused documents; message is the full text, position included.
struct ErrorCase {
  const char* name;
  // A view carries its own length, so a row may hold NUL bytes when its literal has the sv suffix.
  // A plain pointer would end the document at the first NUL.
  std::string_view yaml;
  const char* message;
};

TEST(YamlMapping, RejectsWhatDoesNotFit) {
  // A message gives the key path, the problem, then the position. Paths join keys with dots and
  // count list members from 0, so [A, [B]] fails at remote-only-intents[1]. Lines and columns
  // start at 1 and point at the value, but a null given to a key is marked at the key, hence
  // column 3 for "timeout-secs: ~". A repeated key is marked where it occurs again. Columns count
  // characters: in the last row the quoted 5 is at column 20, though é makes it the 21st byte.
  const ErrorCase cases[] = {
      {"u8 out of range", "image-pipeline:\n  jpeg-quality: 300\n",
       "image-pipeline.jpeg-quality: invalid value: integer `300`, expected u8 at line 2 column "
       "17"},
      {"u8 just out of range", "image-pipeline:\n  jpeg-quality: 256\n",
       "image-pipeline.jpeg-quality: invalid value: integer `256`, expected u8 at line 2 column "
       "17"},
      {"negative u32", "image-pipeline:\n  max-dimension: -1\n",
       "image-pipeline.max-dimension: invalid value: integer `-1`, expected u32 at line 2 column "
       "18"},
      {"negative u64", "server:\n  bind: a\n  upstream-timeout-secs: -1\n",
       "server.upstream-timeout-secs: invalid value: integer `-1`, expected u64 at line 3 column "
       "26"},
      {"u64 overflow", "cache:\n  ttl-minutes: 18446744073709551616\n",
       "cache.ttl-minutes: invalid value: integer `18446744073709551616`, expected u64 at line 2 "
       "column 16"},
      {"fraction for an integer", "llm:\n  timeout-secs: 1.5\n",
       "llm.timeout-secs: invalid type: floating point `1.5`, expected u64 at line 2 column 17"},
      {"quoted number is text", "llm:\n  top-k: \"5\"\n",
       "llm.top-k: invalid type: string \"5\", expected u32 at line 2 column 10"},
      {"hexadecimal is not decimal", "llm:\n  top-k: 0x10\n",
       "llm.top-k: invalid type: string \"0x10\", expected u32 at line 2 column 10"},
      {"null for an integer", "llm:\n  timeout-secs: ~\n",
       "llm.timeout-secs: invalid type: null, expected u64 at line 2 column 3"},
      {"text for a real", "routing:\n  confidence-threshold: high\n",
       "routing.confidence-threshold: invalid type: string \"high\", expected f32 at line 2 "
       "column 25"},
      {"quoted real is text", "routing:\n  confidence-threshold: '0.5'\n",
       "routing.confidence-threshold: invalid type: string \"0.5\", expected f32 at line 2 column "
       "25"},
      {"real beyond single precision", "cache:\n  similarity-threshold: 1e39\n",
       "cache.similarity-threshold: invalid value: floating point `1e39`, expected f32 at line 2 "
       "column 25"},
      {"YAML 1.1 yes is no flag", "server:\n  sanitize-tools: yes\n",
       "server.sanitize-tools: invalid type: string \"yes\", expected a boolean at line 2 column "
       "19"},
      {"quoted flag is text", "cache:\n  enabled: \"true\"\n",
       "cache.enabled: invalid type: string \"true\", expected a boolean at line 2 column 12"},
      {"number for a flag", "cache:\n  enabled: 1\n",
       "cache.enabled: invalid type: integer `1`, expected a boolean at line 2 column 12"},
      {"null for text", "llm:\n  model:\n",
       "llm.model: invalid type: null, expected a string at line 2 column 3"},
      {"mapping for text", "server:\n  bind: {host: a}\n",
       "server.bind: invalid type: map, expected a string at line 2 column 9"},
      {"sequence for optional text", "logging:\n  file: [a]\n",
       "logging.file: invalid type: sequence, expected a string or null at line 2 column 9"},
      {"text for a list", "routing:\n  local-only-intents: SHELL\n",
       "routing.local-only-intents: invalid type: string \"SHELL\", expected a sequence at line 2 "
       "column 23"},
      {"null for a list", "tool-execution:\n  allowed-commands:\n",
       "tool-execution.allowed-commands: invalid type: null, expected a sequence at line 2 column "
       "3"},
      {"non-text list member", "routing:\n  remote-only-intents: [A, [B]]\n",
       "routing.remote-only-intents[1]: invalid type: sequence, expected a string at line 2 "
       "column 28"},
      {"scalar section", "server: 8080\n",
       "server: invalid type: integer `8080`, expected a mapping at line 1 column 9"},
      {"sequence at the top", "- server\n",
       "invalid type: sequence, expected a mapping at line 1 column 1"},
      {"text at the top", "hello\n",
       "invalid type: string \"hello\", expected a mapping at line 1 column 1"},
      {"key repeated in a section", "server:\n  bind: a\n  bind: b\n",
       "server.bind: duplicate key at line 3 column 3"},
      {"quoted and plain spellings of one key", "llm:\n  model: a\n  \"model\": b\n",
       "llm.model: duplicate key at line 3 column 3"},
      {"section repeated", "cache: {}\nlogging: {}\ncache: {}\n",
       "cache: duplicate key at line 3 column 1"},
      {"unknown key repeated", "extra: 1\nextra: {a: b}\n",
       "extra: duplicate key at line 2 column 1"},
      {"two documents", "server: {}\n---\nllm: {}\n",
       "a configuration holds one YAML document, found 2 at line 3 column 1"},
      {"a second, empty document", "server: {}\n---\n",
       "a configuration holds one YAML document, found 2"},
      {"tagged integer is text", "llm:\n  top-k: !!int 5\n",
       "llm.top-k: invalid type: string \"5\", expected u32 at line 2 column 10"},
      {"null list member", "routing:\n  local-only-intents: [SHELL, ~]\n",
       "routing.local-only-intents[1]: invalid type: null, expected a string at line 2 column 31"},
      {"empty list member is marked at its key",
       "routing:\n  local-only-intents:\n    - SHELL\n    -\n",
       "routing.local-only-intents[1]: invalid type: null, expected a string at line 2 column 3"},
      {"an alias is marked where its anchor is", "base: &m [x]\nllm:\n  model: *m\n",
       "llm.model: invalid type: sequence, expected a string at line 1 column 7"},
      {"columns count characters, not bytes", "llm: {\u00e9: 1, top-k: \"5\"}\n",
       "llm.top-k: invalid type: string \"5\", expected u32 at line 1 column 20"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = Config::from_yaml(c.yaml);
    // Fatal, because the checks below read error(), which a successful result does not have.
    ASSERT_FALSE(got.has_value());
    // Values of the wrong type are Parse errors just like broken syntax; the Validation kind does
    // not come from this function.
    EXPECT_EQ(got.error().kind(), ConfigError::Kind::Parse);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// Documents that are not YAML. Several of them (the unterminated quotes among them) were once
// read as configurations, with a misleading value or a misleading validation error.
TEST(YamlMapping, MalformedDocumentsAreParseErrors) {
  // Positions are exact here as well, since they are what leads a user to the mistake. Bytes that
  // are not UTF-8 are marked at the first bad byte but counted in characters: after "llm: {éé: "
  // comes column 11, although two of those characters take two bytes each. Forbidden control
  // characters are named by code point. An anchor is unknown until its node has ended, so an alias
  // inside the node it names is refused and a node cannot contain itself.
  const ErrorCase cases[] = {
      {"unterminated double-quoted scalar", "server:\n  bind: \"127.0.0.1:1\n",
       "double-quoted scalar without closing quote at line 2 column 10"},
      {"unterminated single-quoted scalar", "server:\n  bind: '127.0.0.1:1\nllm: {}\n",
       "wrongly indented single-quoted scalar at line 2 column 9"},
      {"quoted scalar continued without indentation", "server:\n  bind: \"a\nb\"\n",
       "wrongly indented double-quoted scalar at line 2 column 9"},
      {"unknown escape", "server:\n  bind: \"a \\' b\"\n",
       "invalid escape '\\'' in double-quoted string at line 2 column 12"},
      {"text after a quoted scalar", "server:\n  bind: \"a\" b\n",
       "invalid trailing content after double-quoted scalar at line 2 column 13"},
      {"key indented less than its siblings", "server:\n  bind: a\n upstream-url: b\n",
       "invalid indentation in mapping at line 3 column 2"},
      {"key indented more than its siblings", "server:\n  bind: a\n   upstream-url: b\n",
       "invalid multiline plain key at line 2 column 9"},
      {"tab as indentation", "server:\n\tbind: a\n",
       "tab character may not be used as indentation at line 2 column 1"},
      {"two keys on one line", "server: bind: a\n",
       "invalid nested block mapping on the same line at line 1 column 13"},
      {"key without a colon", "server:\n  bind: a\nllm\n",
       "invalid value after mapping at line 3 column 1"},
      {"mapping after a top-level sequence", "- a\n- b\nserver: {}\n",
       "invalid scalar at the end of block sequence at line 3 column 1"},
      {"unterminated flow sequence", "routing:\n  local-only-intents: [SHELL, META\n",
       "flow sequence without a closing bracket at line 3 column 1"},
      {"unterminated flow mapping", "server: {bind: a\nllm: {}\n",
       "missing comma in flow mapping at line 2 column 4"},
      {"stray closing bracket", "server: {}\n]\n",
       "flow sequence with invalid extra closing bracket at line 2 column 1"},
      {"stray closing brace", "server: {}\n}\n",
       "flow mapping with invalid extra closing brace at line 2 column 1"},
      {"comma before the first item", "routing:\n  local-only-intents: [, SHELL]\n",
       "flow sequence with invalid comma in the beginning at line 2 column 24"},
      {"two commas in a row", "routing:\n  local-only-intents: [SHELL, , META]\n",
       "flow sequence with invalid extra comma at line 2 column 31"},
      {"comment touching a closing bracket", "routing:\n  local-only-intents: [SHELL]# x\n",
       "invalid comment after end of flow sequence at line 2 column 30"},
      {"lone dash in a flow sequence", "routing:\n  local-only-intents: [-]\n",
       "plain scalar cannot start with '-' followed by ,[]{} (in flow context) at line 2 "
       "column 24"},
      {"comment touching a block scalar indicator", "server:\n  bind: ># folded\n    a\n",
       "invalid comment without whitespace after block scalar indicator at line 2 column 10"},
      {"content after a document end marker", "server: {}\n... llm\n",
       "invalid content after document end marker at line 2 column 5"},
      {"bytes that are not UTF-8", "server:\n  bind: \"caf\xE9\"\n",
       "invalid UTF-8 at line 2 column 13"},
      {"invalid bytes after multibyte characters", "llm: {\u00e9\u00e9: \xC3\x28}\n",
       "invalid UTF-8 at line 1 column 11"},
      {"a control character", "server:\n  bind: a\x01\n",
       "character U+0001 is not allowed in YAML at line 2 column 10"},
      {"DEL", "server: {bind: \x7F}\n",
       "character U+007F is not allowed in YAML at line 1 column 16"},
      {"a C1 control character", "server:\n  bind: \"\xC2\x80\"\n",
       "character U+0080 is not allowed in YAML at line 2 column 10"},
      // The parser itself crashed on this one.
      {"NUL bytes", "# k: !at.\n6TIGAR conm:\n? k:\n? k:\n? k:\t\0\0\0\0\0\0\0 e!\n "sv,
       "character U+0000 is not allowed in YAML at line 5 column 6"},
      // The parser itself never ended on this one.
      {"invalid bytes in an unknown directive", "%x\xFF\n---\nserver: {}\n",
       "invalid UTF-8 at line 1 column 3"},
      // The parser itself crashed on the first two.
      {"tab before a value indicator in an explicit key", "? server:\t:\n",
       "cannot use tab for indentation of block entry at line 1 column 10"},
      {"tab before a block entry in an explicit key", "llm:\n  ? model:  \t- x\n",
       "cannot use tab for indentation of block entry at line 2 column 13"},
      {"tab before a nested block entry", "routing:\n  local-only-intents:\n  -\t- x\n",
       "cannot use tab for indentation of block entry at line 3 column 4"},
      {"alias without an anchor", "llm: *missing\n",
       "unknown anchor in alias `*missing` at line 1 column 6"},
      {"alias inside the node it names", "llm: &a {model: *a}\n",
       "unknown anchor in alias `*a` at line 1 column 17"},
  };
  for (const ErrorCase& c : cases) {
    // Prints the name of the row with a failure; the messages alone would not tell which document
    // caused it.
    SCOPED_TRACE(c.name);
    const auto got = Config::from_yaml(c.yaml);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ConfigError::Kind::Parse);
    // Compared as a whole, so rewording an error means changing its row in this table too.
    EXPECT_EQ(got.error().message(), c.message);
    // display() adds a fixed prefix to message(), and the position is already part of the latter.
    EXPECT_EQ(got.error().display(), "Failed to parse configuration: " + std::string(c.message));
  }
}

// The value of an unknown key is not used but still has to be read to its end. At this depth, code
// that spends a stack frame on each level could exhaust the stack, so a change to how values are
// skipped or freed has to keep this passing.
TEST(YamlMapping, DeepNestingUnderAnUnknownKeyIsSkipped) {
  constexpr std::size_t kDepth = 10000;
  // As many brackets close as open, which makes the value valid YAML: 10000 sequences, each inside
  // the one before.
  const std::string yaml =
      "server:\n  bind: a\nextra: " + std::string(kDepth, '[') + std::string(kDepth, ']') + "\n";
  const auto got = Config::from_yaml(yaml);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  // The key before the nested value is still mapped, so the document was read and not dropped as a
  // whole.
  EXPECT_EQ(got->server.bind, "a");
}

TEST(YamlMapping, SyntaxErrorIsParseErrorWithPosition) {
  // The bracket is never closed, so the sequence runs on into the next line, where a key follows.
  const auto got = Config::from_yaml("server:\n  bind: [unclosed\nllm: {}\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ConfigError::Kind::Parse);
  // Looks for a position without fixing the wording or the numbers; the table of malformed
  // documents does that for its own rows.
  EXPECT_NE(got.error().message().find(" at line "), std::string::npos) << got.error().message();
  EXPECT_TRUE(got.error().display().starts_with("Failed to parse configuration: "));
}

// One error seen through its three renderings: display() for the user, debug() with its parts
// apart, and cause() without the prefix.
TEST(YamlMapping, ParseErrorForms) {
  const auto got = Config::from_yaml("image-pipeline:\n  jpeg-quality: 300\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(),
            "Failed to parse configuration: image-pipeline.jpeg-quality: invalid value: integer "
            "`300`, expected u8 at line 2 column 17");
  // The debug form holds line and column as fields of their own, so the message inside it ends
  // before "at line". The key path remains part of the message.
  EXPECT_EQ(got.error().debug(),
            "Parse(Error { message: \"image-pipeline.jpeg-quality: invalid value: integer `300`, "
            "expected u8\", line: 2, column: 17 })");
  // A parse error has a cause, and it equals message() with the position included.
  EXPECT_EQ(got.error().cause(), got.error().message());
}

}  // namespace
}  // namespace vestigar::config
