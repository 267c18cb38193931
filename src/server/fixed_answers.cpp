/*
 * Builds two small JSON answers, one a constant literal and the other written around the given
 * model name.
 */
#include "server/fixed_answers.hpp"

#include "chat_types/json_writer.hpp"

namespace vestigar::server {

std::string health_body() {
  return R"({"service":"vestigar","status":"healthy","version":"0.1.0"})";
}

std::string models_body(std::string_view model) {
  chat_types::JsonWriter json;
  // Keys are written in ascending byte order, and `created` is a constant, so equal model names
  // give identical bodies.
  json.begin_object()
      .key("data")
      .begin_array()
      .begin_object()
      .key("created")
      .uint(1700000000)
      .key("id")
      .string(model)
      .key("object")
      .string("model")
      .key("owned_by")
      .string("vestigar")
      .end_object()
      .end_array()
      .key("object")
      .string("list")
      .end_object();
  return json.take();
}

}  // namespace vestigar::server
