#pragma once

// The one failure value of request handling and of the start-up steps after configuration.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "config/config_error.hpp"
#include "net/transfer_error.hpp"

namespace vestigar::error {

// Ordinals index the code and status tables.
enum class ErrorKind : std::uint8_t {
  Config,
  Http,
  Json,
  Llm,
  Intent,
  Image,
  Io,
  Timeout,
  InvalidRequest,
  Upstream,
  Routing,
  ToolExecution,
};

// An operating-system failure: its description and its diagnostic form.
struct IoFailure {
  std::string message;
  std::string debug;
};

class ProxyError {
 public:
  static ProxyError config(config::ConfigError error);
  static ProxyError http(net::TransferError error);
  static ProxyError json(std::string message);
  static ProxyError llm(std::string message);
  static ProxyError intent(std::string message);
  static ProxyError image(std::string message);
  static ProxyError io(std::string message, std::string debug);
  static ProxyError io(std::string message);  // debug form is the quoted message
  static ProxyError timeout(std::string message);
  static ProxyError invalid_request(std::string message);
  static ProxyError upstream(std::string message);
  static ProxyError routing(std::string message);
  static ProxyError tool_execution(std::string message);

  ErrorKind kind() const noexcept { return kind_; }
  // The payload's own text (a ConfigError's display form, the client's description, …).
  std::string payload_text() const;
  // The kind's template filled with the payload text: "Upstream error: …".
  std::string text() const;
  std::string_view code() const noexcept;
  unsigned status() const noexcept;
  // Kind name and the payload's debug form: Config(Validation("…")), Upstream("…").
  std::string debug() const;

  const config::ConfigError* config_error() const noexcept;
  const net::TransferError* transfer_error() const noexcept;

 private:
  using Payload = std::variant<std::string, config::ConfigError, net::TransferError, IoFailure>;
  ProxyError(ErrorKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  ErrorKind kind_;
  Payload payload_;
};

template <typename T>
using Result = std::expected<T, ProxyError>;

// The HTTP answer for a failed request: status by kind, JSON body {"error":{"code","message"}}.
struct ErrorResponse {
  unsigned status;
  std::string content_type;
  std::string body;
};
ErrorResponse to_error_response(const ProxyError& error);

}  // namespace vestigar::error
