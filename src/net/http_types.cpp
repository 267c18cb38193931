/*
 * Finds a header's value by linear search, ignoring ASCII case in names; the first of several
 * duplicates wins.
 */
#include "net/http_types.hpp"

#include <algorithm>

namespace vestigar::net {

const std::string* find_header(const Headers& headers, std::string_view name) noexcept {
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  for (const Header& header : headers) {
    if (header.name.size() == name.size() &&
        std::equal(name.begin(), name.end(), header.name.begin(),
                   [&](char a, char b) { return lower(a) == lower(b); })) {
      // Points into `headers`, so it holds only while that list is unchanged.
      return &header.value;
    }
  }
  return nullptr;
}

}  // namespace vestigar::net
