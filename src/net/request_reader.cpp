/*
 * Beast's parser calls these hooks as it recognises each part of a message, and they store that
 * part directly in the caller's Request. Only a reference to it is held, so the Request must
 * outlive the reader.
 */
#include "net/request_reader.hpp"

#include <boost/beast/http/error.hpp>

#include "text/ascii.hpp"

namespace vestigar::net {

namespace http = boost::beast::http;

RequestReader::RequestReader(Request& request) : request_(request) {
  request_.headers.reserve(kExpectedRequestHeaders);
}

void RequestReader::on_request_impl(http::verb, boost::beast::string_view method,
                                    boost::beast::string_view target, int version, error_code&) {
  request_.method = method;
  request_.target = target;
  version_ = static_cast<unsigned>(version);
}

void RequestReader::on_response_impl(int, boost::beast::string_view, int, error_code& error) {
  error = http::error::bad_version;  // never called for a request parser
}

void RequestReader::on_field_impl(http::field field, boost::beast::string_view name,
                                  boost::beast::string_view value, error_code&) {
  // The count rises only for Transfer-Encoding fields, while the stored value stays the first one:
  // "chunked" followed by "gzip" leaves 2 and "chunked".
  if (field == http::field::transfer_encoding && transfer_encodings_++ == 0) {
    first_transfer_encoding_ = value;
  }
  request_.headers.push_back(Header{text::ascii_lower(name), std::string(value)});
}

// A declared length of 1000 reserves at least 1064 bytes, so the appends below never reallocate;
// without a declared length the string grows as bytes arrive.
void RequestReader::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // Within the body limit: the parser refused a longer declared length with the head.
  if (length) request_.body.reserve(static_cast<std::size_t>(*length) + kBodySpare);
}

std::size_t RequestReader::on_body_impl(boost::beast::string_view body, error_code&) {
  request_.body.append(body);
  return body.size();
}

std::size_t RequestReader::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                              error_code&) {
  request_.body.append(body);
  return body.size();
}

}  // namespace vestigar::net
