#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "config/config.hpp"
#include "error/proxy_error.hpp"
#include "server/server_state.hpp"

namespace vestigar::server {

class ProxyServer {
 public:
  // Checks the bind address, builds the pipeline, the upstream client and empty counters.
  static error::Result<ProxyServer> create(config::Config config);

  // Logs the start record, binds and serves until serving fails; returns that failure
  // (ProxyError::Io). `on_listening` is told the bound address (tests bind port 0). With `loops`
  // (event loops each run by one thread) connections are spread over them; without, each runs on
  // a strand of the calling coroutine's executor.
  boost::asio::awaitable<error::ProxyError> run(
      std::function<void(const boost::asio::ip::tcp::endpoint&)> on_listening = {},
      std::vector<boost::asio::any_io_executor> loops = {});

  const boost::asio::ip::tcp::endpoint& bind_addr() const noexcept { return bind_addr_; }
  const ServerState& state() const noexcept { return state_; }

 private:
  ProxyServer(ServerState state, boost::asio::ip::tcp::endpoint bind_addr)
      : state_(std::move(state)), bind_addr_(std::move(bind_addr)) {}

  ServerState state_;
  boost::asio::ip::tcp::endpoint bind_addr_;
};

}  // namespace vestigar::server
