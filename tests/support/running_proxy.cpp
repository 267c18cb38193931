/*
 * Runs a proxy server inside the test process: the constructor spawns the serving coroutine,
 * starts the threads that drive it, then blocks until a promise delivers the listening port or ten
 * seconds pass.
 */
#include "support/running_proxy.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <functional>
#include <future>

namespace vestigar::testing {

RunningProxy::RunningProxy(config::Config config, int threads) {
  auto created = server::ProxyServer::create(std::move(config));
  if (!created) {
    failure_ = created.error().debug();
    return;
  }
  server_.emplace(std::move(*created));
  // Shared because std::function needs a copyable callable and the coroutine may outlive this
  // constructor.
  auto listening = std::make_shared<std::promise<unsigned short>>();
  auto port = listening->get_future();
  boost::asio::co_spawn(
      io_,
      [this, listening]() -> boost::asio::awaitable<void> {
        // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
        std::function<void(const boost::asio::ip::tcp::endpoint&)> on_listening =
            [listening](const boost::asio::ip::tcp::endpoint& endpoint) {
              listening->set_value(endpoint.port());
            };
        error::ProxyError failure = co_await server_->run(std::move(on_listening));
        failure_ = failure.debug();
        try {
          // Wakes the constructor with port 0 when serving ends before listening; failure_ is set
          // first, so the reason is there by then.
          listening->set_value(0);
        } catch (const std::future_error&) {  // already listening: serving ended later
        }
      },
      boost::asio::detached);
  // Started after the spawn, since run() returns at once on a context without work.
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  if (port.wait_for(std::chrono::seconds(10)) == std::future_status::ready) port_ = port.get();
}

RunningProxy::~RunningProxy() {
  // Stops without waiting for the serving coroutine to finish.
  io_.stop();
  for (std::thread& thread : threads_) thread.join();
}

std::string RunningProxy::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

}  // namespace vestigar::testing
