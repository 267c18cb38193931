/*
 * Checks how a curl result code, the stage a transfer had reached and the OS errno turn into a
 * TransferError with its four flags, description, causes and debug line. No transfer is run: the
 * tests hand plain values to make_transfer_error or cancelled_transfer_error and look at the
 * object that comes back. They share no state and can run in any order.
 */
#include "net/curl_failure.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vestigar::net {
namespace {

// The same code gives different flags at different stages: 28 sets connect and timeout at Connect,
// timeout alone at Request, and timeout with body at Body. The stage alone does not decide either:
// 52 sets body at Request, before a head has come, and 3 sets nothing although its stage is
// Connect.
TEST(CurlFailure, FlagsFollowTheCodeAndHowFarTheTransferGot) {
  struct Case {
    const char* name;
    int code;
    TransferStage stage;
    bool connect, timeout, body, decode;
  };
  const Case cases[] = {
      {"refused", 7, TransferStage::Connect, true, false, false, false},
      {"host not resolved", 6, TransferStage::Connect, true, false, false, false},
      {"proxy not resolved", 5, TransferStage::Connect, true, false, false, false},
      {"TLS handshake", 35, TransferStage::Connect, true, false, false, false},
      {"certificate not trusted", 60, TransferStage::Connect, true, false, false, false},
      {"authority file unreadable", 77, TransferStage::Connect, true, false, false, false},
      {"time-out while connecting", 28, TransferStage::Connect, true, true, false, false},
      {"time-out on a ready connection", 28, TransferStage::Request, false, true, false, false},
      {"time-out while streaming the body", 28, TransferStage::Body, false, true, true, false},
      {"partial body", 18, TransferStage::Body, false, false, true, false},
      {"reset while receiving", 56, TransferStage::Body, false, false, true, false},
      {"empty reply", 52, TransferStage::Request, false, false, true, false},
      {"send failure", 55, TransferStage::Request, false, false, true, false},
      {"bad content encoding", 61, TransferStage::Body, false, false, true, true},
      {"malformed URL", 3, TransferStage::Connect, false, false, false, false},
      {"weird reply after the head", 8, TransferStage::Body, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With an empty buffer and errno 0, only the code and the stage are left to decide the flags.
    const TransferError error = make_transfer_error(
        {.code = c.code, .error_buffer = "", .os_errno = 0, .stage = c.stage, .url = "http://h/x"});
    EXPECT_EQ(error.connect, c.connect);
    EXPECT_EQ(error.timeout, c.timeout);
    EXPECT_EQ(error.body, c.body);
    EXPECT_EQ(error.decode, c.decode);
  }
}

TEST(CurlFailure, TextsPreferTheErrorBufferAndEndInTheOsError) {
  const TransferError refused = make_transfer_error({
      .code = 7,
      .error_buffer =
          "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
      .os_errno = 111,
      .stage = TransferStage::Connect,
      .url = "http://127.0.0.1:9/v1",
  });
  EXPECT_EQ(refused.description,
            "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server");
  // 111 is ECONNREFUSED on Linux; number and text are both compared, which ties this check to that
  // platform.
  EXPECT_EQ(refused.causes, std::vector<std::string>{"Connection refused (os error 111)"});
  EXPECT_EQ(refused.debug,
            "curl error 7 (CURLE_COULDNT_CONNECT) stage=connect url=http://127.0.0.1:9/v1 "
            "os_errno=111");
  EXPECT_EQ(refused.chain(),
            "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server \u2192 "
            "Connection refused (os error 111)");

  // Without buffer text the description falls back to libcurl's general text for the code. Errno 0
  // adds no cause, so the chain is the description alone, without an arrow.
  const TransferError bare = make_transfer_error(
      {.code = 28, .error_buffer = "", .os_errno = 0, .stage = TransferStage::Request, .url = ""});
  EXPECT_EQ(bare.description, "Timeout was reached");
  EXPECT_TRUE(bare.causes.empty());
  EXPECT_EQ(bare.chain(), "Timeout was reached");
  EXPECT_NE(bare.debug.find("(CURLE_OPERATION_TIMEDOUT) stage=request"), std::string::npos);

  // An unknown code still gets a name, built from its number.
  EXPECT_EQ(curl_code_name(9999), "CURLE_9999");
}

TEST(CurlFailure, CancellationCarriesNoFlags) {
  const TransferError error = cancelled_transfer_error("http://h/x");
  EXPECT_EQ(error.description, "request cancelled");
  EXPECT_FALSE(error.connect || error.timeout || error.body || error.decode);
}

}  // namespace
}  // namespace vestigar::net
