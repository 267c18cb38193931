#pragma once

// Turns what libcurl reports about a failed transfer into a TransferError. Pure, so that the
// classification is testable without a network.
//
// The error's parts:
// - description: curl's error-buffer text for the transfer ("Failed to connect to 127.0.0.1 port
//   9 after 0 ms: Couldn't connect to server"), or curl's generic text for the code when the
//   buffer is empty ("Couldn't connect to server").
// - causes: the operating-system error behind it, when curl recorded one: "Connection refused
//   (os error 111)". Nothing else: curl has no deeper chain to offer.
// - debug: "curl error 7 (CURLE_COULDNT_CONNECT) stage=connect url=… os_errno=111".
// - flags, by curl code and by how far the transfer got:
//     connect: name resolution, TCP, TLS or proxy set-up failed (5 6 7 35 58 60 77 83 90 91 97), or
//              28 before the connection was ready (a reused connection is ready at once)
//     timeout: 28, whether before or after the connection or the head
//     body:    sending or receiving a body failed (16 18 23 52 55 56 61 92), or any failure
//              after the response head arrived
//     decode:  the body's content encoding could not be decoded (61)

#include <string>
#include <string_view>

#include "net/transfer_error.hpp"

namespace vestigar::net {

enum class TransferStage : std::uint8_t {
  Connect,  // the connection was not ready yet
  Request,  // connected (or reused), no response head yet
  Body,     // the response head has arrived
};

struct CurlFailure {
  int code = 0;              // CURLcode
  std::string error_buffer;  // CURLOPT_ERRORBUFFER, possibly empty
  long os_errno = 0;         // CURLINFO_OS_ERRNO
  TransferStage stage = TransferStage::Connect;
  std::string url;
};

TransferError make_transfer_error(const CurlFailure& failure);

// The error of a transfer abandoned by its consumer.
TransferError cancelled_transfer_error(std::string_view url);

// "CURLE_COULDNT_CONNECT" for the codes this client meets, "CURLE_<n>" otherwise.
std::string curl_code_name(int code);

}  // namespace vestigar::net
