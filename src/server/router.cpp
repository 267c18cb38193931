#include "server/router.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "text/ascii.hpp"

namespace vestigar::server {
namespace {

void add_cors_headers(net::Headers& headers) {
  headers.push_back({"access-control-allow-origin", "*"});
  headers.push_back(
      {"vary", "origin, access-control-request-method, access-control-request-headers"});
}

// Response headers a browser shows to scripts without being told.
constexpr std::array<std::string_view, 7> kSafelisted = {
    "cache-control", "content-language", "content-length", "content-type",
    "expires",       "last-modified",    "pragma",
};

// Lets browser clients read the headers the answer carries (request ids, retry and rate-limit
// signals), which they would otherwise hide from scripts.
void add_expose_headers(net::Headers& headers) {
  std::string names;
  std::vector<std::string_view> listed;
  for (const net::Header& header : headers) {
    const std::string_view name = header.name;
    const auto same = [name](std::string_view other) { return text::iequals_ascii(name, other); };
    if (std::any_of(kSafelisted.begin(), kSafelisted.end(), same) ||
        std::any_of(listed.begin(), listed.end(), same)) {
      continue;
    }
    listed.push_back(name);
    if (!names.empty()) names += ", ";
    names += name;
  }
  if (!names.empty()) headers.push_back({"access-control-expose-headers", std::move(names)});
}

boost::asio::awaitable<net::Response> not_found() {
  co_return net::Response{404, {}, std::string()};
}

}  // namespace

Router& Router::route(std::string path, net::Handler handler) {
  routes_.insert_or_assign(std::move(path), std::move(handler));
  return *this;
}

// Not a coroutine itself: the route's own coroutine is handed back, one layer fewer per request.
boost::asio::awaitable<net::Response> Router::dispatch(net::Request request) const {
  auto it = routes_.find(request.path);
  if (it == routes_.end()) return not_found();
  return it->second(std::move(request));
}

net::Handler with_cors(net::Handler inner) {
  auto shared = std::make_shared<net::Handler>(std::move(inner));
  return [shared](net::Request request) -> boost::asio::awaitable<net::Response> {
    if (request.method == "OPTIONS") {
      net::Response preflight{200, {}, std::string()};
      add_cors_headers(preflight.headers);
      preflight.headers.push_back({"access-control-allow-methods", "GET,POST,OPTIONS"});
      preflight.headers.push_back({"access-control-allow-headers", "*"});
      co_return preflight;
    }
    net::Response response = co_await (*shared)(std::move(request));
    add_expose_headers(response.headers);
    add_cors_headers(response.headers);
    co_return response;
  };
}

}  // namespace vestigar::server
