/*
 * Appends three response headers that tell how a request was routed and answered, without looking
 * for earlier headers of the same names.
 */
#include "server/routing_headers.hpp"

#include <string>

namespace vestigar::server {

std::string_view to_string(AnsweredBy answered_by) noexcept {
  switch (answered_by) {
    case AnsweredBy::Local:
      return "local";
    case AnsweredBy::Remote:
      return "remote";
    case AnsweredBy::Fixed:
      return "fixed";
  }
  // Reached by a value outside the enumerators, which a cast could produce; the function must
  // still return something.
  return "fixed";
}

void add_routing_headers(net::Headers& headers, intent::Intent intent, intent::Route route,
                         AnsweredBy answered_by) {
  headers.push_back({"x-vestigar-intent", std::string(intent::to_string(intent))});
  headers.push_back({"x-vestigar-route", std::string(intent::to_string(route))});
  headers.push_back({"x-vestigar-answered-by", std::string(to_string(answered_by))});
}

}  // namespace vestigar::server
