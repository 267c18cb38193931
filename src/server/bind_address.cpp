/*
 * Converts between text and TCP endpoints. parse_bind_address picks the IPv6 or IPv4 form by a
 * leading "[", checks the port through parse_port and then the address, and reports each failure
 * with the same fixed text. format_endpoint writes the bracketed form for IPv6, so its colons stay
 * apart from the port's.
 */
#include "server/bind_address.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <charconv>

namespace vestigar::server {
namespace {

constexpr std::string_view kSyntax = "invalid socket address syntax";

// At most five digits are taken, so the value cannot overflow before the range check. from_chars
// accepts no sign or blank for an unsigned value, and comparing `end` refuses trailing characters
// such as "80a". Port 0 and leading zeros pass: "00080" gives 80. `port` is written only on
// success.
bool parse_port(std::string_view text, unsigned short& port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return false;
  port = static_cast<unsigned short>(value);
  return true;
}

}  // namespace

std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_bind_address(
    std::string_view text) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  unsigned short port = 0;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos || !parse_port(text.substr(close + 2), port)) {
      return std::unexpected(std::string(kSyntax));
    }
    // For "[::1]:8080", `close` is 4: the port text starts at 6 and the host is the 3 characters
    // from 1, "::1".
    const std::string host(text.substr(1, close - 1));
    // Zone identifiers ("fe80::1%eth0") are not part of the accepted syntax.
    if (host.find('%') != std::string::npos) return std::unexpected(std::string(kSyntax));
    const ip::address_v6 address = ip::make_address_v6(host, ec);
    if (ec) return std::unexpected(std::string(kSyntax));
    return ip::tcp::endpoint(address, port);
  }
  // Splitting at the first colon refuses IPv6 without brackets: "::1:80" leaves ":1:80" as the
  // port text, which is not a number.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || !parse_port(text.substr(colon + 1), port)) {
    return std::unexpected(std::string(kSyntax));
  }
  const std::string host(text.substr(0, colon));
  // Only the dotted-quad form: inet_aton would also take "127.1" or octal parts.
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return std::unexpected(std::string(kSyntax));
    }
  }
  const ip::address_v4 address = ip::make_address_v4(host, ec);
  if (ec || dots != 3) return std::unexpected(std::string(kSyntax));
  return ip::tcp::endpoint(address, port);
}

std::string format_endpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) {
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  }
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

}  // namespace vestigar::server
