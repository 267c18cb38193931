#include "server/router.hpp"

#include <memory>

namespace vestigar::server {
namespace {

void add_cors_headers(net::Headers& headers) {
  headers.push_back({"access-control-allow-origin", "*"});
  headers.push_back(
      {"vary", "origin, access-control-request-method, access-control-request-headers"});
}

}  // namespace

Router& Router::route(std::string path, net::Handler handler) {
  routes_.insert_or_assign(std::move(path), std::move(handler));
  return *this;
}

boost::asio::awaitable<net::Response> Router::dispatch(net::Request request) const {
  auto it = routes_.find(request.path);
  if (it == routes_.end()) co_return net::Response{404, {}, std::string()};
  co_return co_await it->second(std::move(request));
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
    add_cors_headers(response.headers);
    co_return response;
  };
}

}  // namespace vestigar::server
