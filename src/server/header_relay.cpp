/*
 * Decides which headers pass in each direction. Request headers pass unless a rule excludes them,
 * while answer headers pass only when they are on a short list or carry the rate-limit prefix.
 * Names are compared without regard to ASCII case. The names listed in the client's `connection`
 * headers are gathered before the request headers are filtered, because one of them may refer to a
 * header that arrived earlier.
 */
#include "server/header_relay.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "text/ascii.hpp"

namespace vestigar::server {
namespace {

// Hop-by-hop headers, the ones describing the body the proxy rewrites, and the ones the outbound
// client must set itself.
constexpr std::array<std::string_view, 13> kNotForwarded = {
    "connection",       "keep-alive",      "te",     "trailer",        "transfer-encoding",
    "upgrade",          "http2-settings",  "host",   "content-length", "content-type",
    "content-encoding", "accept-encoding", "expect",
};

// An upstream answer header that is neither here nor under x-ratelimit- stays behind, content-type
// included; the forwarding code sets its own.
constexpr std::array<std::string_view, 6> kRelayedAnswerHeaders = {
    "retry-after",  "retry-after-ms",       "x-should-retry",
    "x-request-id", "openai-processing-ms", "openai-version",
};

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text::iequals_ascii(text.substr(0, prefix.size()), prefix);
}

// Takes both the constant arrays and the vector of connection tokens; an empty list matches
// nothing.
bool is_one_of(std::string_view name, const auto& names) {
  return std::any_of(names.begin(), names.end(),
                     [name](std::string_view known) { return text::iequals_ascii(name, known); });
}

// The header names listed in the client's `connection` headers (comma-separated tokens).
std::vector<std::string> connection_tokens(const net::Headers& client) {
  std::vector<std::string> tokens;
  for (const net::Header& header : client) {
    if (!text::iequals_ascii(header.name, "connection")) continue;
    std::string_view rest = header.value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      // Without a comma, substr takes all that remains and the loop then ends. The value
      // "close,X-Foo,," yields "close" and "x-foo", the empty pieces being skipped.
      const std::string_view token = text::trim_blanks(rest.substr(0, comma));
      if (!token.empty()) tokens.push_back(text::ascii_lower(token));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return tokens;
}

// One pass with three comparisons per byte: find_first_of would call memchr for every byte.
bool breaks_a_head(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// An empty text passes. A non-ASCII letter in UTF-8 fails, as its bytes are above 126, and so does
// DEL (127).
bool is_visible_ascii_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
}

}  // namespace

net::Headers upstream_request_headers(net::Headers client) {
  // The tokens are strings of their own, not views, so they stay valid while the loop moves header
  // values out of `client`.
  const std::vector<std::string> named_hop_by_hop = connection_tokens(client);
  net::Headers out;
  out.reserve(client.size());
  bool authorization_seen = false;
  for (net::Header& header : client) {
    const std::string_view name = header.name;
    // Checked before any other rule, so neither a kept authorization value nor any other passed
    // header can carry a line break or NUL.
    if (name.empty() || name.starts_with(':') || breaks_a_head(name) ||
        breaks_a_head(header.value)) {
      continue;
    }
    if (text::iequals_ascii(name, "authorization")) {
      // Only the first one counts; with a byte outside visible ASCII it counts as absent.
      if (!authorization_seen && is_visible_ascii_or_tab(header.value)) {
        out.push_back({"authorization", std::move(header.value)});
      }
      // Set even when the value was rejected, so a later authorization header cannot take its
      // place. If the first contains "é" and the second is plain ASCII, neither is sent.
      authorization_seen = true;
      continue;
    }
    if (is_one_of(name, kNotForwarded) || starts_with_ascii_ci(name, "proxy-") ||
        starts_with_ascii_ci(name, "x-vestigar-") || is_one_of(name, named_hop_by_hop)) {
      continue;
    }
    out.push_back(std::move(header));
  }
  return out;
}

void append_relayed_answer_headers(const net::Headers& upstream, net::Headers& out) {
  for (const net::Header& header : upstream) {
    if (is_one_of(header.name, kRelayedAnswerHeaders) ||
        starts_with_ascii_ci(header.name, "x-ratelimit-")) {
      // Names go out in lower case with the value copied; repeated headers are each appended, not
      // merged.
      out.push_back({text::ascii_lower(header.name), header.value});
    }
  }
}

}  // namespace vestigar::server
