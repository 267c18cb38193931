#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "net/http_types.hpp"
#include "server/server_state.hpp"

namespace vestigar::server {

// POST /v1/chat/completions (any method): body rejections, counting, then streaming relay,
// bypass forwarding, or the pipeline and its route.
boost::asio::awaitable<net::Response> handle_chat_completions(
    std::shared_ptr<const ServerState> state, net::Request request);

}  // namespace vestigar::server
