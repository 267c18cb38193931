#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <string>
#include <string_view>

namespace vestigar::server {

// An IPv4 address and port (127.0.0.1:8080) or a bracketed IPv6 address and port ([::1]:8080).
// Host names are not resolved. The error is the parser's reason.
std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_bind_address(
    std::string_view text);

// IPv4 as address:port, IPv6 as [address]:port.
std::string format_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace vestigar::server
