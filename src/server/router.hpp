#pragma once

#include <map>
#include <string>
#include <string_view>

#include "net/http_types.hpp"

namespace vestigar::server {

// Exact-path routes for every method; any other path gets 404 with an empty body.
class Router {
 public:
  Router& route(std::string path, net::Handler handler);
  boost::asio::awaitable<net::Response> dispatch(net::Request request) const;

 private:
  std::map<std::string, net::Handler, std::less<>> routes_;
};

// The cross-origin layer: every response gets allow-origin * and vary; OPTIONS on any path is
// answered here with 200 and never reaches `inner`.
net::Handler with_cors(net::Handler inner);

}  // namespace vestigar::server
