// The request log behind /_sim/requests and the redaction of secrets.
//
// Tests need to see exactly what a client sent, tokens and the verifier
// included, while nothing secret may reach the simulator's output. So the
// log keeps requests verbatim in memory and hands them out verbatim only on
// an explicit ?raw=1 of the loopback control interface; the default view and
// every printed line go through Redact*.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmo::sim {

inline constexpr char kRedacted[] = "<redacted>";

// True for names that carry secrets: "verifier", "token", "agent_token",
// passwords ("rustdesk_password"), "authorization", cookies. Case-insensitive.
bool IsSecretName(std::string_view name);
// A copy with the value of every secret member replaced, at any depth.
nlohmann::json Redact(const nlohmann::json& value);
// A raw query string with the values of secret parameters replaced.
std::string RedactQuery(std::string_view raw_query);
// A header value as it may be shown: "Bearer <redacted>" for credentials.
std::string RedactHeader(std::string_view name, std::string_view value);
// A body as it may be shown: redacted JSON, or only its size when it is not
// JSON (it could hold anything).
std::string RedactBody(std::string_view body);

struct LoggedRequest {
  uint64_t seq = 0;
  std::string method, path, query;  // path and query as sent (not decoded)
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::string body;
  bool body_truncated = false;
  int status = 0;
};

// Bounds so that a long demo session cannot grow the log without limit.
inline constexpr size_t kMaxLoggedRequests = 5000;
inline constexpr size_t kMaxLoggedBody = size_t{4} << 20;

class RequestLog {
 public:
  struct Filter {
    std::string method;  // empty: any
    std::string path;    // empty: any; else the path as sent
    uint64_t since = 0;  // only entries with a larger seq
  };

  void Add(LoggedRequest r);
  nlohmann::json View(const Filter& filter, bool raw) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::deque<LoggedRequest> entries_;
  uint64_t next_seq_ = 1;
};

}  // namespace velmo::sim
