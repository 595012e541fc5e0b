// Addresses, escaping, status lines and body reading of the transport layer.
#include <gtest/gtest.h>

#include <string>

#include "net/http.h"
#include "net/url.h"

using namespace velmo;

namespace {

TEST(URL, Parse) {
  struct Case {
    std::string in, scheme, host;
    int port;
    std::string target;
  } cases[] = {
      {"https://velmo.example.com/api/v1/setup/clients", "https", "velmo.example.com", 443, "/api/v1/setup/clients"},
      {"HTTPS://localhost:8443", "https", "localhost", 8443, "/"},
      {"http://127.0.0.1:8080/a/b%2Fc?kind=&x=1#frag", "http", "127.0.0.1", 8080, "/a/b%2Fc?kind=&x=1"},
      {"http://h?q=1", "http", "h", 80, "/?q=1"},
      {"https://[::1]:9443/x", "https", "[::1]", 9443, "/x"},
      {"https://[::1]/x", "https", "[::1]", 443, "/x"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto u = net::ParseURL(tc.in);
    ASSERT_TRUE(u.ok()) << u.error().Message();
    EXPECT_EQ(u->scheme, tc.scheme);
    EXPECT_EQ(u->host, tc.host);
    EXPECT_EQ(u->port, tc.port);
    EXPECT_EQ(u->target, tc.target);
  }
  // HostPort joins host and port with a colon, as "localhost:8443" shows.
  EXPECT_EQ(net::ParseURL("https://localhost:8443/x")->HostPort(), "localhost:8443");
}

// Each refused address gives a message that quotes the input and names the rule it breaks. Ports
// 0, 65536 and an eleven-digit number all share the range message, while a colon with nothing
// after it has its own. For the input holding a carriage return and line feed, the expected
// message quotes nothing, so those characters never reach the text.
TEST(URL, Refused) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"velmo.test/api", "неверный адрес сервера «velmo.test/api»: нет схемы http:// или https://"},
      {"ftp://velmo.test/", "неверный адрес сервера «ftp://velmo.test/»: схема не http и не https"},
      {"https:///api", "неверный адрес сервера «https:///api»: нет имени сервера"},
      {"https://h:0/", "неверный адрес сервера «https://h:0/»: неверный номер порта"},
      {"https://h:65536/", "неверный адрес сервера «https://h:65536/»: неверный номер порта"},
      {"https://h:99999999999/", "неверный адрес сервера «https://h:99999999999/»: неверный номер порта"},
      {"https://h:/", "неверный адрес сервера «https://h:/»: пустой номер порта"},
      {"https://h:8x/", "неверный адрес сервера «https://h:8x/»: неверный номер порта"},
      {"https://[::1/", "неверный адрес сервера «https://[::1/»: не закрыта скобка адреса IPv6"},
      {"https://user:secret@h/", "неверный адрес сервера «https://user:secret@h/»: имя пользователя в адресе не поддерживается"},
      {"https://h/a\r\nX-Injected: 1", "неверный адрес сервера «»: управляющий символ в адресе"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto u = net::ParseURL(tc.in);
    // ASSERT rather than EXPECT, since error() is only meaningful on a failed result.
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().Message(), tc.want);
  }
}

// Both escapers keep letters, digits and "-._~" and percent-encode every other byte, so the two
// Cyrillic letters become their four UTF-8 bytes. They differ only on the space: %20 in a path
// segment, "+" in a query component. A literal "+" becomes %2B in both, so it is never read back
// as a space.
TEST(URL, Escaping) {
  struct Case {
    std::string in, segment, query;
  } cases[] = {
      {"org/42", "org%2F42", "org%2F42"},
      {"a b+c", "a%20b%2Bc", "a+b%2Bc"},
      {"Az09-._~", "Az09-._~", "Az09-._~"},
      {"?&=#%", "%3F%26%3D%23%25", "%3F%26%3D%23%25"},
      {"ПК", "%D0%9F%D0%9A", "%D0%9F%D0%9A"},
      {"", "", ""},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(net::EscapePathSegment(tc.in), tc.segment) << tc.in;
    EXPECT_EQ(net::EscapeQueryComponent(tc.in), tc.query) << tc.in;
  }
}

// For a code with a standard phrase, the line uses that phrase whatever reason the server sent,
// whether empty, custom or newer wording: 422 stays "Unprocessable Entity". Only a code with no
// standard phrase (599) takes the server's reason, and with none the line is the bare number.
TEST(Status, LineUsesTheStandardPhrase) {
  struct Case {
    int code;
    std::string reason, want;
  } cases[] = {
      {503, "Service Unavailable", "503 Service Unavailable"},
      {503, "", "503 Service Unavailable"},
      {503, "Busy, try later", "503 Service Unavailable"},
      {404, "", "404 Not Found"},
      {422, "Unprocessable Content", "422 Unprocessable Entity"},
      {599, "Network Connect Timeout", "599 Network Connect Timeout"},
      {599, "", "599"},
  };
  for (const Case& tc : cases) EXPECT_EQ(net::StatusLine(tc.code, tc.reason), tc.want);
}

// A body that hands out its text in small pieces, then fails.
class FlakyBody final : public net::Body {
 public:
  explicit FlakyBody(std::string data) : data_(std::move(data)) {}
  // At most three bytes per call, so a reader must loop. Once the text is used up, every further
  // call fails instead of returning 0.
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ == data_.size()) return Error::New("соединение разорвано");
    const size_t n = std::min({buf.size(), data_.size() - pos_, size_t{3}});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// The second ReadAtMost continues at "4" because the body keeps its position between calls. On the
