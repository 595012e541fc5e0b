// The client of the Velmo server API: one request routine (Do) with JSON
// bodies, bearer token, retries with back-off and typed refusals, and the
// operations built on it. A Client holds no mutable state; each background
// task makes its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "api/json_fields.h"
#include "api/records.h"
#include "core/duration.h"
#include "core/result.h"
#include "net/http.h"

namespace velmo::api {

// Limit for one request: connecting, redirects and reading the answer.
inline constexpr std::chrono::seconds kRequestTimeout{60};
// Attempts of one call; transport failures and 5xx answers are tried again.
inline constexpr int kAttempts = 3;
// Before attempt k (k >= 1): 2^k seconds plus 0 to 499 ms of jitter.
inline constexpr std::chrono::seconds kBackoffUnit{1};
inline constexpr std::chrono::milliseconds kJitterSpan{500};
// Answers are read up to this size; the rest is never read.
inline constexpr size_t kMaxAnswerBytes = size_t{1} << 20;

inline constexpr char kContentType[] = "application/json";

// The replaceable parts of a client; production leaves them empty.
struct Options {
  std::shared_ptr<net::Transport> transport;  // empty: net::DefaultTransport()
  std::function<void(Duration)> sleep;        // empty: sleeps the calling thread
  // A uniformly random whole number in [0, n); empty: a seeded engine.
  std::function<int64_t(int64_t n)> random;
  Duration timeout = kRequestTimeout;
};

class Client {
 public:
  // The base URL is used as given (no trimming, no checks): request paths
  // start with "/" and are appended to it. An empty token sends no
  // "Authorization" header.
  Client(std::string base_url, std::string token, Options options = {});

  const std::string& BaseURL() const { return base_url_; }
  const std::string& Token() const { return token_; }

  // Decodes an answer body into the caller's record; see Into. The record
  // is filled only when the whole answer fits it: invalid JSON or a member
  // of the wrong type fails the call and leaves the record as it was.
  using Decoder = std::function<Error(std::string_view body)>;
  template <class T>
  static Decoder Into(T& out) {
    return [&out](std::string_view body) { return json::DecodeAnswer(body, out); };
  }

  // One call to the server: `body` (or none) is sent as JSON, and on success
  // a non-empty answer is decoded through `out` (or read and dropped). Up to
  // kAttempts attempts; 410 gives a RetiredError, 409 a ConflictError, other
  // 4xx "<status line>: <detail>" (with a RefusedError), a 3xx the transport did not follow
  // "<status line>: переадресация не выполнена", and when every attempt failed
  // "не удалось после 3 попыток: <last failure>".
  Error Do(std::string_view method, std::string_view path, const nlohmann::json* body,
           const Decoder& out) const;

  // GET /api/v1/setup/clients (session token).
  Result<std::vector<ClientRef>> SetupClients() const;
  // GET /api/v1/setup/clients/{id}/devices?kind= (session token); an empty
  // kind asks for every kind.
  Result<std::vector<SetupDevice>> SetupDevices(std::string_view client_id,
                                                std::string_view kind) const;
  // POST /api/v1/setup/register (session token). An answer without a
  // "device_id" or an "agent_token" is an error naming the member.
  Result<RegisterResponse> Register(const RegisterRequest& request) const;
  // POST /api/v1/setup/devices/{id}/deployed (session token); the answer is
  // not used.
  Error Deployed(std::string_view device_id, std::string_view rustdesk_id,
                 std::string_view vnc_host, const std::vector<std::string>& failed,
                 const std::vector<std::string>& log) const;
  // PATCH /api/v1/setup/devices/{id} (session token); empty arguments are
  // left out, so only the values being changed are sent.
  Result<api::DeviceState> Fix(std::string_view device_id, std::string_view number,
                               std::string_view title, std::string_view kind,
                               std::string_view tariff, std::string_view client_id) const;
  // GET /api/v1/setup/devices/{id}/state (session token).
  Result<api::DeviceState> DeviceState(std::string_view device_id) const;
  // POST /api/v1/setup/rollout-keys (session token): a roll-out key for the
  // client. The answer's "key" is handed out only this once; an answer
  // without "key" or "id" is an error naming the member.
  Result<RolloutKey> CreateRolloutKey(std::string_view client_id, int expires_in_hours, int max_uses) const;
  // DELETE /api/v1/setup/rollout-keys/{id} (session token): the key stops working.
  Error RevokeRolloutKey(std::string_view id) const;
  // POST /api/v1/auth/desktop/poll (no token): the answer's token and ready
  // flag as they are.
  Result<PollAnswer> DesktopPoll(std::string_view verifier) const;
  // POST /api/v1/inventory (agent token) with {"data": inventory}; the
  // answer's "changed".
  Result<bool> Inventory(const nlohmann::json& inventory) const;
  // POST /api/v1/agent/heartbeat (agent token) with {"version": version}:
  // the server counts the device as online; the answer is not used.
  Error Heartbeat(std::string_view version) const;
  // POST /api/v1/agent/uninstalled (agent token) with {"reason": reason}:
  // Velmo is being taken off this computer, the card is retired; the answer
  // is not used.
  Error Uninstalled(std::string_view reason) const;

 private:
  std::string base_url_;
  std::string token_;
  Options opt_;
};

// The client the program uses: the platform's transport, a 60-second limit
// per request, real waits between attempts.
Client New(std::string base_url, std::string token);

// Shortens the per-request limit of every client New makes from now on, so
// end-to-end tests can show a stalled server without waiting minutes. A
// limit that is not positive or not shorter than kRequestTimeout is ignored:
// a stray setting can never stretch a wait.
void ShortenRequestLimit(Duration limit);

}  // namespace velmo::api
