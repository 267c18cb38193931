#pragma once

// A real ProxyServer serving on 127.0.0.1:0 on its own io_context threads, for integration tests.

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "server/proxy_server.hpp"

namespace vestigar::testing {

class RunningProxy {
 public:
  // Binds `config.server.bind` (use port 0). Check `ok()` before use.
  explicit RunningProxy(config::Config config, int threads = 2);
  ~RunningProxy();
  RunningProxy(const RunningProxy&) = delete;
  RunningProxy& operator=(const RunningProxy&) = delete;

  bool ok() const noexcept { return port_ != 0; }
  const std::string& failure() const noexcept { return failure_; }
  unsigned short port() const noexcept { return port_; }
  // http://127.0.0.1:PORT + path
  std::string url(std::string_view path) const;
  const server::ServerState& state() const { return server_->state(); }

 private:
  // Declared before the io_context: its pending coroutines are destroyed while the server lives.
  std::optional<server::ProxyServer> server_;
  boost::asio::io_context io_;
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
  std::string failure_;
};

}  // namespace vestigar::testing
