#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "chat_types/chat_types.hpp"
#include "error/proxy_error.hpp"
#include "net/http_types.hpp"
#include "server/server_state.hpp"

namespace vestigar::server {

enum class ForwardForm : std::uint8_t { Fallback, Routed };

// `client_headers` are the client's headers to pass on (upstream_request_headers), authorization
// included. The answer carries the upstream's relayed headers (append_relayed_answer_headers).

// Whole-answer forwarding with the pipeline skipped (record_bypass).
boost::asio::awaitable<error::Result<net::Response>> forward_bypass(
    std::shared_ptr<const ServerState> state, chat_types::ChatCompletionRequest request,
    net::Headers client_headers);

// Whole-answer forwarding after the pipeline (record_remote when the body is JSON).
boost::asio::awaitable<error::Result<net::Response>> forward_remote(
    std::shared_ptr<const ServerState> state, chat_types::ChatCompletionRequest request,
    net::Headers client_headers, ForwardForm form);

// Whole answer from the local model: the request with `model` replaced by llm.model goes to
// llm.endpoint without any of the client's headers; a 2xx answer is relayed unchanged and counted
// with record_local (the reported prompt tokens, else `estimate`). Any failure (no connection,
// no complete answer within llm.timeout-secs, a status outside 2xx, a cut body) is a
// ProxyError::Llm whose text names it; nothing reached the client then and nothing was counted
// or logged.
boost::asio::awaitable<error::Result<net::Response>> forward_local(
    std::shared_ptr<const ServerState> state, chat_types::ChatCompletionRequest request,
    std::uint64_t estimate);

}  // namespace vestigar::server
