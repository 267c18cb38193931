#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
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

// Streams the answer of the local model: the request with `model` replaced by llm.model (and
// usage asked for, as upstream) goes to llm.endpoint without any of the client's headers. The
// response is returned only once the model's first body bytes have arrived; its body is a
// StreamUsageTracker counting into the local counters. Any failure before that (no connection, no
// head and first bytes within llm.timeout-secs, a status outside 2xx, a body that fails or ends
// before its first byte) is a ProxyError::Llm whose text names it; nothing was sent, counted or
// logged then.
boost::asio::awaitable<error::Result<net::Response>> stream_local(
    std::shared_ptr<const ServerState> state, chat_types::ChatCompletionRequest request,
    std::uint64_t estimate);

}  // namespace vestigar::server
