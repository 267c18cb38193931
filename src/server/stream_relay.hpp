#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "chat_types/chat_types.hpp"
#include "error/proxy_error.hpp"
#include "net/http_types.hpp"
#include "server/server_state.hpp"

namespace vestigar::server {

// Sends a streamed request upstream and answers with an event stream whose body is the
// upstream body byte for byte (a StreamUsageTracker counting usage on the side). The client's
// `client_headers` (upstream_request_headers) go with it; the upstream's relayed answer headers
// come back after the event-stream headers.
boost::asio::awaitable<error::Result<net::Response>> stream_upstream(
    std::shared_ptr<const ServerState> state, chat_types::ChatCompletionRequest request,
    net::Headers client_headers);

}  // namespace vestigar::server
