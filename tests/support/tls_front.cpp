/*
 * Terminates TLS on a loopback port and relays the plain bytes to a backend. The constructor
 * starts accept_loop, which gives each client a thread running serve; that thread does the
 * handshake, connects to the backend and copies data until one side ends. The mutex guards the
 * counters, the stop flag and the connection list with its descriptors. Through it the destructor
 * can shut down sockets that other threads are blocked on, then join those threads.
 */
#include "support/tls_front.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace vestigar::test {
namespace {

SSL_CTX* as_context(void* context) { return static_cast<SSL_CTX*>(context); }

// Writes all of `bytes` to a plain socket; false when the peer is gone.
bool send_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    // A signal that interrupts the call before anything is sent is not a lost peer, so the same
    // bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ssl_write_all(SSL* ssl, const char* bytes, std::size_t size) {
  while (size > 0) {
    std::size_t written = 0;
    if (SSL_write_ex(ssl, bytes, size, &written) != 1) return false;
    bytes += written;
    size -= written;
  }
  return true;
}

// Takes the port in host byte order. The caller owns the returned descriptor; -1 means there is no
// connection.
int connect_backend(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Lingering for zero seconds makes the later close send a reset instead of an orderly end. Nothing
// is sent by this call itself.
void abort_socket(int fd) {
  linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

}  // namespace

// Lives in a std::list, so the reference held by its thread stays valid as more connections are
// added. A descriptor of -1 means not opened yet or already closed. Entries remain until the front
// is destroyed, when their threads are joined.
struct TlsFront::Connection {
  int fd = -1;
  int backend_fd = -1;
  std::thread thread;
};

TlsFront::TlsFront(std::uint16_t backend_port, const ServerCertificate& certificate)
    : backend_port_(backend_port) {
  // OpenSSL writes to sockets without MSG_NOSIGNAL; a client that went away must not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) throw std::runtime_error("tls front: SSL_CTX_new failed");
  context_ = context;
  if (SSL_CTX_use_certificate_chain_file(context, certificate.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, certificate.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(context);
    throw std::runtime_error("tls front: cannot load the certificate");
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back into
  // this structure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    SSL_CTX_free(context);
    throw std::runtime_error("tls front: bind/listen failed");
  }
  port_ = ntohs(address.sin_port);
  // Started last because the loop uses the listening socket and the wake pipe right away.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsFront::~TlsFront() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so a client accepted later is closed by accept_loop, and a backend
    // connected later is shut down by serve.
    stopping_ = true;
    // Wakes connection threads blocked in the handshake, reads or writes.
    for (Connection& connection : connections_) {
      if (connection.fd >= 0) ::shutdown(connection.fd, SHUT_RDWR);
      if (connection.backend_fd >= 0) ::shutdown(connection.backend_fd, SHUT_RDWR);
    }
  }
  // Wakes the acceptor, whose poll has no timeout.
  const char byte = 0;
  [[maybe_unused]] auto written = ::write(wake_pipe_[1], &byte, 1);
  if (acceptor_.joinable()) acceptor_.join();
  // With the acceptor joined, the list can no longer grow. The lock must not be held here: each
  // serve takes it before finishing, so joining would deadlock.
  for (Connection& connection : connections_) {
    if (connection.thread.joinable()) connection.thread.join();
  }
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  SSL_CTX_free(as_context(context_));
}

std::string TlsFront::url(std::string_view path, std::string_view host) const {
  return fmt::format("https://{}:{}{}", host, port_, path);
}

std::size_t TlsFront::handshakes() const {
  std::lock_guard lock(mutex_);
  return handshakes_;
}

std::size_t TlsFront::failed_handshakes() const {
  std::lock_guard lock(mutex_);
  return failed_handshakes_;
}

void TlsFront::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    // After an interrupted poll both revents are still zero, so the loop simply polls again.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    Connection& connection = connections_.emplace_back();
    connection.fd = fd;
    connection.thread = std::thread([this, &connection] { serve(connection); });
  }
}

void TlsFront::serve(Connection& connection) {
  SSL* ssl = SSL_new(as_context(context_));
  SSL_set_fd(ssl, connection.fd);
  bool abort = false;
  // A failed handshake is counted without ever contacting the backend.
  if (SSL_accept(ssl) != 1) {
    std::lock_guard lock(mutex_);
    ++failed_handshakes_;
  } else {
    int backend = connect_backend(backend_port_);
    {
      std::lock_guard lock(mutex_);
      ++handshakes_;
      // The destructor may have run its shutdown pass while this thread was connecting and seen
      // only -1. Shutting the socket down here makes the relay end at once.
      if (stopping_ && backend >= 0) ::shutdown(backend, SHUT_RDWR);
      connection.backend_fd = backend;
    }
    char buffer[16 * 1024];
    bool client_open = backend >= 0;
    while (client_open) {
      // Bytes already decrypted wait inside OpenSSL, where poll cannot see them.
      if (SSL_pending(ssl) == 0) {
        pollfd fds[2] = {{connection.fd, POLLIN, 0}, {backend, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        // The backend is looked at first, so its waiting data is forwarded before more client
        // input is read. Any event leads to recv, which tells data, end of stream and error apart.
        if (fds[1].revents != 0) {
          const ssize_t n = ::recv(backend, buffer, sizeof buffer, 0);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            // The backend closed (or reset) the connection: so does the front.
            if (n < 0) abort = true;
            break;
          }
          if (!ssl_write_all(ssl, buffer, static_cast<std::size_t>(n))) break;
          continue;
        }
        if (fds[0].revents == 0) continue;
      }
      std::size_t got = 0;
      if (SSL_read_ex(ssl, buffer, sizeof buffer, &got) != 1) {
        // SSL_read_ex reports failure as 0, which is the return value SSL_get_error needs here.
        const int reason = SSL_get_error(ssl, 0);
        if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) continue;
        client_open = false;  // the client closed or broke the connection
        break;
      }
      if (!send_all(backend, buffer, got)) break;
    }
    // A backend reset reaches the client as a reset, and an orderly backend end as a TLS close
    // notification. If reading from the client failed, neither is sent.
    if (abort) {
      abort_socket(connection.fd);
    } else if (client_open) {
      SSL_shutdown(ssl);
    }
  }
  ERR_clear_error();
  // SSL_set_fd leaves ownership of the descriptor with the caller, so freeing the session does not
  // close it.
  SSL_free(ssl);
  std::lock_guard lock(mutex_);
  ::close(connection.fd);
  // Closing and clearing happen under one lock, so the destructor cannot shut down a descriptor
  // number that has since been reused.
  connection.fd = -1;
  if (connection.backend_fd >= 0) {
    ::close(connection.backend_fd);
    connection.backend_fd = -1;
  }
}

}  // namespace vestigar::test
