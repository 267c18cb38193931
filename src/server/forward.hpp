#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "chat_types/chat_types.hpp"
#include "error/proxy_error.hpp"
#include "net/http_types.hpp"
#include "server/server_state.hpp"

namespace vestigar::server {

enum class ForwardForm : std::uint8_t { Fallback, Routed };

// Whole-answer forwarding with the pipeline skipped (record_bypass).
boost::asio::awaitable<error::Result<net::Response>> forward_bypass(
    std::shared_ptr<const ServerState> state, chat_types::ChatCompletionRequest request,
    std::optional<std::string> authorization);

// Whole-answer forwarding after the pipeline (record_remote when the body is JSON).
boost::asio::awaitable<error::Result<net::Response>> forward_remote(
    std::shared_ptr<const ServerState> state, chat_types::ChatCompletionRequest request,
    std::optional<std::string> authorization, ForwardForm form);

}  // namespace vestigar::server