// flaky body it gathers "abc", "def" and "g", then meets the failure and returns the seven bytes
// it already has rather than an error.
TEST(Body, ReadAtMostStopsAtTheLimitOrAtABreak) {
  auto body = net::StringBody("0123456789");
  EXPECT_EQ(net::ReadAtMost(*body, 4), "0123");
  EXPECT_EQ(net::ReadAtMost(*body, 100), "456789");
  FlakyBody flaky("abcdefg");
  EXPECT_EQ(net::ReadAtMost(flaky, 100), "abcdefg");
}

// Copy hands each chunk to the callback and returns the total byte count; both the count and the
// collected text must match all 200000 bytes.
TEST(Body, CopyStreamsChunksAndReportsTheFirstFailure) {
  std::string sink;
  auto body = net::StringBody(std::string(200000, 'q'));
  auto n = net::Copy(*body, [&](std::string_view chunk) {
    sink.append(chunk);
    return Error();
  });
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 200000u);
  EXPECT_EQ(sink, std::string(200000, 'q'));

  // A read failure from the body becomes the result even though earlier chunks were passed on.
  FlakyBody flaky("abcdef");
  auto broken = net::Copy(flaky, [](std::string_view) { return Error(); });
  EXPECT_EQ(broken.error().Message(), "соединение разорвано");

  auto full = net::StringBody("abc");
  // An error returned by the callback stops the copy and comes back unchanged, so the caller can
  // tell a full disk from a broken connection.
  auto refused = net::Copy(*full, [](std::string_view) { return Error::New("диск заполнен"); });
  EXPECT_EQ(refused.error().Message(), "диск заполнен");
}

}  // namespace

// The base request is a POST with a body and a bearer token. 307 and 308 keep method, body and
// token; 301, 302 and 303 become a GET with no body. The token stays only while scheme, host
// (compared without case) and port are unchanged, so port 9443 on the same host counts as another
// server. A relative "next?a=1" replaces the last segment: /api/v1/setup/register becomes
// /api/v1/setup/next?a=1. A body bound for another server, a move from https to http, and an empty
// Location are all refused.
TEST(FollowRedirect, KeepsTheTokenWithItsServerAndNeverDowngrades) {
  auto base = [] {
    net::Request r;
    r.method = "POST";
    r.url = *net::ParseURL("https://api.velmo.test:8443/api/v1/setup/register");
    r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer secret"}};
    r.body = "{}";
    r.timeout = std::chrono::seconds(60);
    return r;
  };
  struct Case {
    int status;
    std::string location;
    std::string url;     // empty: refused
    std::string method;
    bool token;
    bool body;
  } cases[] = {
      {307, "/api/v2/register", "https://api.velmo.test:8443/api/v2/register", "POST", true, true},
      {308, "https://API.velmo.test:8443/x", "https://API.velmo.test:8443/x", "POST", true, true},
      {302, "https://other.test/x", "https://other.test:443/x", "GET", false, false},
      {303, "https://api.velmo.test:9443/x", "https://api.velmo.test:9443/x", "GET", false, false},
      // A body goes only to the server it was written for (the sign-in's
      // verifier, the registration); without one, another server is fine.
      {307, "//cdn.test/x", "", "", false, false},
      {308, "https://api.velmo.test:9443/x", "", "", false, false},
      {308, "HTTPS://Api.Velmo.Test:8443/y", "https://Api.Velmo.Test:8443/y", "POST", true, true},
      {301, "next?a=1", "https://api.velmo.test:8443/api/v1/setup/next?a=1", "GET", true, false},
      {302, "http://api.velmo.test/x", "", "", false, false},
      {302, "", "", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto next = net::FollowRedirect(base(), c.status, c.location);
    // An empty expected URL marks a refused redirect; only the failure is checked for those.
    if (c.url.empty()) {
      EXPECT_FALSE(next.ok());
      continue;
    }
    ASSERT_TRUE(next.ok()) << next.error().Message();
    EXPECT_EQ(next->url.scheme + "://" + next->url.HostPort() + next->url.target, c.url);
    EXPECT_EQ(next->method, c.method);
    bool token = false;
    for (const auto& h : next->headers) token = token || h.name == "Authorization";
    EXPECT_EQ(token, c.token);
    EXPECT_EQ(next->body.has_value(), c.body);
  }
  // With no body, a 307 to another host is followed and the request still has no body.
  net::Request get = base();
  get.method = "GET";
  get.body.reset();
  auto cdn = net::FollowRedirect(get, 307, "https://cdn.test/agent.exe");
  ASSERT_TRUE(cdn.ok()) << cdn.error().Message();
  EXPECT_EQ(cdn->url.host, "cdn.test");
  EXPECT_FALSE(cdn->body.has_value());
  // The same redirect carrying the POST body is refused as RequestInvalid, and the message names
  // the target as host:port.
  auto refused = net::FollowRedirect(base(), 307, "https://evil.test/poll");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().As<net::RequestInvalid>(), nullptr);
  EXPECT_EQ(refused.error().Message(),
            "переадресация запроса с данными на другой сервер (evil.test:443) не выполнена");
  // 304 lies in the 3xx range but is not treated as a redirect.
  EXPECT_TRUE(net::IsRedirect(302));
  EXPECT_FALSE(net::IsRedirect(304));
}
