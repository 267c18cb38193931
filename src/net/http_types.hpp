#pragma once

// The protocol-neutral request/response seam between the HTTP server (HTTP/1.1 and HTTP/2) and
// the handlers. Handlers never learn which protocol carried a request.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vestigar::net {

struct Header {
  std::string name;  // lower case on requests (HTTP/2 requires it; HTTP/1.1 is folded)
  std::string value;
};
using Headers = std::vector<Header>;

// The first value of header `name` (ASCII case-insensitive), or nullptr.
const std::string* find_header(const Headers& headers, std::string_view name) noexcept;

// Spare bytes the server reserves past a request body whose length it knows: readers that read
// in wide blocks (SIMD JSON parsing) can then read the body where it is instead of copying it.
inline constexpr std::size_t kBodySpare = 64;

// The header room a request's reader sets aside at once: code assistants' SDKs send about a
// dozen headers, which a list growing one at a time would move three or four times.
inline constexpr std::size_t kExpectedRequestHeaders = 16;

struct Request {
  // How reading the body ended. The server stops reading at the body limit; the handler decides
  // what a truncated or failed body means for its path.
  enum class BodyStatus : std::uint8_t { Complete, TooLarge, Failed };

  std::string method;  // "GET", "POST", …
  std::string path;    // the target without its query
  std::string target;  // as sent (path and query)
  Headers headers;
  std::string body;  // with kBodySpare bytes reserved past its end when the length was declared
  BodyStatus body_status = BodyStatus::Complete;
  std::string body_error;  // the reason, when body_status is Failed

  const std::string* header(std::string_view name) const noexcept {
    return find_header(headers, name);
  }
};

// An asynchronous producer of response body chunks. The server asks for the next chunk only after
// it has handed the previous one to the client's connection (and, on HTTP/2, while the stream's
// window allows), so a slow client slows the source down.
class ChunkSource {
 public:
  // A chunk (non-empty), the clean end (nullopt), or a failure that aborts the response: an
  // HTTP/1.1 connection is closed without the final chunk, an HTTP/2 stream is reset.
  using Next = std::expected<std::optional<std::string>, std::string>;

  virtual ~ChunkSource() = default;
  virtual boost::asio::awaitable<Next> next() = 0;

  // What next() would yield if the source has it at hand, without waiting; nullopt when next()
  // would wait. The server drains this before it writes, so chunks that are ready together go
  // out in one write, each still its own chunk.
  virtual std::optional<Next> ready() { return std::nullopt; }
};

struct Response {
  unsigned status = 200;
  Headers headers;  // written in this order
  std::variant<std::string, std::unique_ptr<ChunkSource>> body;
};

// Runs on the connection's strand. When the client goes away the server cancels the coroutine
// (terminal cancellation through its cancellation slot) and drops any chunk source.
using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

}  // namespace vestigar::net
