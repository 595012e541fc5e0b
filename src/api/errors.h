// The server's refusals as typed errors, found with Error::As<T>() anywhere
// in a returned error's chain, and the server's error detail as one line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/duration.h"
#include "core/error.h"

namespace velmo::api {

// Answer 410: the device has been taken out of service.
struct RetiredError : ErrorDetail {
  RetiredError() = default;
  RetiredError(std::string wipe, std::string message)
      : Wipe(std::move(wipe)), Message(std::move(message)) {}
  std::string Wipe = "all";  // what the server asks to be removed from the machine
  std::string Message;       // text for the engineer
};

// Answer 409: the registration conflicts with a card; the wizard acts on
// Code "hostname_dupe".
struct ConflictError : ErrorDetail {
  std::string Code;      // machine-readable reason
  std::string Message;   // text for the engineer; may be empty
  std::string DeviceID;  // the conflicting card
  std::string Number;
  std::string Title;
  std::string Kind;
  std::string Status;
};

// Answer 429: the server asks for fewer requests. RetryAfter is the pause
// its Retry-After header asked for, when it gave one that could be read.
struct ThrottledError : ErrorDetail {
  std::optional<Duration> RetryAfter;
};

inline constexpr char kRetiredMessage[] = "устройство снято с обслуживания";
// How much of a body that carries no JSON detail goes into an error text.
inline constexpr size_t kDetailBytes = 300;
// A "detail" nested deeper than this is not written out again: writing
// recurses once per level, and an answer under the 1 MiB cap can nest
// hundreds of thousands of levels.
inline constexpr size_t kDetailDepth = 64;

// Internal to the client, reachable for its tests.
//
// The server's "detail" as one line: a JSON text as it is (even empty),
// any other JSON value compact with object members in key order, otherwise
// (also for a detail nested deeper than kDetailDepth) at most the first 300
// bytes of the body, cut before a character that does not fit whole, with
// bytes that are not UTF-8 replaced by U+FFFD.
std::string trimDetail(std::string_view body);
// Always an error carrying a RetiredError; its text is the Message.
Error retiredFrom(std::string_view body);
// Always an error carrying a ConflictError; its text is the Message.
Error conflictFrom(std::string_view body);
// Always an error carrying a ThrottledError, with the status line and the
// detail as text.
Error throttledFrom(std::string_view statusLine, std::string_view body, std::string_view retryAfterHeader,
                    std::string_view dateHeader, std::chrono::system_clock::time_point now);

// The pause a Retry-After value asks for: whole seconds, or an HTTP date
// (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT") counted from the answer's
// Date header, or from `now` when that is missing or unreadable. A date
// already past is no pause; anything else unreadable is none at all.
std::optional<Duration> retryAfter(std::string_view value, std::string_view dateHeader,
                                   std::chrono::system_clock::time_point now);

}  // namespace velmo::api
