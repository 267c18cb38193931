// libFuzzer target: the HTTP server's connection layer (protocol sniffing, HTTP/1.1 and h2c) fed
// arbitrary bytes by a client on a loopback socket. The server is the real one, started once; each
// input is one connection: the client writes the bytes, closes its sending side and reads until
// the server closes. Besides crashes and sanitizer reports it checks that the server lets go of a
// connection whose client has nothing more to say: a server that keeps it is a resource leak.
//
// Paths: /stream answers with a body from a chunk source, /big with a body larger than the
// default HTTP/2 window, /fail with a source that fails after its first chunk; anything else
// echoes what the handler saw.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "net/http_server.hpp"
#include "net/http_types.hpp"

namespace {

namespace asio = boost::asio;
using namespace vestigar::net;

// How long the server may take to close a connection after the client's last byte. Generous: the
// machine may be busy, and the server's own limits are seconds.
constexpr int kCloseLimitMs = 20000;

class Chunks : public ChunkSource {
 public:
  explicit Chunks(bool fail) : fail_(fail) {}
  asio::awaitable<Next> next() override {
    switch (count_++) {
      case 0:
        co_return std::string("data: first\n\n");
      case 1:
        if (fail_) co_return std::unexpected(std::string("source failed"));
        co_return std::string("data: second\n\n");
      default:
        co_return std::nullopt;
    }
  }

 private:
  bool fail_;
  int count_ = 0;
};

asio::awaitable<Response> handle(Request request) {
  if (request.path == "/stream" || request.path == "/fail") {
    co_return Response{.status = 200,
                       .headers = {{"content-type", "text/event-stream"}},
                       .body = std::make_unique<Chunks>(request.path == "/fail")};
  }
  if (request.path == "/big") {
    co_return Response{.status = 200, .headers = {}, .body = std::string(100 * 1024, 'b')};
  }
  std::string echo = request.method + " " + request.target + " " +
                     std::to_string(request.headers.size()) + " " +
                     std::to_string(request.body.size()) + " " +
                     std::to_string(static_cast<int>(request.body_status));
  co_return Response{.status = request.body_status == Request::BodyStatus::Complete ? 200u : 400u,
                     .headers = {{"content-type", "text/plain"}},
                     .body = std::move(echo)};
}

class Server {
 public:
  Server() {
    // Small limits keep every connection short, whatever the input.
    ServerLimits limits;
    limits.max_body_bytes = 64 * 1024;
    limits.max_header_bytes = 8 * 1024;
    limits.header_timeout = std::chrono::seconds(2);
    limits.idle_timeout = std::chrono::seconds(2);
    auto bound = HttpServer::bind(io_.get_executor(),
                                  asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0),
                                  handle, limits);
    if (!bound) {
      std::fprintf(stderr, "bind failed: %s\n", bound.error().message().c_str());
      std::abort();
    }
    server_ = std::move(*bound);
    port_ = server_->local_endpoint().port();
    asio::co_spawn(io_, server_->serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  unsigned short port() const { return port_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::unique_ptr<HttpServer> server_;
  unsigned short port_ = 0;
  std::thread thread_;  // runs for the life of the process
};

Server& server() {
  static Server* instance = new Server();  // never destroyed: its thread runs until exit
  return *instance;
}

// Sends `input` on a new connection, then half-closes it and reads until the server closes.
// False when the server still holds the connection at the limit.
bool exchange(const std::uint8_t* data, std::size_t size) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server().port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::abort();
  }
  std::size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseLimitMs);
  bool closed = false;
  char buffer[65536];
  if (size == 0) ::shutdown(fd, SHUT_WR);
  // Reads while writing: the server may answer before it has read everything.
  while (!closed) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd poll_fd{fd, static_cast<short>(POLLIN | (sent < size ? POLLOUT : 0)), 0};
    if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) continue;
    if (poll_fd.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) closed = true;  // end of stream or reset: the server let go
    }
    if (!closed && sent < size && (poll_fd.revents & POLLOUT)) {
      const ssize_t wrote = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (wrote > 0) sent += static_cast<std::size_t>(wrote);
      if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK) sent = size;
      if (sent == size) ::shutdown(fd, SHUT_WR);
    }
  }
  ::close(fd);
  return closed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!exchange(data, size)) {
    std::fprintf(stderr, "the server kept the connection open after the client finished\n");
    std::abort();
  }
  return 0;
}
