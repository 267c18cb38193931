/*
 * Pins how ProxyError looks from outside: its text, machine code, HTTP status and debug form, and
 * the response that to_error_response builds from them. One table drives the kinds that hold a
 * plain message through a shared set of checks. Config, Http and the two-argument form of io carry
 * more than a message and have tests of their own. The remaining tests cover payloads that need
 * escaping, payload bytes that JSON cannot hold, and moving an error. The tests share nothing but
 * the constant table, so they can run in any order.
 */
#include "error/proxy_error.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vestigar::error {
namespace {

struct KindCase {
  // Doubles as the expected start of debug(), so it must be spelled as debug() prints it and is
  // not a free label.
  const char* name;
  // A row may hold a factory's address or a lambda. Io needs the lambda because io also accepts a
  // second argument, so its bare name would not convert to this signature.
  std::function<ProxyError(std::string)> make;
  ErrorKind kind;
  // Holds the colon and the blank after it, because text() is compared with prefix and message
  // joined directly.
  std::string_view prefix;
  std::string_view code;
  unsigned status;
};

// Every kind with a plain message payload (Config and Http carry records; tested below).
const KindCase kMessageKinds[] = {
    {"Json", ProxyError::json, ErrorKind::Json, "JSON error: ", "JSON_ERROR", 400},
    {"Llm", ProxyError::llm, ErrorKind::Llm, "LLM inference error: ", "LLM_ERROR", 502},
    {"Intent", ProxyError::intent, ErrorKind::Intent,
     "Intent classification error: ", "INTENT_ERROR", 500},
    {"Image", ProxyError::image, ErrorKind::Image, "Image processing error: ", "IMAGE_ERROR", 422},
    {"Io", [](std::string m) { return ProxyError::io(std::move(m)); }, ErrorKind::Io,
     "IO error: ", "IO_ERROR", 500},
    {"Timeout", ProxyError::timeout, ErrorKind::Timeout, "Timeout error: ", "TIMEOUT_ERROR", 504},
    {"InvalidRequest", ProxyError::invalid_request, ErrorKind::InvalidRequest,
     "Invalid request: ", "INVALID_REQUEST", 400},
    {"Upstream", ProxyError::upstream, ErrorKind::Upstream, "Upstream error: ", "UPSTREAM_ERROR",
     502},
    {"Routing", ProxyError::routing, ErrorKind::Routing, "Routing error: ", "ROUTING_ERROR", 500},
    {"ToolExecution", ProxyError::tool_execution, ErrorKind::ToolExecution,
     "Tool execution error: ", "TOOL_EXECUTION_ERROR", 500},
};

// For the Json row this expects the text "JSON error: went wrong", the debug form Json("went
// wrong") and status 400.
TEST(ProxyError, TextCodeAndStatusFollowFromTheKind) {
  for (const auto& c : kMessageKinds) {
    SCOPED_TRACE(c.name);
    const ProxyError error = c.make("went wrong");
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.text(), std::string(c.prefix) + "went wrong");
    // The payload is the message as passed in, without the prefix that text() adds.
    EXPECT_EQ(error.payload_text(), "went wrong");
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.status(), c.status);
    EXPECT_EQ(error.debug(), std::string(c.name) + "(\"went wrong\")");

    const ErrorResponse response = to_error_response(error);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.content_type, "application/json");
    // An exact comparison, so it also fixes the member order (code, then message) and the absence
    // of blanks between members.
    EXPECT_EQ(response.body, "{\"error\":{\"code\":\"" + std::string(c.code) + "\",\"message\":\"" +
                                 std::string(c.prefix) + "went wrong\"}}");
  }
}

// An empty message gets no special case: the prefix stays whole, blank included, and the response
// body carries it unchanged.
TEST(ProxyError, EmptyMessageEndsInTheSeparator) {
  for (const auto& c : kMessageKinds) {
    SCOPED_TRACE(c.name);
    const ProxyError error = c.make("");
    EXPECT_EQ(error.text(), c.prefix);
    EXPECT_TRUE(error.text().ends_with(": "));
  }
  EXPECT_EQ(to_error_response(ProxyError::upstream("")).body,
            R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: "}})");
}

// Spells out one complete body as a literal, independent of the table and of the string building
// above.
TEST(ProxyError, TimeoutResponse) {
  const ErrorResponse response =
      to_error_response(ProxyError::timeout("LLM request timed out after 30s"));
  EXPECT_EQ(response.status, 504u);
  EXPECT_EQ(response.content_type, "application/json");
  EXPECT_EQ(
      response.body,
      R"({"error":{"code":"TIMEOUT_ERROR","message":"Timeout error: LLM request timed out after 30s"}})");
}

