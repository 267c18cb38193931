#pragma once

// Where a chat request is sent: the remote service or the local model. Forwarding and the
// streaming relay are the same procedures for both; the target says what differs on the wire.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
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
  // The answer must have begun within this (the head, and the whole body of a whole answer or
  // the first chunk of a stream); its passing is a time-out failure.
  std::optional<std::chrono::milliseconds> start_limit;
};

// upstream-url + "/chat/completions" with the client's headers to pass on
// (upstream_request_headers), authorization included.
ChatTarget remote_target(const ServerState& state, net::Headers client_headers);

// llm.endpoint unchanged, nothing of the client's headers (its authorization above all), the
// answer begun within llm.timeout-secs.
ChatTarget local_target(const ServerState& state);

// POSTs `body` as JSON to the target through the shared client; completes when the head has
// arrived, the attempt failed, or `deadline` passed. Terminal cancellation abandons the transfer.
boost::asio::awaitable<std::expected<net::StreamedResponse, net::TransferError>> post_chat(
    net::HttpClient& client, const ChatTarget& target, std::string body,
    std::optional<std::chrono::steady_clock::time_point> deadline);

// The deadline of a target's answer start, counted from `start`; none when the target has none.
std::optional<std::chrono::steady_clock::time_point> start_deadline(
    const ChatTarget& target, std::chrono::steady_clock::time_point start);

// The whole body (at most `max_bytes`, as BodyStream::read_all), or a time-out failure once
// `deadline` passed.
boost::asio::awaitable<std::expected<std::string, net::TransferError>> read_all_before(
    net::BodyStream& body, std::chrono::steady_clock::time_point deadline, std::size_t max_bytes);

// The next non-empty chunk or the clean end (nullopt), or a time-out failure once `deadline`
// passed.
boost::asio::awaitable<std::expected<std::optional<std::string>, net::TransferError>>
next_chunk_before(net::BodyStream& body, std::chrono::steady_clock::time_point deadline);

}  // namespace vestigar::server
