#pragma once

#include <string_view>

#include "error/proxy_error.hpp"
#include "intent/intent.hpp"

namespace vestigar::intent {

// Finds the JSON candidate in the local model's answer and reads the four fields.
// Fails with ProxyError::Intent "Failed to parse intent classification: {}".
error::Result<IntentClassification> parse_classification(std::string_view answer);

}  // namespace vestigar::intent
