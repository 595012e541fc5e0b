/*
 * Supplies HTTP helpers: reason phrases for status codes, case-insensitive header lookup, bounded
 * and streaming reads from a Body, an in-memory Body, and the next request after a redirect. Reads
 * go through Body::Read in 64 KiB chunks, and a read of zero bytes is taken as the end.
 * FollowRedirect rebuilds the request from the previous one, switching to GET where the status
 * calls for it and removing credentials when the origin changes.
 */
#include "net/http.h"

#include <algorithm>
#include <cctype>

#include "core/format.h"

namespace velmo::net {
namespace {

constexpr size_t kCopyChunk = 64 * 1024;

// Compares the lengths first, then each byte through tolower on its unsigned value, so
// "Content-Type" and "content-type" match; the cast keeps bytes above 127 from reaching tolower as
// negative values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

class MemoryBody final : public Body {
 public:
  explicit MemoryBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override {
    // Once pos_ reaches the end, n is zero, which readers take as the end of the body; this Body
    // never returns an error.
    const size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string StatusLine(int code, std::string_view reason) {
  std::string_view phrase = StatusText(code);
  // The standard phrase wins over the server's: StatusLine(404, "Nope") gives "404 Not Found", and
  // StatusLine(599, "") gives "599".
  if (phrase.empty()) phrase = reason;
  if (phrase.empty()) return std::to_string(code);
  return Format("%d %s", code, phrase);
}

std::string Response::StatusLine() const { return net::StatusLine(status, reason); }

std::string_view Response::HeaderValue(std::string_view name) const {
  for (const Header& h : headers) {
    // The first header with a matching name wins; a missing header and an empty value both give an
    // empty view.
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

std::string ReadAtMost(Body& body, size_t limit) {
  std::string out;
  std::vector<char> buf(kCopyChunk);
  while (out.size() < limit) {
    // Each read asks only for what still fits, so the result never exceeds limit: with limit
    // 100000 the reads ask for 65536 bytes, then at most 34464.
    const size_t want = std::min(buf.size(), limit - out.size());
    Result<size_t> n = body.Read(std::span<char>(buf.data(), want));
    // A failed read ends the loop just as the end of the body does, so the caller gets what
    // arrived so far and no error.
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

Result<uint64_t> Copy(Body& body, const ChunkSink& write) {
  uint64_t total = 0;
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    Result<size_t> n = body.Read(buf);
    // Unlike ReadAtMost, a read or write error stops the copy and is returned; total counts only
    // the bytes the sink accepted.
    if (!n) return n.error();
    if (*n == 0) return total;
    if (Error err = write(std::string_view(buf.data(), *n))) return err;
    total += *n;
  }
}

std::unique_ptr<Body> StringBody(std::string data) {
  return std::make_unique<MemoryBody>(std::move(data));
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

namespace {

bool SameOrigin(const URL& a, const URL& b) {
  auto lower = [](std::string v) {
    for (char& c : v) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return v;
  };
  // Only the host's comparison ignores ASCII case; scheme and port are compared as stored.
  return a.scheme == b.scheme && lower(a.host) == lower(b.host) && a.port == b.port;
}

bool IsAuthorization(const Header& h) {
  static constexpr std::string_view kName = "authorization";
  if (h.name.size() != kName.size()) return false;
  for (size_t i = 0; i < kName.size(); ++i) {
    char c = h.name[i];
    if (static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c) != kName[i]) return false;
  }
  return true;
}

}  // namespace

Result<Request> FollowRedirect(const Request& prev, int status, std::string_view location) {
  if (location.empty()) {
    return Error::Typed("переадресация от " + prev.url.HostPort() + " без адреса", RequestInvalid());
  }
  URL next;
  const size_t scheme_end = location.find("://");
  if (scheme_end != std::string_view::npos && location.find('/') > scheme_end) {
    auto parsed = ParseURL(location);
    if (!parsed.ok()) return parsed.error();
    next = *parsed;
  } else if (location.starts_with("//")) {
    // A scheme-relative "//host/path" takes the current request's scheme.
    auto parsed = ParseURL(prev.url.scheme + ":" + std::string(location));
    if (!parsed.ok()) return parsed.error();
    next = *parsed;
  } else {
    // Relative to the current address: a path from the root, or beside the current path.
    std::string target(location);
    if (!target.starts_with("/")) {
      // Resolves against the current target with its query cut off: from "/api/v1/items?page=2",
      // "next" becomes "/api/v1/next".
      std::string base = prev.url.target.substr(0, prev.url.target.find('?'));
      target = base.substr(0, base.rfind('/') + 1) + target;
    }
    auto parsed = ParseURL(prev.url.scheme + "://" + prev.url.HostPort() + target);
    if (!parsed.ok()) return parsed.error();
    next = *parsed;
  }
  // Any redirect from a secure address to one that is not secure is refused.
  if (prev.url.Secure() && !next.Secure()) {
    return Error::Typed("переадресация с https на http к " + next.HostPort() + " не выполнена", RequestInvalid());
  }
  Request out = prev;
  out.url = next;
  // A 303 always turns into a GET with no body. A 301 or 302 does so only when the method is not
  // GET or HEAD. A 307 or 308 keeps both the method and the body.
  bool toGet = status == 303 || ((status == 301 || status == 302) && prev.method != "GET" && prev.method != "HEAD");
  if (toGet) {
    out.method = "GET";
    out.body.reset();
  }
  if (!SameOrigin(prev.url, next)) {
    // 307 and 308 send the body again; it may carry a secret (the sign-in's
    // verifier), which belongs to the server it was written for.
    if (out.body) {
      return Error::Typed("переадресация запроса с данными на другой сервер (" + next.HostPort() + ") не выполнена",
                          RequestInvalid());
    }
    // Authorization headers are matched without regard to case and dropped, so the credentials
    // reach only the origin they were set for.
    std::erase_if(out.headers, IsAuthorization);
  }
  return out;
}

}  // namespace velmo::net
