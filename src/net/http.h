// The one interface every HTTP exchange of the program goes through: a
// request with an overall time limit, an answer whose body is read chunk by
// chunk as it arrives (a 256 MiB installer never sits in memory), and the
// transport that carries it. The API client and the downloads build on it;
// tests plug in fakes, the product uses WinHTTP (net/winhttp.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/result.h"
#include "net/url.h"

namespace velmo::net {

struct Header {
  std::string name, value;
};
using Headers = std::vector<Header>;

struct Request {
  std::string method;  // "GET", "POST", "PATCH"
  URL url;
  Headers headers;
  std::optional<std::string> body;  // none: no body at all, not an empty one
  // Limit for the whole exchange: connecting, redirects and reading the
  // body. Required: a request without one fails at once.
  Duration timeout{};
};

// An answer's body, read in order. Destroying it closes the exchange.
class Body {
 public:
  virtual ~Body() = default;
  // Copies the next bytes into `buf`, returning how many; 0 means the body
  // has ended. Fails on a broken connection or when the time limit passes.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

struct Response {
  int status = 0;
  std::string reason;  // as the server sent it; may be empty (HTTP/2) or odd
  Headers headers;
  std::unique_ptr<Body> body;  // never null in a successful Send

  // "404 Not Found": the code with its standard phrase (see StatusLine).
  std::string StatusLine() const;
  // The first header of that name (case-insensitive), or empty.
  std::string_view HeaderValue(std::string_view name) const;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the request, follows redirects and returns once the answer's
  // status and headers have arrived; the body is read from the response.
  virtual Result<Response> Send(const Request& request) = 0;
};

// The transport failed to carry the exchange: no connection, name, TLS, time
// limit. `code` is the platform's error code (0 for the time limit).
struct TransportError : ErrorDetail {
  TransportError(int c, bool timeout) : code(c), timed_out(timeout) {}
  int code;
  bool timed_out;
};

// The request could not be built (a bad address, a method the platform
// refuses): sending it again cannot help.
struct RequestInvalid : ErrorDetail {};

// Redirects are followed by the transport itself, at most this many per
// request, so that credentials stay with the server they were meant for.
inline constexpr int kMaxRedirects = 10;

// Whether `status` is a redirect the transport follows (301, 302, 303, 307, 308).
bool IsRedirect(int status);
// The request that follows a redirect answer of `prev` to `location`:
// an absolute or server-relative address; https never leads to http; 303,
// and 301/302 after anything but GET, continue as a GET without a body; the
// "Authorization" header goes only to the same scheme, host and port, and a
// request that still has a body (307, 308) is not sent to another one.
Result<Request> FollowRedirect(const Request& prev, int status, std::string_view location);

// The standard reason phrase of a status code ("Service Unavailable"), or
// empty for a code without one.
std::string_view StatusText(int code);
// The code and its standard phrase. Servers may send another phrase or none
// at all; messages keep the standard one so they read the same everywhere.
// A code without a standard phrase keeps the server's, or stands alone.
std::string StatusLine(int code, std::string_view reason);

// Reads at most `limit` bytes; nothing beyond is read. A read error ends the
// reading and what arrived before it is returned.
std::string ReadAtMost(Body& body, size_t limit);

// Streams the body into `write` chunk by chunk and returns the byte count;
// the first read or write failure ends it and is returned.
using ChunkSink = std::function<Error(std::string_view chunk)>;
Result<uint64_t> Copy(Body& body, const ChunkSink& write);

// A body held in memory, for answers made up by tests and fakes.
std::unique_ptr<Body> StringBody(std::string data);

// The transport of this build: WinHTTP on Windows. The native build has no
// network transport; its requests fail with a TransportError.
std::shared_ptr<Transport> DefaultTransport();

}  // namespace velmo::net
