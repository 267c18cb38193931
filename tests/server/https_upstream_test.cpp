// The production path: VESTIGAR as its own process, the remote service behind TLS with a test
// certificate authority that the process learns only from OpenSSL's environment variables.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "log/temp_dir.hpp"
#include "main/child_process.hpp"
#include "support/chat_completion.hpp"
#include "support/fake_http_server.hpp"
#include "support/run_command.hpp"
#include "support/test_certificates.hpp"
#include "support/tls_front.hpp"

namespace vestigar::server {
namespace {

using namespace std::chrono_literals;
using log::testing_support::TempDir;
using main::testing_support::Child;
using main::testing_support::ChildOptions;
using test::FakeHttpServer;
using test::Reply;
using test::ServerCertificate;
using test::TestCertificates;
using test::TlsFront;

constexpr auto kLimit = 30s;

using Env = std::map<std::string, std::optional<std::string>>;

// Routed to the remote service by the local model's answer below.
constexpr std::string_view kWholeRequest =
    R"({"model":"m-1","messages":[{"role":"user","content":"design a cache layer"}]})";
constexpr std::string_view kStreamRequest =
    R"({"model":"m-s","stream":true,"messages":[{"role":"user","content":"hi"}]})";
constexpr std::string_view kWholeAnswer =
    R"({"id":"up","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2}})";

std::vector<std::string> stream_chunks() {
  return {"data: {\"a\":1}\n\n",
          "data: {\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":1}}\n\n",
          "data: [DONE]\n\n"};
}

// A loopback port held (bound with SO_REUSEADDR, never listening) until the child, which binds
// with the same option, takes it over; nobody else can take it meanwhile.
class ReservedPort {
 public:
  ReservedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot reserve a port";
    }
    port_ = ntohs(address.sin_port);
  }
  ~ReservedPort() { ::close(fd_); }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct Answer {
  unsigned status = 0;
  std::string body;
  std::string error;
};

class HttpsUpstream : public ::testing::Test {
 protected:
  HttpsUpstream() {
    local_.respond_with(Reply::json(
        200, test::chat_completion_body(
                 R"({"intent":"ARCHITECTURE","confidence":0.95,"reasoning":"design"})")));
    upstream_.respond_with([](const test::RecordedRequest& request) {
      if (request.body.find(R"("stream":true)") != std::string::npos) {
        return Reply::chunked(stream_chunks(), nullptr, 200,
                              {{"content-type", "text/event-stream"}});
      }
      return Reply::json(200, std::string(kWholeAnswer));
    });
  }

  // Starts VESTIGAR with the remote service at `upstream_url` and `env` on top of this process's
  // environment; true once it answers /health.
  bool start(const std::string& upstream_url, Env env) {
    std::ofstream(dir_.path() / "vestigar.yaml")
        << "server:\n  bind: \"127.0.0.1:" << port_.port() << "\"\n  upstream-url: \""
        << upstream_url << "\"\nllm:\n  endpoint: \"" << local_.url("/v1/chat/completions")
        << "\"\n";
    env["NO_COLOR"] = "1";
    child_ = std::make_unique<Child>(ChildOptions{{}, dir_.path(), std::move(env)});
    if (!child_->start_error().empty()) {
      ADD_FAILURE() << child_->start_error();
      return false;
    }
    if (!child_->wait_for_stdout("Starting VESTIGAR proxy server on", kLimit)) {
      ADD_FAILURE() << "no start record; stdout: " << child_->out()
                    << "\nstderr: " << child_->err();
      return false;
    }
    // The start record comes just before the socket listens.
    const auto health = testing::run_command(
        {"curl", "-sS", "--retry", "5", "--retry-connrefused", "--max-time", "10", url("/health")},
        kLimit);
    EXPECT_EQ(health.exit_code, 0) << health.err;
    return health.exit_code == 0;
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_.port()) + std::string(path);
  }

  Answer post(std::string_view body) {
    const auto result = testing::run_command(
        {"curl", "-sS", "--max-time", "20", "-o", "-", "-w", "\n%{http_code}", "-H",
         "content-type: application/json", "--data-binary", "@-", url("/v1/chat/completions")},
        kLimit, std::string(body));
    Answer answer;
    answer.error = result.err;
    const std::size_t last = result.out.rfind('\n');
    if (result.exit_code != 0 || last == std::string::npos) return answer;
    answer.body = result.out.substr(0, last);
    answer.status = static_cast<unsigned>(std::stoul(result.out.substr(last + 1)));
    return answer;
  }

  // The message of the first log record that begins with `prefix`, once written.
  std::string record(std::string_view prefix) {
    const std::string marker = "vestigar::server: " + std::string(prefix);
    if (!child_->wait_for_stdout(marker, kLimit)) return "";
    const std::string& out = child_->out();
    const std::size_t start = out.find(marker) + std::string_view("vestigar::server: ").size();
    return out.substr(start, out.find('\n', start) - start);
  }

  TestCertificates pki_;
  FakeHttpServer upstream_;
  FakeHttpServer local_;
  TempDir dir_;
  ReservedPort port_;
  std::unique_ptr<Child> child_;
};

