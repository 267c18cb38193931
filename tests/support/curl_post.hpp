#pragma once

// POSTs through curl (HTTP/1.1 or HTTP/2 prior knowledge) and splits its -i output into the final
// head and the body, for tests that drive a real proxy.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_types.hpp"

namespace vestigar::test {

enum class Protocol { Http1, H2c };

// "Http1" or "H2c", for test names.
std::string protocol_name(Protocol protocol);

struct HttpAnswer {
  int curl_exit = -1;
  unsigned status = 0;
  net::Headers headers;  // names lower case
  std::string body;
  std::string curl_error;

  const std::string* header(std::string_view name) const { return net::find_header(headers, name); }
};

// Interim 100 heads are skipped.
HttpAnswer parse_curl_output(const std::string& out);

// A JSON POST of `body` to `url` with the extra header lines given (curl -H syntax).
HttpAnswer curl_post(Protocol protocol, const std::string& url, std::string_view body,
                     const std::vector<std::string>& headers = {},
                     std::chrono::seconds max_time = std::chrono::seconds(30));

}  // namespace vestigar::test
