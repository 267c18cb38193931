#pragma once

// Where a chat request is sent: the remote service or the local model. Forwarding and the
// streaming relay are the same procedures for both; the target says what differs on the wire.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "net/http_client.hpp"
#include "net/http_types.hpp"
#include "net/transfer_error.hpp"
#include "server/server_state.hpp"

namespace vestigar::server {

enum class TargetKind : std::uint8_t { Remote, Local };

struct ChatTarget {
  TargetKind kind = TargetKind::Remote;
  std::string url;
  net::Headers headers;  // sent after content-type
  // The response head must arrive within this; its passing is a time-out failure.
  std::optional<std::chrono::milliseconds> head_limit;
};

// upstream-url + "/chat/completions" with the client's headers to pass on
// (upstream_request_headers), authorization included.
ChatTarget remote_target(const ServerState& state, net::Headers client_headers);

// llm.endpoint unchanged, nothing of the client's headers (its authorization above all), the head
// within llm.timeout-secs.
ChatTarget local_target(const ServerState& state);

// POSTs `body` as JSON to the target through the shared client; completes when the head has
// arrived or the attempt failed. Terminal cancellation abandons the transfer.
boost::asio::awaitable<std::expected<net::StreamedResponse, net::TransferError>> post_chat(
    net::HttpClient& client, const ChatTarget& target, std::string body);

}  // namespace vestigar::server