TEST_F(HttpsUpstream, WholeAndStreamedAnswersComeOverTlsWithTheAuthorityFromTheEnvironment) {
  const ServerCertificate certificate = pki_.issue("upstream", {"IP:127.0.0.1", "DNS:localhost"});
  TlsFront front(upstream_.port(), certificate);
  const struct {
    const char* name;
    std::string host;
    Env env;
  } cases[] = {
      {"SSL_CERT_FILE",
       "127.0.0.1",
       {{"SSL_CERT_FILE", pki_.ca_file().string()}, {"SSL_CERT_DIR", std::nullopt}}},
      {"SSL_CERT_DIR",
       "localhost",
       {{"SSL_CERT_DIR", pki_.ca_dir().string()}, {"SSL_CERT_FILE", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t requests_before = upstream_.requests().size();
    ASSERT_TRUE(start(front.url("/v1", c.host), c.env));

    const Answer whole = post(kWholeRequest);
    EXPECT_EQ(whole.status, 200u) << whole.error;
    EXPECT_EQ(whole.body, kWholeAnswer);

    const Answer streamed = post(kStreamRequest);
    EXPECT_EQ(streamed.status, 200u) << streamed.error;
    std::string all_chunks;
    for (const std::string& chunk : stream_chunks()) all_chunks += chunk;
    EXPECT_EQ(streamed.body, all_chunks);
    EXPECT_NE(record("Stream complete (model=m-s "), "");

    const auto requests = upstream_.requests();
    ASSERT_EQ(requests.size(), requests_before + 2);
    EXPECT_EQ(requests[requests_before].target, "/v1/chat/completions");
    child_->kill();
  }
  EXPECT_GE(front.handshakes(), 2u);
}

TEST_F(HttpsUpstream, UntrustedOrMisnamedCertificatesFailAsConnectFailures) {
  const struct {
    const char* name;
    ServerCertificate certificate;
    std::string reason;  // the client's text
  } cases[] = {
      {"self-signed", pki_.self_signed("rogue", {"IP:127.0.0.1"}),
       "SSL certificate problem: self-signed certificate"},
      {"another host's name", pki_.issue("elsewhere", {"DNS:elsewhere.test"}),
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsFront front(upstream_.port(), c.certificate);
    ASSERT_TRUE(start(front.url("/v1"), {{"SSL_CERT_FILE", pki_.ca_file().string()},
                                         {"SSL_CERT_DIR", std::nullopt}}));
    const std::string error_body =
        R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )" +
        c.reason + R"("}})";

    const Answer whole = post(kWholeRequest);
    EXPECT_EQ(whole.status, 502u) << whole.error;
    EXPECT_EQ(whole.body, error_body);
    const std::string whole_record = record("Non-stream connect failed (");
    EXPECT_TRUE(std::regex_search(
        whole_record, std::regex(R"(^Non-stream connect failed \(model=m-1 elapsed=\d+\.\ds )"
                                 R"(body_bytes=~20 connect=true timeout=false\): )")))
        << whole_record;
    EXPECT_TRUE(whole_record.ends_with("): " + c.reason)) << whole_record;

    const Answer streamed = post(kStreamRequest);
    EXPECT_EQ(streamed.status, 502u) << streamed.error;
    EXPECT_EQ(streamed.body, error_body);
    const std::string stream_record = record("Stream connect failed (");
    EXPECT_TRUE(stream_record.starts_with("Stream connect failed (model=m-s elapsed="))
        << stream_record;
    EXPECT_NE(stream_record.find(" connect=true timeout=false body=false decode=false): " +
                                 c.reason + " | debug: curl error 60 "),
              std::string::npos)
        << stream_record;

    EXPECT_TRUE(upstream_.requests().empty());
    child_->kill();
  }
}

}  // namespace
}  // namespace vestigar::server
