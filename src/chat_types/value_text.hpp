#pragma once

// Writing generic JSON values in the form JsonValue holds them in. Internal to chat_types: the
// fast reader builds that form directly and must give the same bytes.

#include <boost/json/value.hpp>
#include <string>

namespace vestigar::chat_types {

// A number that is not an integer: shortest round-trip text, with ".0" added when that text has
// neither fraction nor exponent (100.0 must not come back as the integer 100); null when not
// finite.
void append_value_double(std::string& out, double value);

// `value` with every object's keys in ascending byte order, at every depth.
void append_value_text(std::string& out, const boost::json::value& value);

}  // namespace vestigar::chat_types
