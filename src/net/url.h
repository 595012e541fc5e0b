// Server addresses: the parts the transport needs (scheme, host, port, path
// with query) and the escaping of values placed into a path or a query.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace velmo::net {

struct URL {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // as written; an IPv6 literal keeps its brackets
  int port = 0;        // the scheme's default when the address names none
  std::string target;  // path and query as written, "/" when empty; no fragment

  bool Secure() const { return scheme == "https"; }
  // "host:port", the form transport errors name the server by.
  std::string HostPort() const;
};

// Splits an absolute http or https address. Fails on other schemes, a
// missing host, a bad port, user names in the address and control
// characters (which could split the request line).
Result<URL> ParseURL(std::string_view address);

// One path segment, percent-encoded: everything but letters, digits and
// "-._~" is escaped, "/" included, so an identifier stays one segment.
std::string EscapePathSegment(std::string_view value);
// One query value: as a path segment, but a blank becomes "+".
std::string EscapeQueryComponent(std::string_view value);

}  // namespace velmo::net