// Two prefixes stack up here: ProxyError adds "Configuration error: " and the wrapped error's own
// text begins with "Invalid configuration: ". The debug form nests in the same way.
TEST(ProxyError, ConfigErrorCarriesTheConfigurationText) {
  const ProxyError error =
      ProxyError::config(config::ConfigError::validation("Invalid bind address: x"));
  EXPECT_EQ(error.kind(), ErrorKind::Config);
  EXPECT_EQ(error.status(), 500u);
  EXPECT_EQ(error.code(), "CONFIG_ERROR");
  EXPECT_EQ(error.text(), "Configuration error: Invalid configuration: Invalid bind address: x");
  EXPECT_TRUE(error.text().starts_with("Configuration error: Invalid configuration: "));
  EXPECT_EQ(error.debug(), R"(Config(Validation("Invalid bind address: x")))");
  // Must be an ASSERT, since the next line dereferences the pointer.
  ASSERT_NE(error.config_error(), nullptr);
  EXPECT_EQ(error.config_error()->kind(), config::ConfigError::Kind::Validation);
  // The accessor of a record that this kind does not carry returns null, so callers can use it to
  // test for the record.
  EXPECT_EQ(error.transfer_error(), nullptr);
  EXPECT_EQ(
      to_error_response(error).body,
      R"({"error":{"code":"CONFIG_ERROR","message":"Configuration error: Invalid configuration: Invalid bind address: x"}})");
}

TEST(ProxyError, HttpErrorCarriesTheClientsDescription) {
  net::TransferError transfer;
  transfer.description = "error sending request for url (http://127.0.0.1:9/)";
  // Set so that the checks below would notice a cause leaking into text() or debug().
  transfer.causes = {"connection refused"};
  transfer.connect = true;
  const ProxyError error = ProxyError::http(transfer);
  EXPECT_EQ(error.kind(), ErrorKind::Http);
  EXPECT_EQ(error.status(), 502u);
  EXPECT_EQ(error.code(), "HTTP_ERROR");
  // The text is the failure's own description; causes are for log lines.
  EXPECT_EQ(error.text(),
            "HTTP request error: error sending request for url (http://127.0.0.1:9/)");
  // The raw string needs its own delimiter because the expected text contains a closing
  // parenthesis followed by a quote, which would end a plain raw literal.
  EXPECT_EQ(error.debug(), R"x(Http("error sending request for url (http://127.0.0.1:9/)"))x");
  ASSERT_NE(error.transfer_error(), nullptr);
  EXPECT_TRUE(error.transfer_error()->connect);
  EXPECT_EQ(error.config_error(), nullptr);
}

// With a second argument, debug() wraps that string as given, without quoting it, while text()
// uses the first argument alone. The one-argument form in the table quotes its message instead.
TEST(ProxyError, IoErrorKeepsItsOwnDebugForm) {
  const ProxyError error =
      ProxyError::io("Address already in use (os error 98)",
                     R"(Os { code: 98, kind: AddrInUse, message: "Address already in use" })");
  EXPECT_EQ(error.text(), "IO error: Address already in use (os error 98)");
  EXPECT_EQ(error.debug(),
            R"(Io(Os { code: 98, kind: AddrInUse, message: "Address already in use" }))");
}

TEST(ProxyError, MessageIsEscapedInTheBody) {
  struct Case {
    const char* name;
    std::string message;
    std::string_view body;
    std::string_view debug;
  };
  const Case cases[] = {
      {"quote and line break", "bad \"x\"\nnext",
       R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: bad \"x\"\nnext"}})",
       R"(InvalidRequest("bad \"x\"\nnext"))"},
      {"backslash, tab and control", "a\\b\tc\x01",
       R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: a\\b\tc\u0001"}})",
       R"(InvalidRequest("a\\b\tc\u{1}"))"},
      {"slash and non-ASCII stay as they are", "/v1 \xc3\xa9",
       "{\"error\":{\"code\":\"INVALID_REQUEST\",\"message\":\"Invalid request: /v1 \xc3\xa9\"}}",
       "InvalidRequest(\"/v1 \xc3\xa9\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxyError error = ProxyError::invalid_request(c.message);
    EXPECT_EQ(to_error_response(error).body, c.body);
    EXPECT_EQ(error.debug(), c.debug);
  }
}

// Byte 0xff cannot occur in UTF-8, so this message has no valid JSON form. The status stays 422,
// while the content type changes and the byte goes out unaltered.
TEST(ProxyError, MessageThatIsNotUtf8GoesOutAsPlainText) {
  const ErrorResponse response = to_error_response(ProxyError::image("bad \xff byte"));
  EXPECT_EQ(response.status, 422u);
  EXPECT_EQ(response.content_type, "text/plain; charset=utf-8");
  // A search rather than an equality check, so the test does not fix what else the body may
  // contain.
  EXPECT_NE(response.body.find("Image processing error: bad \xff byte"), std::string::npos);
}

TEST(ProxyError, MovesItsPayload) {
  ProxyError error = ProxyError::routing("no route");
  ProxyError moved = std::move(error);
  EXPECT_EQ(moved.text(), "Routing error: no route");
  EXPECT_EQ(moved.status(), 500u);
}

}  // namespace
}  // namespace vestigar::error
