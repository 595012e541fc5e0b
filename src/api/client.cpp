/*
 * Talks to the setup and agent server over HTTP. Each public call builds a path and an optional
 * JSON body, then hands them with a decoder to Do. Do sends the request, retries transport
 * failures and 5xx answers after growing, jittered pauses, and turns the status into a typed error
 * or a decoded result. A process-wide millisecond limit, which ShortenRequestLimit can lower, is
 * read by New when a client is built, so it applies only to clients made afterwards. The
 * transport, pause and random source come from Options and fall back to the real ones.
 */
#include "api/client.h"

#include <atomic>
#include <random>
#include <thread>

#include "core/format.h"

namespace velmo::api {
namespace {

using Json = nlohmann::json;

void SleepFor(Duration d) { std::this_thread::sleep_for(d); }

// Returns a uniform value in [0, n-1], so n must be at least 1; each thread seeds its own engine
// once from random_device, so concurrent callers share no generator state.
int64_t RandomBelow(int64_t n) {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(0, n - 1)(engine);
}

// The pause doubles with each attempt: with a unit U, attempt 1 waits 2U plus the jitter and
// attempt 2 waits 4U plus the jitter; Do never passes attempt 0 here, as it sleeps only before
// retries.
Duration Backoff(int attempt, int64_t jitter_ms) {
  return std::chrono::duration_cast<Duration>(kBackoffUnit * (int64_t{1} << attempt) +
                                              std::chrono::milliseconds(jitter_ms));
}

// Escaping keeps an identifier that holds a slash or question mark inside this single path
// segment.
std::string DevicePath(std::string_view device_id) {
  return "/api/v1/setup/devices/" + net::EscapePathSegment(device_id);
}

}  // namespace

Client::Client(std::string base_url, std::string token, Options options)
    : base_url_(std::move(base_url)), token_(std::move(token)), opt_(std::move(options)) {
  // Absent hooks fall back to the real transport, sleep and random source, so Do can call each
  // without checking.
  if (!opt_.transport) opt_.transport = net::DefaultTransport();
  if (!opt_.sleep) opt_.sleep = SleepFor;
  if (!opt_.random) opt_.random = RandomBelow;
}

namespace {
// Starts at kRequestTimeout; atomic so a store in ShortenRequestLimit and a load in New on
// different threads do not race.
std::atomic<int64_t> g_request_limit_ms{std::chrono::milliseconds(kRequestTimeout).count()};
}  // namespace

void ShortenRequestLimit(Duration limit) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  // Only values strictly between zero and kRequestTimeout are stored. The test is against
  // kRequestTimeout, not the stored value, so a later call can raise the limit again as long as it
  // stays below kRequestTimeout. Durations under one millisecond truncate to 0 and are ignored.
  if (ms > 0 && ms < std::chrono::milliseconds(kRequestTimeout).count()) g_request_limit_ms.store(ms);
}

Client New(std::string base_url, std::string token) {
  Options options;
  // Read once here: a client keeps the limit it was built with, and later shortenings do not reach
  // it.
  options.timeout = std::chrono::milliseconds(g_request_limit_ms.load());
  return Client(std::move(base_url), std::move(token), std::move(options));
}

Error Client::Do(std::string_view method, std::string_view path, const Json* body,
                 const Decoder& out) const {
  Error last;
  // Encoding and URL parsing happen inside the loop, so each attempt builds a fresh request; their
  // failures end the call at once, since retrying could not change them.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) opt_.sleep(Backoff(attempt, opt_.random(kJitterSpan.count())));

    net::Request req;
    if (body != nullptr) {
      Result<std::string> encoded = json::Encode(*body);
      if (!encoded) return encoded.error();
      req.body = std::move(*encoded);
    }
    Result<net::URL> url = net::ParseURL(base_url_ + std::string(path));
    if (!url) return url.error();
    req.method = std::string(method);
    req.url = std::move(*url);
    req.timeout = opt_.timeout;
    req.headers.push_back({"Content-Type", kContentType});
    if (!token_.empty()) req.headers.push_back({"Authorization", "Bearer " + token_});

    Result<net::Response> res = opt_.transport->Send(req);
    if (!res) {
      // A request the transport rejects as invalid would fail the same way again, so it is
      // returned unretried; other transport failures are kept in last and retried.
      if (res.error().Is<net::RequestInvalid>()) return res.error();
      last = res.error();
      continue;
    }
    // A broken read keeps what arrived; the body is closed right after.
    const std::string data = net::ReadAtMost(*res->body, kMaxAnswerBytes);
    res->body.reset();

    const int status = res->status;
    // 410, 409 and 429 each get their own typed error from the answer body; they are checked
    // before the general 4xx branch, which would otherwise take them.
    if (status == 410) return retiredFrom(data);
    if (status == 409) return conflictFrom(data);
    if (status == 429) {
      return throttledFrom(res->StatusLine(), data, res->HeaderValue("Retry-After"), res->HeaderValue("Date"),
                           std::chrono::system_clock::now());
    }
    if (status >= 400 && status <= 499) {
      const std::string detail = trimDetail(data);
      return Error::Typed(Format("%s: %s", res->StatusLine(), detail), RefusedError(status, detail));
    }
    // The transport follows every redirect it can; one that reaches here
    // (no Location, or a kind it does not follow) has no answer in it.
    if (status >= 300 && status <= 399) return Errorf("%s: переадресация не выполнена", res->StatusLine());
    if (status < 400) {
      // Any status below 300 counts as success here. The decoder runs only when there is a body,
      // so an empty answer leaves the caller's object at its defaults, which Register and
      // CreateRolloutKey then report as missing fields.
      if (out && !data.empty()) return out(data);
      return {};
    }
    // Only statuses of 500 and above reach this line; they are retried, and after kAttempts the
    // last error is wrapped with the attempt count.
    last = Errorf("%s: %s", res->StatusLine(), trimDetail(data));
  }
  return Errorf("не удалось после %d попыток: %w", kAttempts, last);
}

