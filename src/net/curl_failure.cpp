/*
 * Classifies a failed transfer from three independent facts: libcurl's result code, the stage the
 * transfer reached and the operating-system error number. Two code tables and the stage decide the
 * connect and body flags, which may therefore overlap with each other and with the timeout and
 * decode flags. The texts prefer what libcurl recorded for this transfer and fall back to its
 * generic wording, which goes through load_curl(). A cancelled transfer has no code to classify
 * and gets its error built directly.
 */
#include "net/curl_failure.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "net/curl_library.hpp"

namespace vestigar::net {
namespace {

// Codes that set the connect flag whatever stage was recorded. A timeout is left out because it
// can strike at any stage; make_transfer_error() decides that case by the stage.
constexpr std::array kConnectCodes = {
    CURLE_COULDNT_RESOLVE_PROXY, CURLE_COULDNT_RESOLVE_HOST,
    CURLE_COULDNT_CONNECT,       CURLE_SSL_CONNECT_ERROR,
    CURLE_SSL_CERTPROBLEM,       CURLE_PEER_FAILED_VERIFICATION,
    CURLE_SSL_ISSUER_ERROR,      CURLE_SSL_PINNEDPUBKEYNOTMATCH,
    CURLE_SSL_INVALIDCERTSTATUS, CURLE_PROXY,
    CURLE_SSL_CACERT_BADFILE,
};

// Codes that set the body flag even before a response head arrived: a receive error (56) in the
// Request stage still counts as a body failure.
constexpr std::array kBodyCodes = {
    CURLE_HTTP2,      CURLE_PARTIAL_FILE, CURLE_WRITE_ERROR,          CURLE_GOT_NOTHING,
    CURLE_SEND_ERROR, CURLE_RECV_ERROR,   CURLE_BAD_CONTENT_ENCODING, CURLE_HTTP2_STREAM,
};

template <std::size_t N>
bool contains(const std::array<CURLcode, N>& codes, int code) {
  return std::find(codes.begin(), codes.end(), static_cast<CURLcode>(code)) != codes.end();
}

std::string_view stage_name(TransferStage stage) {
  switch (stage) {
    case TransferStage::Connect:
      return "connect";
    case TransferStage::Request:
      return "request";
    case TransferStage::Body:
      return "body";
  }
  // Reached only by a value outside the enumerators. With no default label, compilers can warn
  // when a new stage lacks a case.
  return "unknown";
}

// libcurl's text for a code; only its name when the library cannot be loaded.
std::string generic_text(int code) {
  // This may be the first use of libcurl in the process, so the call can trigger the load itself.
  const auto library = load_curl();
  if (!library) return curl_code_name(code);
  return (*library)->easy_strerror(static_cast<CURLcode>(code));
}

}  // namespace

std::string curl_code_name(int code) {
  static constexpr std::pair<CURLcode, std::string_view> kNames[] = {
      {CURLE_OK, "CURLE_OK"},
      {CURLE_UNSUPPORTED_PROTOCOL, "CURLE_UNSUPPORTED_PROTOCOL"},
      {CURLE_FAILED_INIT, "CURLE_FAILED_INIT"},
      {CURLE_URL_MALFORMAT, "CURLE_URL_MALFORMAT"},
      {CURLE_COULDNT_RESOLVE_PROXY, "CURLE_COULDNT_RESOLVE_PROXY"},
      {CURLE_COULDNT_RESOLVE_HOST, "CURLE_COULDNT_RESOLVE_HOST"},
      {CURLE_COULDNT_CONNECT, "CURLE_COULDNT_CONNECT"},
      {CURLE_WEIRD_SERVER_REPLY, "CURLE_WEIRD_SERVER_REPLY"},
      {CURLE_HTTP2, "CURLE_HTTP2"},
      {CURLE_PARTIAL_FILE, "CURLE_PARTIAL_FILE"},
      {CURLE_WRITE_ERROR, "CURLE_WRITE_ERROR"},
      {CURLE_OUT_OF_MEMORY, "CURLE_OUT_OF_MEMORY"},
      {CURLE_OPERATION_TIMEDOUT, "CURLE_OPERATION_TIMEDOUT"},
      {CURLE_ABORTED_BY_CALLBACK, "CURLE_ABORTED_BY_CALLBACK"},
      {CURLE_SSL_CONNECT_ERROR, "CURLE_SSL_CONNECT_ERROR"},
      {CURLE_GOT_NOTHING, "CURLE_GOT_NOTHING"},
      {CURLE_SEND_ERROR, "CURLE_SEND_ERROR"},
      {CURLE_RECV_ERROR, "CURLE_RECV_ERROR"},
      {CURLE_SSL_CERTPROBLEM, "CURLE_SSL_CERTPROBLEM"},
      {CURLE_PEER_FAILED_VERIFICATION, "CURLE_PEER_FAILED_VERIFICATION"},
      {CURLE_BAD_CONTENT_ENCODING, "CURLE_BAD_CONTENT_ENCODING"},
      {CURLE_SSL_CACERT_BADFILE, "CURLE_SSL_CACERT_BADFILE"},
      {CURLE_SSL_ISSUER_ERROR, "CURLE_SSL_ISSUER_ERROR"},
      {CURLE_SSL_PINNEDPUBKEYNOTMATCH, "CURLE_SSL_PINNEDPUBKEYNOTMATCH"},
      {CURLE_SSL_INVALIDCERTSTATUS, "CURLE_SSL_INVALIDCERTSTATUS"},
      {CURLE_HTTP2_STREAM, "CURLE_HTTP2_STREAM"},
      {CURLE_PROXY, "CURLE_PROXY"},
  };
  for (const auto& [value, name] : kNames) {
    if (value == code) return std::string(name);
  }
  // A code without a row, say 47, becomes "CURLE_47", so the number is never lost.
  return fmt::format("CURLE_{}", code);
}

TransferError make_transfer_error(const CurlFailure& failure) {
  TransferError error;
  error.description =
      failure.error_buffer.empty() ? generic_text(failure.code) : failure.error_buffer;
  // Zero means no system error was recorded: causes then stays empty and the debug text gets no
  // os_errno suffix.
  if (failure.os_errno != 0) {
    error.causes.push_back(fmt::format(
        "{} (os error {})", std::system_category().message(static_cast<int>(failure.os_errno)),
        failure.os_errno));
  }
  error.debug = fmt::format("curl error {} ({}) stage={} url={}", failure.code,
                            curl_code_name(failure.code), stage_name(failure.stage), failure.url);
  if (failure.os_errno != 0) error.debug += fmt::format(" os_errno={}", failure.os_errno);

  error.timeout = failure.code == CURLE_OPERATION_TIMEDOUT;
  // Code 28 in the Connect stage sets both timeout and connect; in the Request stage it sets
  // timeout alone, and in the Body stage timeout and body.
  error.connect = contains(kConnectCodes, failure.code) ||
                  (error.timeout && failure.stage == TransferStage::Connect);
  error.body = contains(kBodyCodes, failure.code) || failure.stage == TransferStage::Body;
  error.decode = failure.code == CURLE_BAD_CONTENT_ENCODING;
  return error;
}

// Leaves causes and the flags as TransferError's defaults, so a cancellation is not marked here as
// a timeout or connection failure.
TransferError cancelled_transfer_error(std::string_view url) {
  TransferError error;
  error.description = "request cancelled";
  error.debug = fmt::format("cancelled by its consumer url={}", url);
  return error;
}

}  // namespace vestigar::net
