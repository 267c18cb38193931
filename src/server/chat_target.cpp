#include "server/chat_target.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>
#include <variant>

namespace vestigar::server {
namespace {

namespace asio = boost::asio;

// Keeps the deadline representable on the steady clock however large the configured value is.
constexpr std::uint64_t kMaxLimitSecs = 100ull * 365 * 24 * 3600;

}  // namespace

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
  const std::uint64_t secs = std::min(state.config.llm.timeout_secs, kMaxLimitSecs);
  // A zero limit still has to be a limit.
  target.head_limit =
      std::max(std::chrono::milliseconds(secs * 1000), std::chrono::milliseconds(1));
  return target;
}

asio::awaitable<std::expected<net::StreamedResponse, net::TransferError>> post_chat(
    net::HttpClient& client, const ChatTarget& target, std::string body) {
  using namespace asio::experimental::awaitable_operators;

  net::OutboundRequest outbound;
  outbound.url = target.url;
  outbound.body = std::move(body);
  outbound.headers.reserve(target.headers.size() + 1);
  outbound.headers.push_back({"content-type", "application/json"});
  outbound.headers.insert(outbound.headers.end(), target.headers.begin(), target.headers.end());
  if (!target.head_limit) co_return co_await client.post(std::move(outbound));

  net::TransferError failure;
  try {
    // The losing operation is cancelled, which abandons the transfer when the timer wins.
    asio::steady_timer timer(co_await asio::this_coro::executor, *target.head_limit);
    auto raced = co_await (client.post(std::move(outbound)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 0) co_return std::move(std::get<0>(raced));
    failure.description = fmt::format("no answer within {}s",
                                      std::chrono::duration<double>(*target.head_limit).count());
    failure.timeout = true;
  } catch (const std::exception& e) {
    // Asio throws when an operation starts after the caller abandoned the call.
    failure.description = e.what();
  }
  co_return std::unexpected(std::move(failure));
}

}  // namespace vestigar::server