Result<std::vector<ClientRef>> Client::SetupClients() const {
  std::vector<ClientRef> list;
  // The lambda writes into list by reference, and Do calls it at most once, only on a successful
  // answer with a body.
  auto into = [&list](std::string_view body) { return DecodeListAnswer(body, list); };
  if (Error e = Do("GET", "/api/v1/setup/clients", nullptr, into)) return e;
  return list;
}

Result<std::vector<SetupDevice>> Client::SetupDevices(std::string_view client_id,
                                                      std::string_view kind) const {
  std::vector<SetupDevice> list;
  const std::string path = "/api/v1/setup/clients/" + net::EscapePathSegment(client_id) +
                           "/devices?kind=" + net::EscapeQueryComponent(kind);
  auto into = [&list](std::string_view body) { return DecodeListAnswer(body, list); };
  if (Error e = Do("GET", path, nullptr, into)) return e;
  return list;
}

Result<RegisterResponse> Client::Register(const RegisterRequest& request) const {
  const Json body = ToJSON(request);
  RegisterResponse answer;
  if (Error e = Do("POST", "/api/v1/setup/register", &body, Into(answer))) return e;
  // Without them the machine would be enrolled with no card and no token.
  if (answer.DeviceID.empty()) return json::Missing("device_id");
  if (answer.AgentToken.empty()) return json::Missing("agent_token");
  return answer;
}

Error Client::Deployed(std::string_view device_id, std::string_view rustdesk_id,
                       std::string_view vnc_host, const std::vector<std::string>& failed,
                       const std::vector<std::string>& log) const {
  DeployedRequest r;
  r.RustDeskID = std::string(rustdesk_id);
  r.VNCHost = std::string(vnc_host);
  r.Failed = failed;
  r.Log = log;
  const Json body = ToJSON(r);
  return Do("POST", DevicePath(device_id) + "/deployed", &body, nullptr);
}

Result<api::DeviceState> Client::Fix(std::string_view device_id, std::string_view number,
                                     std::string_view title, std::string_view kind,
                                     std::string_view tariff, std::string_view client_id) const {
  FixRequest r;
  r.Number = std::string(number);
  r.Title = std::string(title);
  r.Kind = std::string(kind);
  r.Tariff = std::string(tariff);
  r.ClientID = std::string(client_id);
  const Json body = ToJSON(r);
  api::DeviceState answer;
  if (Error e = Do("PATCH", DevicePath(device_id), &body, Into(answer))) return e;
  return answer;
}

Result<api::DeviceState> Client::DeviceState(std::string_view device_id) const {
  api::DeviceState answer;
  if (Error e = Do("GET", DevicePath(device_id) + "/state", nullptr, Into(answer))) return e;
  return answer;
}

Result<PollAnswer> Client::DesktopPoll(std::string_view verifier) const {
  const Json body = {{"verifier", std::string(verifier)}};
  PollAnswer answer;
  if (Error e = Do("POST", "/api/v1/auth/desktop/poll", &body, Into(answer))) return e;
  return answer;
}

Result<bool> Client::Inventory(const Json& inventory) const {
  InventoryRequest r;
  r.Data = inventory;
  const Json body = ToJSON(r);
  InventoryAnswer answer;
  if (Error e = Do("POST", "/api/v1/inventory", &body, Into(answer))) return e;
  // With an empty success body the decoder is skipped, so Changed keeps InventoryAnswer's default
  // value.
  return answer.Changed;
}

Result<RolloutKey> Client::CreateRolloutKey(std::string_view client_id, int expires_in_hours,
                                            int max_uses) const {
  RolloutKeyRequest r;
  r.ClientID = std::string(client_id);
  r.ExpiresInHours = expires_in_hours;
  r.MaxUses = max_uses;
  const Json body = ToJSON(r);
  RolloutKey answer;
  if (Error e = Do("POST", "/api/v1/setup/rollout-keys", &body, Into(answer))) return e;
  // A key file without its key or its identifier could neither enrol nor be revoked.
  if (answer.Key.empty()) return json::Missing("key");
  if (answer.ID.empty()) return json::Missing("id");
  return answer;
}

Error Client::RevokeRolloutKey(std::string_view id) const {
  return Do("DELETE", "/api/v1/setup/rollout-keys/" + net::EscapePathSegment(id), nullptr, nullptr);
}

Error Client::Heartbeat(std::string_view version) const {
  const Json body = {{"version", std::string(version)}};
  return Do("POST", "/api/v1/agent/heartbeat", &body, nullptr);
}

Error Client::Uninstalled(std::string_view reason) const {
  const Json body = {{"reason", std::string(reason)}};
  return Do("POST", "/api/v1/agent/uninstalled", &body, nullptr);
}

}  // namespace velmo::api
