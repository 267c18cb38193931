#include "intent/classify_fast.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

#include "text/case_mapping.hpp"

namespace vestigar::intent {
namespace {

using chat_types::ContentPart;
using chat_types::MessageContent;
using chat_types::Role;

struct KeywordGroup {
  Intent intent;
  float confidence;
  std::string_view reasoning;
  std::vector<std::string_view> keywords;  // in test order; trailing blanks belong to them
};

// Group order decides: the first keyword in this order that occurs anywhere wins.
const std::vector<KeywordGroup>& keyword_groups() {
  static const std::vector<KeywordGroup> groups{
      {Intent::Shell,
       0.8f,
       "Matched shell-related keywords",
       {"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many",
        "search for", "look for", "run ", "execute ", "build", "compile", "test"}},
      {Intent::Meta,
       0.9f,
       "Matched meta-question keywords",
       {"who are you", "what are you", "about you", "your name", "your capabilities",
        "limitations"}},
      {Intent::SimpleCode,
       0.7f,
       "Matched simple code keywords",
       {"fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does", "help me ",
        "one-liner", "shorten", "simplify"}},
      {Intent::Debug,
       0.75f,
       "Matched debug/error keywords",
       {"error", "exception", "stack trace", "crash", "bug", "failed to", "not working",
        "why is it", "debug"}},
      {Intent::Vision,
       0.8f,
       "Matched vision-related keywords",
       {"screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached",
        "see the"}},
      {Intent::Review,
       0.7f,
       "Matched review/analysis keywords",
       {"review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate"}},
      {Intent::Architecture,
       0.7f,
       "Matched architecture/design keywords",
       {"design", "refactor", "architecture", "improve", "restructure", "pattern", "new feature",
        "implement", "plan "}},
      {Intent::Exploration,
       0.7f,
       "Matched exploration/understanding keywords",
       {"how does", "how does this work", "where is", "find where", "understand", "explain",
        "document", "show me the"}},
  };
  return groups;
}

// An Aho–Corasick automaton over all keywords at once, as a full transition table. Each state
// knows the lowest group index among the keywords that end there (through suffix links too), so
// one pass over the text yields the group of the first keyword in table order that occurs.
// Bytes are mapped to classes first to keep the table small; upper-case ASCII letters share the
// class of their lower-case letter, so pure ASCII text needs no lower-cased copy.
//
// Long texts are first run through a detection table in which every keyword end leads to one
// absorbing state: that pass only asks whether a stretch holds any keyword, with one table load
// per byte. Only stretches that do are scanned again for their lowest group.
class KeywordAutomaton {
 public:
  static constexpr std::uint8_t kNoMatch = 0xFF;

  KeywordAutomaton() {
    const auto& groups = keyword_groups();
    for (const auto& group : groups) {
      for (const std::string_view keyword : group.keywords) {
        for (const char c : keyword) {
          auto& cls = class_of_[static_cast<unsigned char>(c)];
          if (cls == 0) cls = ++class_count_;
        }
        max_keyword_length_ = std::max(max_keyword_length_, keyword.size());
      }
    }
    ++class_count_;  // class 0: bytes that occur in no keyword
    if (class_count_ > kStride) std::abort();
    for (unsigned c = 'A'; c <= 'Z'; ++c) class_of_[c] = class_of_[c | 0x20U];

    // The trie, with -1 for a missing edge.
    std::vector<std::array<int, kStride>> trie(1);
    trie[0].fill(-1);
    output_.assign(1, kNoMatch);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      for (const std::string_view keyword : groups[g].keywords) {
        std::size_t state = 0;
        for (const char c : keyword) {
          const std::uint8_t cls = class_of_[static_cast<unsigned char>(c)];
          if (trie[state][cls] < 0) {
            trie[state][cls] = static_cast<int>(trie.size());
            trie.emplace_back().fill(-1);
            output_.push_back(kNoMatch);
          }
          state = static_cast<std::size_t>(trie[state][cls]);
        }
        output_[state] = std::min(output_[state], static_cast<std::uint8_t>(g));
      }
    }
    if (trie.size() * kStride > 0xFFFF) std::abort();

    // Breadth-first: suffix links and the completed transition table.
    next_.assign(trie.size() * kStride, 0);
    std::vector<std::size_t> link(trie.size(), 0);
    std::queue<std::size_t> pending;
    for (std::size_t cls = 0; cls < kStride; ++cls) {
      if (const int child = trie[0][cls]; child > 0) {
        next_[cls] = static_cast<std::uint16_t>(child * kStride);
        pending.push(static_cast<std::size_t>(child));
      }
    }
    while (!pending.empty()) {
      const std::size_t state = pending.front();
      pending.pop();
      output_[state] = std::min(output_[state], output_[link[state]]);
      for (std::size_t cls = 0; cls < kStride; ++cls) {
        const std::uint16_t fallback = next_[link[state] * kStride + cls];
        if (const int child = trie[state][cls]; child >= 0) {
          link[static_cast<std::size_t>(child)] = fallback / kStride;
          next_[state * kStride + cls] = static_cast<std::uint16_t>(child * kStride);
          pending.push(static_cast<std::size_t>(child));
        } else {
          next_[state * kStride + cls] = fallback;
        }
      }
    }

