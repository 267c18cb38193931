#pragma once

// A blocking loopback TCP client for tests whose client must misbehave: send raw bytes, read with
// a 10 s limit on every read.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vestigar::testing {

// A blocking loopback socket for clients that must misbehave. Every read has a time limit.
class RawClient {
 public:
  explicit RawClient(unsigned short port, std::optional<int> receive_buffer = std::nullopt) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof(int));
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!connected_) error_ = errno;
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }

  bool connected() const { return connected_; }
  // Why the socket could not be made or connected (errno), 0 when connected.
  int error() const { return error_; }
  int fd() const { return fd_; }

  bool send_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until the peer closes (true) or an error or the 10 s limit (false).
  bool read_to_close(std::string& into) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      into.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Bytes received, 0 when the peer closed, negative on an error or the 10 s limit.
  ssize_t receive(char* buffer, std::size_t size) { return ::recv(fd_, buffer, size, 0); }

  bool receive_exactly(std::uint8_t* buffer, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::recv(fd_, buffer, size, 0);
      if (n <= 0) return false;
      buffer += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  bool read_until(std::string& into, std::string_view needle) {
    char buffer[65536];
    while (into.find(needle) == std::string::npos) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      into.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  int error_ = 0;
};

}  // namespace vestigar::testing
