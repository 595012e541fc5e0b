// Server addresses and the escaping of values put into them: an accepted
// address has what the transport relies on, and an escaped value is one
// path segment or query value that reads back as the value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "net/url.h"

using namespace velmo;

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding as a server reads a path segment or (with '+') a query value.
std::string Unescape(std::string_view s, bool plus_is_blank) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      FUZZ_CHECK(i + 2 < s.size());
      const int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
      FUZZ_CHECK(hi >= 0 && lo >= 0);
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (s[i] == '+' && plus_is_blank) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

bool Plain(char c, bool query) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '%' || (query && c == '+');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  auto url = net::ParseURL(in);
  if (url.ok()) {
    FUZZ_CHECK(url->scheme == "http" || url->scheme == "https");
    FUZZ_CHECK(url->port >= 1 && url->port <= 65535);
    FUZZ_CHECK(!url->host.empty());
    FUZZ_CHECK(url->host.find_first_of("/?#@") == std::string::npos);
    FUZZ_CHECK(!url->target.empty() && url->target[0] == '/');
    FUZZ_CHECK(url->target.find('#') == std::string::npos);
    // Nothing that could end the request line or start a header.
    for (char c : url->host + url->target) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    // The address as the transport rebuilds it reads back the same.
    auto again = net::ParseURL(url->scheme + "://" + url->HostPort() + url->target);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again->host == url->host && again->port == url->port && again->target == url->target);
  }

  const std::string segment = net::EscapePathSegment(in);
  for (char c : segment) FUZZ_CHECK(Plain(c, false));
  FUZZ_CHECK(Unescape(segment, false) == in);
  const std::string query = net::EscapeQueryComponent(in);
  for (char c : query) FUZZ_CHECK(Plain(c, true));
  FUZZ_CHECK(Unescape(query, true) == in);
  return 0;
}
