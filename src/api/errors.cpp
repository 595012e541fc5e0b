#include "api/errors.h"

#include <initializer_list>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/text.h"

namespace velmo::api {
namespace {

using Json = nlohmann::json;

Json ParseOrDiscard(std::string_view body) {
  return Json::parse(body, nullptr, /*allow_exceptions=*/false);
}

// The body's "detail" object, when the body has exactly the shape
// {"detail": {<texts>}}: not JSON, another type at any level or a member
// that is not a text discards it. Absent or null parts count as empty.
bool DetailTexts(std::string_view body, std::initializer_list<std::pair<const char*, std::string*>> members) {
  const Json doc = ParseOrDiscard(body);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return false;
  if (doc.is_null()) return true;
  auto d = doc.find("detail");
  if (d == doc.end() || d->is_null()) return true;
  if (!d->is_object()) return false;
  for (const auto& [key, out] : members) {
    auto m = d->find(key);
    if (m != d->end() && !m->is_null() && !m->is_string()) return false;
  }
  for (const auto& [key, out] : members) {
    auto m = d->find(key);
    if (m != d->end() && m->is_string()) *out = m->get<std::string>();
  }
  return true;
}

// Whether `value` nests more than `limit` levels, found without recursion.
bool DeeperThan(const Json& value, size_t limit) {
  std::vector<std::pair<const Json*, size_t>> todo = {{&value, 1}};
  while (!todo.empty()) {
    const auto [v, depth] = todo.back();
    todo.pop_back();
    if (depth > limit) return true;
    if (v->is_structured()) {
      for (const Json& child : *v) todo.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

// The start of a body as text: valid UTF-8, whole characters only. A few
// bytes more than needed are looked at, so a character the limit falls
// into is seen whole and then left out.
std::string RawDetail(std::string_view body) {
  const std::string valid = text::ToValidUtf8(body.substr(0, kDetailBytes + 4));
  return std::string(text::CutUtf8(valid, kDetailBytes));
}

}  // namespace

std::string trimDetail(std::string_view body) {
  const Json doc = ParseOrDiscard(body);
  if (!doc.is_discarded() && doc.is_object()) {
    auto d = doc.find("detail");
    if (d != doc.end() && !d->is_null()) {
      if (d->is_string()) return d->get<std::string>();
      if (!DeeperThan(*d, kDetailDepth)) {
        try {
          return d->dump();
        } catch (const Json::exception&) {
          // Falls back to the raw body below.
        }
      }
    }
  }
  return RawDetail(body);
}

Error retiredFrom(std::string_view body) {
  RetiredError e("all", kRetiredMessage);
  std::string uninstall, message;
  if (DetailTexts(body, {{"uninstall", &uninstall}, {"message", &message}})) {
    if (!uninstall.empty()) e.Wipe = uninstall;
    if (!message.empty()) e.Message = message;
  }
  std::string text = e.Message;
  return Error::Typed(std::move(text), std::move(e));
}

Error conflictFrom(std::string_view body) {
  ConflictError e;
  e.Message = trimDetail(body);
  ConflictError got;
  if (DetailTexts(body, {{"code", &got.Code},
                         {"message", &got.Message},
                         {"device_id", &got.DeviceID},
                         {"number", &got.Number},
                         {"title", &got.Title},
                         {"kind", &got.Kind},
                         {"status", &got.Status}}) &&
      !got.Code.empty()) {
    if (got.Message.empty()) got.Message = e.Message;
    e = std::move(got);
  }
  std::string text = e.Message;
  return Error::Typed(std::move(text), std::move(e));
}

namespace {

// A run of ASCII digits as a number, when it is one and not absurdly long.
std::optional<int64_t> Digits(std::string_view s) {
  if (s.empty() || s.size() > 12) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the one form of HTTP
// date a server may send.
std::optional<std::chrono::system_clock::time_point> HttpDate(std::string_view s) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s[19] != ':' || s[22] != ':' || s[25] != ' ' || s.substr(26) != "GMT") {
    return std::nullopt;
  }
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i) {
    if (s.substr(8, 3) == kMonths[i]) month = i + 1;
  }
  const auto day = Digits(s.substr(5, 2)), year = Digits(s.substr(12, 4));
  const auto hour = Digits(s.substr(17, 2)), minute = Digits(s.substr(20, 2)), second = Digits(s.substr(23, 2));
  if (month == 0 || !day || !year || !hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)), std::chrono::month(month),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second);
}

}  // namespace

std::optional<Duration> retryAfter(std::string_view value, std::string_view dateHeader,
                                   std::chrono::system_clock::time_point now) {
  const std::string v = text::TrimSpace(value);
  if (auto seconds = Digits(v)) return std::chrono::seconds(*seconds);
  auto until = HttpDate(v);
  if (!until) return std::nullopt;
  // The server's own clock, when it says what time it is: ours may be off.
  const auto from = HttpDate(text::TrimSpace(dateHeader)).value_or(now);
  if (*until <= from) return Duration::zero();
  return std::chrono::duration_cast<Duration>(*until - from);
}

Error throttledFrom(std::string_view statusLine, std::string_view body, std::string_view retryAfterHeader,
                    std::string_view dateHeader, std::chrono::system_clock::time_point now) {
  ThrottledError e;
  e.RetryAfter = retryAfter(retryAfterHeader, dateHeader, now);
  return Error::Typed(Format("%s: %s", statusLine, trimDetail(body)), std::move(e));
}

}  // namespace velmo::api
