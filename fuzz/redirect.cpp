// The redirect decision: whatever Location a server sends, the bearer token
// and a request body go only to the scheme, host and port they were meant
// for, and https never leads to http.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "net/http.h"

using namespace velmo;

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

bool SameOrigin(const net::URL& a, const net::URL& b) {
  return a.scheme == b.scheme && Lower(a.host) == Lower(b.host) && a.port == b.port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static constexpr int kStatuses[] = {301, 302, 303, 307, 308};
  const int status = kStatuses[data[0] % 5];
  const bool post = data[1] & 1, secure = data[1] & 2;
  const std::string_view location(reinterpret_cast<const char*>(data + 2), size - 2);

  net::Request prev;
  prev.method = post ? "POST" : "GET";
  prev.url = *net::ParseURL(secure ? "https://api.velmo.test:8443/api/v1/a/b?c=1" : "http://api.velmo.test/a/b");
  prev.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer secret"}};
  if (post) prev.body = R"({"verifier":"secret"})";
  prev.timeout = std::chrono::seconds(60);

  auto next = net::FollowRedirect(prev, status, location);
  if (!next.ok()) return 0;
  const bool same = SameOrigin(prev.url, next->url);
  const bool token = std::any_of(next->headers.begin(), next->headers.end(), [](const net::Header& h) {
    return Lower(h.name) == "authorization";
  });
  FUZZ_CHECK(same || !token);
  FUZZ_CHECK(same || !next->body.has_value());
  FUZZ_CHECK(!(prev.url.Secure() && !next->url.Secure()));
  FUZZ_CHECK(next->timeout == prev.timeout);
  if (status == 303) FUZZ_CHECK(next->method == "GET" && !next->body);
  if (status == 307 || status == 308) FUZZ_CHECK(next->method == prev.method);
  // What comes out is an address the transport accepts as it is.
  FUZZ_CHECK(net::ParseURL(next->url.scheme + "://" + next->url.HostPort() + next->url.target).ok());
  return 0;
}
