#pragma once

// The libcurl engine of an event loop: https, proxied transfers, and whatever the Beast engine
// does not take.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <expected>
#include <string>

#include "net/transfer.hpp"

namespace vestigar::net {

// The engine of the loop that runs `executor`, created on first use.
std::expected<TransferEngine*, std::string> curl_engine_of(
    const boost::asio::any_io_executor& executor);

// Frees what the loop's engine keeps for later transfers (handles and their buffers).
void curl_release_spare(boost::asio::execution_context& context);

}  // namespace vestigar::net
