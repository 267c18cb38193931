#pragma once

// Beast's request parser with the head and body going straight into a net::Request, instead of
// into Beast's own message (one allocation and one sorted insertion per field) and then over.

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/http_types.hpp"

namespace vestigar::net {

class RequestReader final : public boost::beast::http::basic_parser<true> {
 public:
  // Fills `request`: method, target, headers (names in lower case) and, for a body parsed here,
  // the body, with kBodySpare bytes reserved past a declared length.
  explicit RequestReader(Request& request);

  unsigned version() const noexcept { return version_; }  // 10 or 11
  // The Transfer-Encoding fields: how many came, and the value of the first.
  std::size_t transfer_encodings() const noexcept { return transfer_encodings_; }
  std::string_view first_transfer_encoding() const noexcept { return first_transfer_encoding_; }

 private:
  using error_code = boost::system::error_code;

  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version, error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, error_code& error) override;
  void on_field_impl(boost::beast::http::field field, boost::beast::string_view name,
                     boost::beast::string_view value, error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t on_body_impl(boost::beast::string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 error_code&) override;
  void on_finish_impl(error_code&) override {}

  Request& request_;
  unsigned version_ = 0;
  std::size_t transfer_encodings_ = 0;
  std::string first_transfer_encoding_;
};

}  // namespace vestigar::net
