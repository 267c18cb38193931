#pragma once

#include <string>
#include <string_view>

namespace vestigar::net {

// The standard reason phrase of an HTTP status ("Too Many Requests"), empty when it has none.
std::string_view status_reason(unsigned status) noexcept;

// The status as its number, a blank and its reason phrase: "429 Too Many Requests", or
// "599 <unknown status code>" when the number has none.
std::string status_with_reason(unsigned status);

}  // namespace vestigar::net
