/*
 * Checks that a bind address must be a literal IP address with a port from 0 to 65535, IPv6 in
 * brackets, and that an accepted one prints back as it was written.
 */
#include "server/bind_address.hpp"

#include <gtest/gtest.h>

namespace vestigar::server {
namespace {

TEST(BindAddress, ParsesAddressesAndPrintsThemBack) {
  struct Case {
    const char* text;
    const char* printed;  // nullptr: rejected
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:8080", "[::1]:8080"},
      {"[::]:65535", "[::]:65535"},
      {"localhost:8080", nullptr},  // host names are not resolved
      {"127.0.0.1", nullptr},       // no port
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:-1", nullptr},
      {"127.0.0.1:+80", nullptr},
      {"127.1:80", nullptr},
      {"::1:8080", nullptr},  // IPv6 needs brackets
      {"[::1]", nullptr},
      {"[127.0.0.1]:80", nullptr},
      {"", nullptr},
      {" 127.0.0.1:80", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_bind_address(c.text);
    if (c.printed == nullptr) {
      // Each rejected text gives the same error message, whatever part of it is wrong, so callers
      // cannot learn the cause from it. Signs, shorthand such as 127.1 and leading blanks are
      // rejected as well.
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), "invalid socket address syntax");
    } else {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(format_endpoint(*parsed), c.printed);
    }
  }
}

}  // namespace
}  // namespace vestigar::server
