/*
 * Assembles the proxy and runs it. create() turns a configuration into a ProxyServer and hands
 * back an error value when the bind address, the pipeline or the client cannot be made. run() then
 * builds one const ServerState, gives it to the routes, binds and serves. Handlers that need the
 * state hold it by shared pointer, so it lives as long as they do. Its client and counters are the
 * same objects that state() exposes, so figures counted while serving can be read there too.
 */
#include "server/proxy_server.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <cstdlib>

#include "log/log.hpp"
#include "log/quoted.hpp"
#include "net/descriptor_limit.hpp"
#include "net/http_server.hpp"
#include "server/bind_address.hpp"
#include "server/chat_handler.hpp"
#include "server/fixed_answers.hpp"
#include "server/request_stats.hpp"
#include "server/router.hpp"

namespace vestigar::server {
namespace {

net::Response json_response(std::string body) {
  return net::Response{200, {{"content-type", "application/json"}}, std::move(body)};
}

// An operating-system error as text ("Address already in use (os error 98)") and its
// diagnostic form.
error::ProxyError io_error(const boost::system::error_code& ec, std::string_view prefix = {}) {
  // The prefix goes into both the message and the debug form. The number is added to the message
  // for system errors alone, while the debug form carries the code for any category.
  std::string message = std::string(prefix) + ec.message();
  if (ec.category() == boost::system::system_category()) {
    message += fmt::format(" (os error {})", ec.value());
  }
  std::string debug = fmt::format("Os {{ code: {}, message: {} }}", ec.value(),
                                  log::quoted(std::string(prefix) + ec.message()));
  return error::ProxyError::io(std::move(message), std::move(debug));
}

net::Handler build_routes(std::shared_ptr<const ServerState> state) {
  Router router;
  // The captured shared pointer keeps the state alive for as long as the route exists.
  router.route("/v1/chat/completions", [state](net::Request request) {
    return handle_chat_completions(state, std::move(request));
  });
  // The model list is rendered once, when the routes are built, and copied into each answer. The
  // coroutine reads `body` through the lambda object, so the stored handler must outlive a running
  // call.
  router.route("/v1/models",
               [body = models_body(state->config.llm.model)](net::Request)
                   -> boost::asio::awaitable<net::Response> { co_return json_response(body); });
  router.route("/health", [](net::Request) -> boost::asio::awaitable<net::Response> {
    co_return json_response(health_body());
  });
  router.route("/stats", [state](net::Request) -> boost::asio::awaitable<net::Response> {
    // requests_processed is read before the statistics shards are summed.
    const std::uint64_t processed = state->requests_processed->value();
    // Whatever is counted between the two reads can show in the sums but not in `processed`.
    co_return json_response(stats_document(state->config, processed, state->stats->snapshot()));
  });
  // Copies of the handler below share this one router instead of copying the route table.
  auto shared_router = std::make_shared<Router>(std::move(router));
  return with_cors([shared_router](net::Request request) {
    return shared_router->dispatch(std::move(request));
  });
}

}  // namespace

error::Result<ProxyServer> ProxyServer::create(config::Config config) {
  auto bind_addr = parse_bind_address(config.server.bind);
  if (!bind_addr) {
    return std::unexpected(error::ProxyError::config(
        config::ConfigError::validation("Invalid bind address: " + bind_addr.error())));
  }
  // The pipeline and the client settings read `config`, so both steps must come before it is moved
  // into the state.
  auto pipeline = pipeline::Pipeline::create(config);
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));

  net::ClientSettings settings;
  settings.timeout = std::chrono::seconds(config.server.upstream_timeout_secs);
  settings.connect_timeout = std::chrono::seconds(10);
  settings.max_idle = std::chrono::seconds(30);
  settings.tcp_keepalive = std::chrono::seconds(15);
  auto client = net::HttpClient::create(settings);
  if (!client) {
    return std::unexpected(
        error::ProxyError::config(config::ConfigError::validation(std::move(client.error()))));
  }

  // Braced initialisers run left to right, and `config` is gone after the first; nothing below may
  // read it.
  ServerState state{std::move(config), std::move(*pipeline), std::move(*client),
                    std::make_shared<SharedCounter>(), std::make_shared<SharedStats>()};
  return ProxyServer(std::move(state), *bind_addr);
}

boost::asio::awaitable<error::ProxyError> ProxyServer::run(
    std::function<void(const boost::asio::ip::tcp::endpoint&)> on_listening,
    std::vector<boost::asio::any_io_executor> loops) {
  // The shared copy: configuration copied, client and counters shared, pipeline built anew.
  auto pipeline = pipeline::Pipeline::create(state_.config);
  // create() already built a pipeline from this same configuration, so a failure here ends the
  // process instead of being returned.
  if (!pipeline) {
    std::fputs("Failed to clone pipeline\n", stderr);
    std::abort();
  }
  auto shared = std::make_shared<const ServerState>(ServerState{
      state_.config, std::move(*pipeline), state_.client, state_.requests_processed, state_.stats});
  net::Handler handler = build_routes(shared);

  log::info(log::kServer, "Starting VESTIGAR proxy server on {}", format_endpoint(bind_addr_));

  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  net::ServerLimits limits;
  limits.max_body_bytes = static_cast<std::size_t>(shared->config.server.max_body_bytes);
  const std::uint32_t configured = shared->config.server.max_connections;
  limits.max_connections = configured;
  if (const auto descriptors = net::descriptor_limit()) {
    limits.max_connections = net::connection_cap(configured, *descriptors);
    if (limits.max_connections < configured) {
      log::warn(log::kServer,
                "server.max-connections lowered to {} to fit the open-file limit (limit={})",
                limits.max_connections, *descriptors);
    }
  }
  // One arm runs, so `handler` is moved once. The calling coroutine's executor serves as the
  // fallback when no loops are given.
  auto server =
      loops.empty()
          ? net::HttpServer::bind(executor, bind_addr_, std::move(handler), limits)
          : net::HttpServer::bind(std::move(loops), bind_addr_, std::move(handler), limits);
  if (!server) co_return io_error(server.error());
  // Called after binding and before serving, so a caller that asked for port 0 learns the real
  // port in time. Calling an empty std::function would throw, hence the test.
  if (on_listening) on_listening((*server)->local_endpoint());

  const boost::system::error_code ec = co_await (*server)->serve();
  co_return io_error(ec, "Server error: ");
}

}  // namespace vestigar::server
