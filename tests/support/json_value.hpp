#pragma once

// Comparing JSON documents by value (key order and blanks do not matter), for tests that check
// what reached the upstream against what the client sent.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace vestigar::test {

// The JSON value of `text`; a test failure and null when it is not JSON.
inline boost::json::value parse_json(std::string_view text) {
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(text, error);
  if (error) {
    ADD_FAILURE() << "not JSON (" << error.message() << "): " << text;
    return nullptr;
  }
  return value;
}

// What a client's request body must look like at the upstream when the proxy only adds the usage
// request of streams: `"include_usage":true` in `stream_options` (made when absent) on a streamed
// request that does not name include_usage.
inline boost::json::value with_stream_usage_request(boost::json::value request) {
  boost::json::object* object = request.if_object();
  if (object == nullptr) return request;
  const boost::json::value* stream = object->if_contains("stream");
  if (stream == nullptr || !stream->is_bool() || !stream->get_bool()) return request;
  boost::json::value& options = (*object)["stream_options"];
  if (options.is_null()) options = boost::json::object{};
  if (boost::json::object* fields = options.if_object();
      fields && !fields->contains("include_usage")) {
    (*fields)["include_usage"] = true;
  }
  return request;
}

inline ::testing::AssertionResult same_json(const boost::json::value& want,
                                            const boost::json::value& got) {
  if (want == got) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\n want: " << boost::json::serialize(want)
                                       << "\n  got: " << boost::json::serialize(got);
}

}  // namespace vestigar::test
