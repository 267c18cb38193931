#pragma once

// A TLS endpoint on 127.0.0.1:0 in front of a plain test server. Each accepted connection is
// handshaken with the given certificate; its bytes are then relayed to and from a new connection
// to the backend port, so every behaviour of the backend (answers, hangs, cuts, its view of the
// peer closing) reaches the client over TLS. Plain POSIX sockets, one thread per connection.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "support/test_certificates.hpp"

namespace vestigar::test {

class TlsFront {
 public:
  // Throws std::runtime_error when the socket or the TLS context cannot be set up.
  TlsFront(std::uint16_t backend_port, const ServerCertificate& certificate);
  ~TlsFront();  // stops, aborts every open connection, joins every thread
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // "https://<host>:<port>" followed by `path`.
  std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;

  // Handshakes that completed and that the client gave up on.
  std::size_t handshakes() const;
  std::size_t failed_handshakes() const;

 private:
  struct Connection;
  void accept_loop();
  void serve(Connection& connection);

  std::uint16_t backend_port_;
  void* context_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::size_t handshakes_ = 0;
  std::size_t failed_handshakes_ = 0;
  std::list<Connection> connections_;
  std::thread acceptor_;
};

}  // namespace vestigar::test
