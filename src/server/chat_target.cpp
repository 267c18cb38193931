/*
 * Builds the description of where a chat request goes and runs the transfer steps against it. A
 * caller takes a target, turns its start limit into one absolute deadline with start_deadline, and
 * passes that same point to post_chat and then to the body-reading calls. The time spent waiting
 * for the head therefore shortens what is left for the body. Each deadline-bound step goes through
 * `before`, which races it against a timer and reports both outcomes as a TransferError value.
 */
#include "server/chat_target.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string_view>
#include <utility>
#include <variant>

namespace vestigar::server {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Keeps the deadline representable on the steady clock however large the configured value is.
constexpr std::uint64_t kMaxLimitSecs = 100ull * 365 * 24 * 3600;

// `operation`, or a time-out failure when `deadline` comes first (the operation is then
// cancelled, which abandons its transfer).
template <typename T>
asio::awaitable<std::expected<T, net::TransferError>> before(
    asio::awaitable<std::expected<T, net::TransferError>> operation, Clock::time_point deadline,
    std::string_view late) {
  using namespace asio::experimental::awaitable_operators;
  // Declared outside the try block because the time-out path and the exception path both fill it
  // and leave through the last co_return.
  net::TransferError failure;
  try {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // as_tuple turns the timer's error code into a value, so a cancelled timer does not throw into
    // the race.
    auto raced =
        co_await (std::move(operation) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 0 is the operation, also when it finished with its own TransferError; that error is
    // passed on unchanged and is not marked as a time-out.
    if (raced.index() == 0) co_return std::move(std::get<0>(raced));
    failure.description = late;
    failure.timeout = true;
  } catch (const std::exception& e) {
    // Asio throws when an operation starts after the caller abandoned the call.
    failure.description = e.what();
  }
  co_return std::unexpected(std::move(failure));
}

asio::awaitable<std::expected<std::optional<std::string>, net::TransferError>> next_non_empty(
    net::BodyStream& body) {
  for (;;) {
    auto chunk = co_await body.next();
    // Errors, the end of the body and chunks with data all leave the loop; only an empty chunk
    // goes round again. The order of the tests matters, since each one makes the next dereference
    // valid.
    if (!chunk || !*chunk || !(*chunk)->empty()) co_return chunk;
  }
}

}  // namespace

// start_limit stays unset, so start_deadline yields nullopt and post_chat awaits the client
// without a timer.
ChatTarget remote_target(const ServerState& state, net::Headers client_headers) {
  ChatTarget target;
  target.kind = TargetKind::Remote;
  target.url = state.config.server.upstream_url + "/chat/completions";
  target.headers = std::move(client_headers);
  return target;
}

ChatTarget local_target(const ServerState& state) {
  ChatTarget target;
  target.kind = TargetKind::Local;
  target.url = state.config.llm.endpoint;
  // Capped before the multiplication by 1000, which could otherwise overflow. A setting of 30
  // gives 30000 ms, and 0 gives 1 ms.
  const std::uint64_t secs = std::min(state.config.llm.timeout_secs, kMaxLimitSecs);
  // A zero limit still has to be a limit.
  target.start_limit =
      std::max(std::chrono::milliseconds(secs * 1000), std::chrono::milliseconds(1));
  return target;
}

std::optional<Clock::time_point> start_deadline(const ChatTarget& target, Clock::time_point start) {
  if (!target.start_limit) return std::nullopt;
  return start + *target.start_limit;
}

asio::awaitable<std::expected<net::StreamedResponse, net::TransferError>> post_chat(
    net::HttpClient& client, const ChatTarget& target, std::string body,
    std::optional<Clock::time_point> deadline) {
  net::OutboundRequest outbound;
  outbound.url = target.url;
  outbound.body = std::move(body);
  outbound.headers.reserve(target.headers.size() + 1);
  // One content-type goes out as long as target.headers holds none; upstream_request_headers
  // removes the client's.
  outbound.headers.push_back({"content-type", "application/json"});
  outbound.headers.insert(outbound.headers.end(), target.headers.begin(), target.headers.end());
  if (!deadline) co_return co_await client.post(std::move(outbound));
  co_return co_await before(client.post(std::move(outbound)), *deadline,
                            "no answer head within the time limit");
}

asio::awaitable<std::expected<std::string, net::TransferError>> read_all_before(
    net::BodyStream& body, Clock::time_point deadline, std::size_t max_bytes) {
  co_return co_await before(body.read_all(max_bytes), deadline,
                            "answer not complete within the time limit");
}

asio::awaitable<std::expected<std::optional<std::string>, net::TransferError>> next_chunk_before(
    net::BodyStream& body, Clock::time_point deadline) {
  // The deadline covers the whole loop of next_non_empty, so a run of empty chunks cannot extend
  // it.
  co_return co_await before(next_non_empty(body), deadline, "no data within the time limit");
}

}  // namespace vestigar::server