    const std::size_t sink = trie.size();
    if ((sink + 1) * kStride > 0xFFFF) std::abort();
    sink_ = static_cast<std::uint32_t>(sink * kStride);
    detect_.resize(next_.size());
    for (std::size_t i = 0; i < next_.size(); ++i) {
      detect_[i] = output_[next_[i] / kStride] == kNoMatch ? next_[i] : sink_;
    }
    detect_.resize(detect_.size() + kStride, static_cast<std::uint16_t>(sink_));
  }

  // The lowest group index of any keyword in `text`, or kNoMatch. `text` must be lower-cased
  // except for ASCII letters.
  std::uint8_t scan(std::string_view text) const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    // Independent walks over eighths of the text keep the processor busy while each walk waits
    // for its table loads. Each walk runs on for one keyword length less one byte into the next
    // eighth, so every occurrence lies wholly inside the stretch of one walk.
    constexpr std::size_t kWalks = 8;
    const std::size_t part = size / kWalks;
    if (part < 4 * max_keyword_length_) return scan_range(bytes, 0, size);
    const std::size_t overlap = max_keyword_length_ - 1;

    std::array<std::uint32_t, kWalks> state{};
    for (std::size_t i = 0; i < part; ++i) {
#pragma GCC unroll 8
      for (std::size_t w = 0; w < kWalks; ++w) {
        state[w] = detect_[state[w] + class_of_[bytes[w * part + i]]];
      }
    }
    std::uint8_t result = kNoMatch;
    for (std::size_t w = 0; w < kWalks && result != 0; ++w) {
      const std::size_t begin = w * part;
      const std::size_t end = w + 1 == kWalks ? size : begin + part + overlap;
      std::uint32_t walk = state[w];
      for (std::size_t i = begin + part; i < end && walk != sink_; ++i) {
        walk = detect_[walk + class_of_[bytes[i]]];
      }
      if (walk == sink_) result = std::min(result, scan_range(bytes, begin, end));
    }
    return result;
  }

 private:
  static constexpr std::size_t kStride = 32;

  std::uint8_t scan_range(const unsigned char* bytes, std::size_t begin, std::size_t end) const {
    std::uint32_t state = 0;
    std::uint8_t best = kNoMatch;
    for (std::size_t i = begin; i < end && best != 0; ++i) {
      state = next_[state + class_of_[bytes[i]]];
      best = std::min(best, output_[state / kStride]);
    }
    return best;
  }

  std::array<std::uint8_t, 256> class_of_{};
  std::size_t class_count_ = 0;
  std::size_t max_keyword_length_ = 0;
  std::vector<std::uint16_t> next_;    // indexed by state * kStride + class; holds state * kStride
  std::vector<std::uint8_t> output_;   // indexed by state
  std::vector<std::uint16_t> detect_;  // like next_, with every keyword end leading to sink_
  std::uint32_t sink_ = 0;
};

const KeywordAutomaton& automaton() {
  static const KeywordAutomaton instance;
  return instance;
}

bool is_ascii(std::string_view text) {
  unsigned char high = 0;
  for (const char c : text) high |= static_cast<unsigned char>(c);
  return (high & 0x80U) == 0;
}

// The lowest matching group for the text that the rules look at: the lower-cased content, with
// text parts lower-cased one by one and joined with "\n".
std::uint8_t match_content(const MessageContent& content) {
  if (content.is_text()) {
    std::string decoded;
    const std::string_view text = content.as_text().view(decoded);
    // The automaton folds ASCII letters itself; only other letters need the Unicode mapping.
    if (is_ascii(text)) return automaton().scan(text);
    return automaton().scan(text::to_lower(text));
  }
  std::string joined;
  std::string decoded;
  bool first = true;
  for (const ContentPart& part : content.parts()) {
    if (part.kind != ContentPart::Kind::Text) continue;
    if (!first) joined += '\n';
    first = false;
    joined += text::to_lower(part.text.view(decoded));
  }
  return automaton().scan(joined);
}

// Null or absent content (an assistant's only) counts as empty.
bool content_is_empty(const MessageContent& content) { return content.empty(); }

IntentClassification unknown(std::string reasoning) {
  return IntentClassification{Intent::Unknown, 0.3f, std::move(reasoning), std::nullopt};
}

}  // namespace

IntentClassification classify_fast(std::span<const chat_types::ChatMessage> messages) {
  const auto user = std::find_if(messages.rbegin(), messages.rend(),
                                 [](const auto& message) { return message.role == Role::User; });
  // Lower-casing keeps an empty content empty and a non-empty one non-empty.
  if (user == messages.rend() || content_is_empty(user->content)) {
    return unknown("No user message found");
  }
  const std::uint8_t group = match_content(user->content);
  if (group == KeywordAutomaton::kNoMatch) return unknown("No patterns matched, using default");
  const KeywordGroup& matched = keyword_groups()[group];
  return IntentClassification{matched.intent, matched.confidence, std::string(matched.reasoning),
                              std::nullopt};
}

}  // namespace vestigar::intent
