// A fast fake upstream for the proxy load benchmark: HTTP/1.1 keep-alive on 127.0.0.1, one thread
// per connection. Answers by request:
//   target containing "/local"     the local model's classification (remote-only intent)
//   body containing "stream":true  an event stream of --chunks chunks, each written on its own
//                                  (--gap-us between them; --slow-gap-ms when the model is "slow",
//                                  1 ms when it is "gapped")
//   anything else                  a whole chat completion with usage
// Prints "PORT <n>" on the first line of standard output once it listens.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace {

// Filled in by main before the first connection thread starts and only read afterwards, so the
// threads share it without a lock.
struct Options {
  // Zero lets the kernel choose a free port, which main then reads back and prints.
  int port = 0;
  int chunks = 100;
  int gap_us = 0;
  int slow_gap_ms = 100;
};

Options g_options;

constexpr std::string_view kWhole =
    R"({"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"bench","choices":[{"index":0,"message":{"role":"assistant","content":"Here is a short answer from the fake upstream."},"finish_reason":"stop"}],"usage":{"prompt_tokens":250,"completion_tokens":12,"total_tokens":262}})";

// The message content is itself a JSON document inside a JSON string, hence the escaped inner
// quotes.
constexpr std::string_view kLocal =
    R"({"id":"l","object":"chat.completion","created":1,"model":"tiny","choices":[{"index":0,"message":{"role":"assistant","content":"{\"intent\":\"ARCHITECTURE\",\"confidence\":0.95,\"reasoning\":\"bench\"}"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";

// send may take only part of the bytes, so the rest is offered again until none is left. False
// means the connection is no longer usable; closing it is left to serve.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool send_whole(int fd, std::string_view body) {
  std::string out = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                    std::to_string(body.size()) + "\r\n\r\n";
  // Head and body are joined so they leave in one send instead of two small ones, which
  // TCP_NODELAY would not merge.
  out += body;
  return send_all(fd, out);
}

// Sends `chunks` events in chunked encoding, the last of which carries the usage and the [DONE]
// mark: with 3 chunks the client gets token 0, token 1, then usage. With 0 it gets only the head
// and the end of the body.
bool send_stream(int fd, std::chrono::microseconds gap) {
  if (!send_all(fd,
                "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                "transfer-encoding: chunked\r\n\r\n")) {
    return false;
  }
  char hex[32];
  for (int i = 0; i < g_options.chunks; ++i) {
    std::string data;
    if (i + 1 < g_options.chunks) {
      data =
          R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"token )" +
          std::to_string(i) + "\"}}]}\n\n";
    } else {
      data =
          R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","choices":[],"usage":{"prompt_tokens":250,"completion_tokens":99,"total_tokens":349}})"
          "\n\ndata: [DONE]\n\n";
    }
    // The size line is hexadecimal and leaves out the CRLF that closes the chunk: 100 bytes of
    // data give "64".
    std::snprintf(hex, sizeof hex, "%zx\r\n", data.size());
    if (!send_all(fd, std::string(hex) + data + "\r\n")) return false;
    if (gap.count() > 0) std::this_thread::sleep_for(gap);
  }
  // The zero-sized chunk ends the body; without it a keep-alive client could not tell that the
  // answer is complete.
  return send_all(fd, "0\r\n\r\n");
}

// Expects the head without its closing blank line. Returns 0 when the header is absent, so such a
// request counts as having no body.
std::size_t content_length(std::string_view head) {
  for (std::size_t pos = 0; pos < head.size();) {
    const std::size_t end = head.find("\r\n", pos);
    // On the last line `end` is npos; the length is then larger than what remains and substr
    // clamps it to the end of the head.
    const std::string_view line = head.substr(pos, end - pos);
    // Header names ignore case. The size test comes first so that the comparison of 15 characters
    // stays within the line.
    if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
      // strtoull needs a terminated string, which a view does not give, and skips the space after
      // the colon itself.
      return std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10);
    }
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  return 0;
}

// Owns `fd` and closes it on every way out. Each turn of the loop reads one full request, answers
// it and leaves any further bytes in `buffer` for the next turn.
void serve(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string buffer;
  char bytes[65536];
  while (true) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      buffer.append(bytes, static_cast<std::size_t>(n));
    }
    const std::string head = buffer.substr(0, head_end);
    // The 4 is the blank line after the head: a head of 120 bytes with a content length of 50
    // makes 174.
    const std::size_t total = head_end + 4 + content_length(head);
    // A client that asked for 100-continue may hold its body back until it hears this, so the loop
    // below could wait in vain. It is not sent when the body has already arrived.
    if (head.find("100-continue") != std::string::npos && buffer.size() < total) {
      send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    while (buffer.size() < total) {
      const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      buffer.append(bytes, static_cast<std::size_t>(n));
    }
    // A view into `buffer`, valid only until the erase below.
    const std::string_view body =
        std::string_view(buffer).substr(head_end + 4, total - head_end - 4);
    const std::string_view target = std::string_view(head).substr(0, head.find("\r\n"));
    bool ok;
    if (target.find("/local") != std::string_view::npos) {
      ok = send_whole(fd, kLocal);
    } else if (body.find(R"("stream":true)") != std::string_view::npos) {
      // The match above is on exact text, without a space after the colon. A model named "slow" or
      // "gapped" overrides --gap-us.
      std::chrono::microseconds gap{g_options.gap_us};
      if (body.find(R"("model":"slow")") != std::string_view::npos) {
        gap = std::chrono::milliseconds(g_options.slow_gap_ms);
      } else if (body.find(R"("model":"gapped")") != std::string_view::npos) {
        gap = std::chrono::milliseconds(1);
      }
      ok = send_stream(fd, gap);
    } else {
      ok = send_whole(fd, kWhole);
    }
    // Removes only this request, since recv may already have brought the start of the next one.
    buffer.erase(0, total);
    if (!ok) {
      ::close(fd);
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Options come in name and value pairs; a last name without a value is not looked at. A value
  // that is not a number becomes 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (name == "--port")
      g_options.port = value;
    else if (name == "--chunks")
      g_options.chunks = value;
    else if (name == "--gap-us")
      g_options.gap_us = value;
    else if (name == "--slow-gap-ms")
      g_options.slow_gap_ms = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Allows a restart on the same port while old connections still linger in TIME_WAIT.
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(g_options.port));
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  // Reads back the bound address, because with port 0 the real number is known only now.
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::printf("PORT %d\n", ntohs(address.sin_port));
  // Standard output is buffered when it goes to a pipe, and main does not return after this, so
  // without the flush a waiting script might never see the port.
  std::fflush(stdout);
  while (true) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Nothing joins these threads; each ends when its connection does.
    std::thread(serve, fd).detach();
  }
}
