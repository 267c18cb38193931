// The test fake itself, driven through raw sockets, so that client tests can trust what it
// reports.

#include "support/fake_http_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace vestigar::test {
namespace {

// A bare blocking TCP client on the loopback address. It sends bytes as given and parses nothing,
// so the tests see exactly what the fake puts on the wire. It owns its socket, which the
// destructor closes unless close() already has.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // With -1 a second close() does nothing, so a test can hang up early and the destructor still
    // runs; otherwise it might close a descriptor number that has been reused.
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Reads until `needle` appears, the peer closes, or 5 s pass; returns everything read.
  std::string read_until(std::string_view needle) {
    std::string out;
    while (out.find(needle) == std::string::npos) {
      pollfd fd{fd_, POLLIN, 0};
      // The bound applies to each wait and starts again when bytes arrive. A time-out leaves
      // closed_ false, which tells silence from a hang-up.
      if (::poll(&fd, 1, 5000) <= 0) break;
      char bytes[4096];
      const ssize_t n = ::recv(fd_, bytes, sizeof bytes, 0);
      if (n <= 0) {
        // recv gives 0 for an orderly close and -1 for an error such as ECONNRESET; keeping them
        // apart lets a test tell a cut from a reset.
        last_error_ = n < 0 ? errno : 0;
        closed_ = true;
        break;
      }
      out.append(bytes, static_cast<std::size_t>(n));
    }
    return out;
  }
  bool closed() const { return closed_; }
  int last_error() const { return last_error_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  int last_error_ = 0;
};

constexpr std::string_view kPost =
    "POST /v1/chat HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
    "Content-Length: 7\r\n\r\n{\"a\":1}";

TEST(FakeHttpServer, RecordsRequestsAndAnswersOnOneConnection) {
  FakeHttpServer server;
  // The queued reply serves the first request, the standing one whatever comes after the queue is
  // empty.
  server.enqueue(Reply::json(201, "first"));
  server.respond_with(Reply::respond(200, "rest"));
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  client.send(kPost);
  EXPECT_EQ(
      client.read_until("first"),
      "HTTP/1.1 201 Status\r\ncontent-type: application/json\r\ncontent-length: 5\r\n\r\nfirst");
  // A second request on the same socket, this time chunked: the 3 bytes "abc" and the 2 bytes "de"
  // must be recorded as one body, "abcde".
  client.send(
      "POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_NE(client.read_until("rest").find("content-length: 4\r\n\r\nrest"), std::string::npos);
  ASSERT_TRUE(server.wait_for_requests(2, 5s));
  const auto requests = server.requests();
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat");
  ASSERT_NE(requests[0].header("content-type"), nullptr);
  EXPECT_EQ(*requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, "{\"a\":1}");
  EXPECT_EQ(requests[1].body, "abcde");
  EXPECT_EQ(requests[1].connection, 1u);
  EXPECT_EQ(server.connections_accepted(), 1u);
  client.close();
  EXPECT_TRUE(server.wait_for_closed_by_peer(1, 5s));
}

TEST(FakeHttpServer, GatedChunksAreSentOnlyWhenReleased) {
  FakeHttpServer server;
  auto gate = std::make_shared<ChunkGate>();
  server.respond_with(Reply::chunked({"one", "two"}, gate));
  RawClient client(server.port());
  client.send(kPost);
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  EXPECT_EQ(gate->sent(), 0u);
  gate->release();
  ASSERT_TRUE(gate->wait_sent(1, 5s));
  std::string got = client.read_until("3\r\none\r\n");
  EXPECT_NE(got.find("transfer-encoding: chunked\r\n\r\n3\r\none\r\n"), std::string::npos);
  EXPECT_EQ(got.find("two"), std::string::npos);
  gate->release();
  // read_until keeps nothing back between calls: the first chunk was returned by the read before,
  // so this one starts at the second.
  got = client.read_until("0\r\n\r\n");
  EXPECT_EQ(got, "3\r\ntwo\r\n0\r\n\r\n");
}

TEST(FakeHttpServer, SeesThePeerCloseWhileWaiting) {
  // Each reply leaves the fake waiting in a different place: before any answer, at a shut gate, or
  // in a 60 s delay. The close has to be noticed within 5 s, so a plain sleep would fail here.
  const struct {
    const char* name;
    Reply reply;
  } cases[] = {
      {"hang", Reply::hang()},
      {"gated chunk", Reply::chunked({"never"}, std::make_shared<ChunkGate>())},
      {"head delay", Reply::respond(200, "late").with_head_delay(60s)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.respond_with(c.reply);
    RawClient client(server.port());
    client.send(kPost);
    ASSERT_TRUE(server.wait_for_requests(1, 5s));
    client.close();
    EXPECT_TRUE(server.wait_for_closed_by_peer(1, 5s));
  }
}

TEST(FakeHttpServer, CutsResetsAndGarbles) {
  {
    FakeHttpServer server;
    server.respond_with(Reply::close_mid_body("abc", 10));
    RawClient client(server.port());
    client.send(kPost);
    // The reply does not contain this text, so reading goes on until the peer closes.
    const std::string got = client.read_until("never");
    EXPECT_TRUE(client.closed());
    EXPECT_NE(got.find("content-length: 10\r\n\r\nabc"), std::string::npos);
    EXPECT_EQ(client.last_error(), 0);
  }
  {
    FakeHttpServer server;
    server.respond_with(Reply::reset_mid_body("abc", 10));
    RawClient client(server.port());
    client.send(kPost);
    client.read_until("never");
    EXPECT_TRUE(client.closed());
    EXPECT_EQ(client.last_error(), ECONNRESET);
  }
  {
    FakeHttpServer server;
    server.respond_with(Reply::garbage_chunked());
    RawClient client(server.port());
    client.send(kPost);
    EXPECT_NE(client.read_until("more\r\n").find("zz-not-a-size"), std::string::npos);
    // The connection stays open after the bad framing, so a client has to fail on the bytes
    // themselves and not on a hang-up.
    EXPECT_FALSE(client.closed());
  }
}

TEST(FakeHttpServer, ReportsSendBlockedWhenThePeerStopsReading) {
  FakeHttpServer server(FakeHttpServer::Options{.send_buffer_bytes = 16 * 1024});
  // 64 MiB is far more than the socket buffers of both sides hold. The client does not read, so
  // the fake's sends must stall with part of the data unsent.
  server.respond_with(Reply::stream(64 * 1024 * 1024));
  RawClient client(server.port());
  client.send(kPost);
  ASSERT_TRUE(server.wait_for_send_blocked(10s));
  EXPECT_LT(server.bytes_sent(), 64u * 1024 * 1024);
}

TEST(FakeHttpServer, NeverAcceptingAndClosedPorts) {
  {
    FakeHttpServer server(FakeHttpServer::Options{.accept = false});
    RawClient client(server.port());
    EXPECT_TRUE(client.connected());  // the kernel completes the handshake
    client.send(kPost);
    EXPECT_FALSE(server.wait_for_connections(1, 50ms));
  }
  RawClient refused(FakeHttpServer::closed_port());
  EXPECT_FALSE(refused.connected());
}

}  // namespace
}  // namespace vestigar::test
