#pragma once

#include <string>
#include <string_view>

namespace vestigar::server {

// GET /health.
std::string health_body();
// GET /v1/models: the one configured local model.
std::string models_body(std::string_view model);

}  // namespace vestigar::server
