#pragma once

// Writing to a non-blocking socket without a round through the loop when it can take the bytes.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <cstddef>

namespace vestigar::net {

// Tries to write all of `buffers` at once. Most writes fit in the socket's send buffer, which
// spares the round through the loop that an asynchronous write costs. Returns the bytes written;
// `error` is set only for a failure other than a full send buffer.
template <typename Buffers>
std::size_t write_at_once(boost::asio::ip::tcp::socket& socket, const Buffers& buffers,
                          boost::system::error_code& error) {
  const std::size_t n = socket.write_some(buffers, error);
  if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) {
    error.clear();
  }
  return n;
}

// The part of `buffers` that write_at_once left, after its first `written` bytes.
template <typename Buffers>
boost::beast::buffers_suffix<Buffers> unwritten(const Buffers& buffers, std::size_t written) {
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(written);
  return rest;
}

// Writes `buffers` to a non-blocking socket: at once as far as it takes them, the rest
// asynchronously. Only a write that did not complete at once costs a coroutine.
template <typename Buffers>
boost::asio::awaitable<boost::system::error_code> write_rest(boost::asio::ip::tcp::socket& socket,
                                                             const Buffers& buffers,
                                                             std::size_t written) {
  auto [error, n] = co_await boost::asio::async_write(
      socket, unwritten(buffers, written), boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return error;
}

}  // namespace vestigar::net
