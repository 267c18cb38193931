#pragma once

// A failure of the outbound HTTP client. Plain data, so that error values can carry it without
// pulling in the transport.

#include <string>
#include <vector>

namespace vestigar::net {

struct TransferError {
  std::string description;          // the client's own text for the failure
  std::vector<std::string> causes;  // underlying causes, outermost first
  std::string debug;                // diagnostic description (code, stage, details)
  bool connect = false;             // failed while connecting (before the connection was ready)
  bool timeout = false;             // a time-out, before or after the head
  bool body = false;                // failed while sending or receiving a body
  bool decode = false;              // the response could not be decoded

  // The description followed by " → " and each cause, outermost first.
  std::string chain() const {
    std::string out = description;
    for (const std::string& cause : causes) {
      out += " \u2192 ";
      out += cause;
    }
    return out;
  }
};

}  // namespace vestigar::net
