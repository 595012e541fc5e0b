/*
 * Redaction helpers and the in-memory request log. IsSecretName decides which JSON members, query
 * parameters and headers are secret, and Redact, RedactQuery, RedactHeader and RedactBody replace
 * their values with kRedacted. RequestLog keeps requests behind one mutex. View renders each entry
 * through Entry, either redacted or raw. Raw bodies that are not valid UTF-8 are given as base64,
 * since a JSON string must hold UTF-8 text.
 */
#include "sim_log.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace velmo::sim {
namespace {

using Json = nlohmann::json;

// Lowers byte by byte; the cast to unsigned char keeps bytes above 0x7f from reaching tolower as
// negative values.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte sets n, the count of continuation bytes, and the payload bits: lead 0xd0 gives
    // n 1 and payload 0x10.
    size_t n = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte must lie inside the string: a two-byte lead as the final byte
    // fails here.
    if (i + n >= s.size()) return false;  // sequence cut short
    for (size_t k = 1; k <= n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3f);
    }
    // The smallest code point each length may carry. This rejects overlong forms such as 0xc0 0x80
    // for zero; values above U+10FFFF and surrogates are rejected as well.
    static constexpr std::array<char32_t, 4> kMin = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// Standard padded base64, three bytes to four characters: "Ma" gives "TWE=".
std::string Base64(std::string_view s) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((s.size() + 2) / 3 * 4);
  for (size_t i = 0; i < s.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(s[i]) << 16;
    if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    if (i + 2 < s.size()) v |= static_cast<unsigned char>(s[i + 2]);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += i + 1 < s.size() ? table[(v >> 6) & 63] : '=';
    out += i + 2 < s.size() ? table[v & 63] : '=';
  }
  return out;
}

Json Entry(const LoggedRequest& r, bool raw) {
  Json headers = Json::object();
  for (const auto& [name, value] : r.headers) {
    const std::string shown = raw ? value : RedactHeader(name, value);
    // Repeated headers are folded as HTTP allows.
    auto it = headers.find(name);
    if (it == headers.end()) {
      headers[name] = shown;
    } else {
      *it = it->get<std::string>() + ", " + shown;
    }
  }
  // A body that is not JSON shows as null under "json".
  Json parsed = Json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) parsed = nullptr;
  Json e = {{"seq", r.seq},
            {"method", r.method},
            {"path", r.path},
            {"query", raw ? r.query : RedactQuery(r.query)},
            {"headers", std::move(headers)},
            {"status", r.status},
            {"body_truncated", r.body_truncated},
            {"json", raw ? parsed : Redact(parsed)}};
  // The redacted view shows the body as redacted JSON text, or only its size. The raw view shows
  // it verbatim when it is valid UTF-8, and otherwise under body_base64.
  if (!raw) {
    e["body"] = RedactBody(r.body);
  } else if (ValidUtf8(r.body)) {
    e["body"] = r.body;
  } else {
    e["body_base64"] = Base64(r.body);
  }
  return e;
}

}  // namespace

bool IsSecretName(std::string_view name) {
  const std::string n = Lower(name);
  static constexpr std::string_view kExact[] = {
      "verifier", "token", "agent_token", "password", "secret", "authorization",
      "proxy-authorization", "cookie", "set-cookie"};
  static constexpr std::string_view kSuffix[] = {"_token", "password", "_secret"};
  // Matching uses the lowered name: "X_Agent_Token" ends with "_token" and is secret, while
  // "tokens" is not.
  return std::any_of(std::begin(kExact), std::end(kExact), [&](auto e) { return n == e; }) ||
         std::any_of(std::begin(kSuffix), std::end(kSuffix), [&](auto s) { return n.ends_with(s); });
}

Json Redact(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    // A secret key hides its whole value, even when that value is an object or an array.
    for (const auto& [k, v] : value.items()) out[k] = IsSecretName(k) ? Json(kRedacted) : Redact(v);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& v : value) out.push_back(Redact(v));
    return out;
  }
  return value;
}

std::string RedactQuery(std::string_view raw_query) {
  std::string out;
  size_t start = 0;
  // The loop runs while start <= size, so an empty query yields one empty pair and a trailing "&"
  // keeps its empty pair. For example, "a=1&token=x" gives "a=1&token=<redacted>".
  while (start <= raw_query.size()) {
    size_t end = raw_query.find('&', start);
    if (end == std::string_view::npos) end = raw_query.size();
    const std::string_view pair = raw_query.substr(start, end - start);
    const size_t eq = pair.find('=');
    if (start > 0) out += '&';
    if (eq != std::string_view::npos && IsSecretName(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq + 1)).append(kRedacted);
    } else {
      out.append(pair);
    }
    start = end + 1;
  }
  return out;
}

std::string RedactHeader(std::string_view name, std::string_view value) {
  if (!IsSecretName(name)) return std::string(value);
  // The scheme says which kind of credential came, and is no secret.
  const size_t space = value.find(' ');
  // Only authorization headers keep their scheme: "Bearer abc" gives "Bearer <redacted>", while a
  // secret cookie value is replaced whole.
  if (space != std::string_view::npos && Lower(name).ends_with("authorization")) {
    return std::string(value.substr(0, space + 1)) + kRedacted;
  }
  return kRedacted;
}

std::string RedactBody(std::string_view body) {
  if (body.empty()) return "";
  Json parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return "<" + std::to_string(body.size()) + " bytes, not JSON>";
  // error_handler_t::replace keeps dump from throwing on invalid UTF-8.
  return Redact(parsed).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void RequestLog::Add(LoggedRequest r) {
  std::lock_guard lock(mu_);
  // seq is stamped under the lock, so it rises by one on each Add and no two entries share one.
  r.seq = next_seq_++;
  // Once more than kMaxLoggedRequests entries are held, the oldest are dropped first.
  entries_.push_back(std::move(r));
  while (entries_.size() > kMaxLoggedRequests) entries_.pop_front();
}

Json RequestLog::View(const Filter& filter, bool raw) const {
  std::lock_guard lock(mu_);
  Json list = Json::array();
  for (const LoggedRequest& r : entries_) {
    // since is exclusive: since 0 shows everything, and a caller can pass the last seq it saw to
    // get only newer entries.
    if (r.seq <= filter.since) continue;
    if (!filter.method.empty() && r.method != filter.method) continue;
    if (!filter.path.empty() && r.path != filter.path) continue;
    list.push_back(Entry(r, raw));
  }
  return list;
}

void RequestLog::Clear() {
  std::lock_guard lock(mu_);
  // next_seq_ is not reset, so seq keeps rising across a Clear and a saved since value still
  // selects only newer entries.
  entries_.clear();
}

}  // namespace velmo::sim
