#pragma once

// The loop's own HTTP/1.1 client for plain http:// upstreams (Beast's parser, Asio sockets):
// each event loop has one, with a keep-alive pool per host and port.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "net/proxy_environment.hpp"
#include "net/transfer.hpp"

namespace vestigar::net {

// The engine of the loop that runs `executor`, when it takes `url`: plain http:// that parses,
// without user info, to a host no proxy in `proxies` applies to. Null when libcurl should carry
// the transfer.
TransferEngine* h1_engine_for(const boost::asio::any_io_executor& executor, std::string_view url,
                              const ProxyVariables& proxies);

// Frees what the loop's engine keeps for later transfers (the read buffers of pooled
// connections); the connections stay open.
void h1_release_spare(boost::asio::execution_context& context);

}  // namespace vestigar::net
