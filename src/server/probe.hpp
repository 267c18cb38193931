#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <string>
#include <string_view>

namespace vestigar::server {

// host:port of the URL's authority (every leading "https://" then "http://" removed, cut at the
// first "/", "?" or "#", credentials dropped): its own port when it names one, 443 otherwise.
// IPv6 literals keep their brackets ("[::1]:8443").
std::string upstream_probe_target(std::string_view upstream_url);

// Starts a background TCP probe (5 s limit) of `target`; only logs the outcome.
void probe_upstream(boost::asio::any_io_executor executor, std::string target);
// The same with another limit (tests); the time-out record names it ("timed out (0.2s)").
void probe_upstream(boost::asio::any_io_executor executor, std::string target,
                    std::chrono::milliseconds limit);

}  // namespace vestigar::server
