/*
 * Builds the proxy's failure values and turns them into message text, diagnostic text and HTTP
 * answers. A factory pairs an ErrorKind with one payload form: a plain string, a ConfigError, a
 * TransferError or an IoFailure. The kind alone picks the name, prefix, code and status from one
 * table, while the payload supplies the detail, so text() and debug() each join a table entry with
 * what the variant holds. to_error_response puts text() into the answer and leaves the debug form
 * out.
 */
#include "error/proxy_error.hpp"

#include <array>

#include "chat_types/json_writer.hpp"
#include "log/quoted.hpp"

namespace vestigar::error {
namespace {

struct KindInfo {
  std::string_view name;
  // Ends in its own colon and blank, because text() appends the payload directly after it.
  std::string_view prefix;
  std::string_view code;
  unsigned status;
};

// Indexed by ErrorKind.
constexpr std::array<KindInfo, 12> kKinds{{
    {"Config", "Configuration error: ", "CONFIG_ERROR", 500},
    {"Http", "HTTP request error: ", "HTTP_ERROR", 502},
    {"Json", "JSON error: ", "JSON_ERROR", 400},
    {"Llm", "LLM inference error: ", "LLM_ERROR", 502},
    {"Intent", "Intent classification error: ", "INTENT_ERROR", 500},
    {"Image", "Image processing error: ", "IMAGE_ERROR", 422},
    {"Io", "IO error: ", "IO_ERROR", 500},
    {"Timeout", "Timeout error: ", "TIMEOUT_ERROR", 504},
    {"InvalidRequest", "Invalid request: ", "INVALID_REQUEST", 400},
    {"Upstream", "Upstream error: ", "UPSTREAM_ERROR", 502},
    {"Routing", "Routing error: ", "ROUTING_ERROR", 500},
    {"ToolExecution", "Tool execution error: ", "TOOL_EXECUTION_ERROR", 500},
}};

// The index is not checked: a new ErrorKind needs its row at the same position in kKinds, and the
// array size raised with it.
const KindInfo& info(ErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

}  // namespace

ProxyError ProxyError::config(config::ConfigError error) {
  return ProxyError(ErrorKind::Config, std::move(error));
}
ProxyError ProxyError::http(net::TransferError error) {
  return ProxyError(ErrorKind::Http, std::move(error));
}
ProxyError ProxyError::json(std::string message) {
  return ProxyError(ErrorKind::Json, std::move(message));
}
ProxyError ProxyError::llm(std::string message) {
  return ProxyError(ErrorKind::Llm, std::move(message));
}
ProxyError ProxyError::intent(std::string message) {
  return ProxyError(ErrorKind::Intent, std::move(message));
}
ProxyError ProxyError::image(std::string message) {
  return ProxyError(ErrorKind::Image, std::move(message));
}
ProxyError ProxyError::io(std::string message, std::string debug) {
  return ProxyError(ErrorKind::Io, IoFailure{std::move(message), std::move(debug)});
}
// The quoted form is made in its own statement because the next line moves message away; as
// arguments of one call, the move could come first and leave nothing to quote.
ProxyError ProxyError::io(std::string message) {
  std::string debug = log::quoted(message);
  return io(std::move(message), std::move(debug));
}
ProxyError ProxyError::timeout(std::string message) {
  return ProxyError(ErrorKind::Timeout, std::move(message));
}
ProxyError ProxyError::invalid_request(std::string message) {
  return ProxyError(ErrorKind::InvalidRequest, std::move(message));
}
ProxyError ProxyError::upstream(std::string message) {
  return ProxyError(ErrorKind::Upstream, std::move(message));
}
ProxyError ProxyError::routing(std::string message) {
  return ProxyError(ErrorKind::Routing, std::move(message));
}
ProxyError ProxyError::tool_execution(std::string message) {
  return ProxyError(ErrorKind::ToolExecution, std::move(message));
}

std::string ProxyError::payload_text() const {
  if (const auto* text = std::get_if<std::string>(&payload_)) return *text;
  if (const auto* config = std::get_if<config::ConfigError>(&payload_)) return config->display();
  if (const auto* transfer = std::get_if<net::TransferError>(&payload_)) {
    return transfer->description;
  }
  // Reached only when the three tests above fail. A new payload alternative without its own branch
  // would end here and make std::get throw.
  return std::get<IoFailure>(payload_).message;
}

// invalid_request("empty body") gives "Invalid request: empty body".
std::string ProxyError::text() const {
  std::string out(info(kind_).prefix);
  out += payload_text();
  return out;
}

std::string_view ProxyError::code() const noexcept { return info(kind_).code; }

unsigned ProxyError::status() const noexcept { return info(kind_).status; }

std::string ProxyError::debug() const {
  std::string out(info(kind_).name);
  out.push_back('(');
  if (const auto* text = std::get_if<std::string>(&payload_)) {
    out += log::quoted(*text);
  } else if (const auto* config = std::get_if<config::ConfigError>(&payload_)) {
    out += config->debug();
  } else if (const auto* transfer = std::get_if<net::TransferError>(&payload_)) {
    // A transfer error may come without a debug form; its quoted description then stands in, so
    // the parentheses are not left empty.
    out += transfer->debug.empty() ? log::quoted(transfer->description) : transfer->debug;
  } else {
    out += std::get<IoFailure>(payload_).debug;
  }
  out.push_back(')');
  return out;
}

// Null unless the payload is a ConfigError. The pointer refers into this object, so it must not
// outlive it or be kept across an assignment to it.
const config::ConfigError* ProxyError::config_error() const noexcept {
  return std::get_if<config::ConfigError>(&payload_);
}

const net::TransferError* ProxyError::transfer_error() const noexcept {
  return std::get_if<net::TransferError>(&payload_);
}

// timeout("no reply") becomes status 504 with the body
// {"error":{"code":"TIMEOUT_ERROR","message":"Timeout error: no reply"}}.
ErrorResponse to_error_response(const ProxyError& error) {
  std::string message = error.text();
  // A JSON text must be UTF-8; a message that carries foreign bytes (a peer's error text, say)
  // cannot be written as JSON and goes out as plain text instead.
  if (!chat_types::is_valid_utf8(message)) {
    // The status still follows the kind, but the code is not part of this form, so a client must
    // not count on a JSON body.
    return ErrorResponse{error.status(), "text/plain; charset=utf-8",
                         "JSON writer error: message is not valid UTF-8: " + message};
  }
  chat_types::JsonWriter json;
  json.begin_object()
      .key("error")
      .begin_object()
      .key("code")
      .string(error.code())
      .key("message")
      .string(message)
      .end_object()
      .end_object();
  return ErrorResponse{error.status(), "application/json", json.take()};
}

}  // namespace vestigar::error
