/*
 * Serves the simulator over HTTP or HTTPS with cpp-httplib. Start builds the listener, routes
 * every GET, POST, PUT, PATCH and DELETE to Impl::Handle, and runs the accept loop on its own
 * thread until Stop. Handle sends "/_sim" paths from loopback peers to Control, which edits the
 * canned rules, the request log and State. Other requests first consult the canned rules, which
 * may delay, replace or cut the answer, and otherwise go through Route to State's API methods or
 * to ServeFile. Each non-control request is then added to the RequestLog and written as one line
 * through Out, which serialises output from the worker threads.
 */
#include "sim_server.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/format.h"
#include "sim_log.h"

namespace velmo::sim {
namespace {

using Clock = std::chrono::steady_clock;

// Enough workers that a few deliberately slow answers do not hold up the
// rest of a test.
constexpr size_t kWorkerThreads = 32;
// These are the socket read and write timeouts handed to httplib in Start. kKeepAliveTimeout is
// how long an idle keep-alive connection waits for its next request.
constexpr std::chrono::seconds kReadTimeout{30};
constexpr std::chrono::seconds kWriteTimeout{30};
constexpr std::chrono::seconds kKeepAliveTimeout{5};
// This is 8 << 20 = 8,388,608 bytes. httplib refuses larger request bodies before Handle sees
// them, so this also bounds the body text of a canned rule posted to /_sim/canned.
constexpr size_t kMaxRequestBody = size_t{8} << 20;
// Sets the size of the stack buffer in each ServeFile content provider, so one provider call
// writes at most 64 KiB whatever length httplib asks for.
constexpr size_t kChunk = 64 * 1024;
// A canned body may be made large by "repeat", up to this size in all.
constexpr int64_t kMaxCannedRepeat = int64_t{1} << 24;
// ParseCanned compares body size times repeat against this 64 MiB limit, so the string Handle
// assembles for a canned answer never exceeds it.
constexpr uint64_t kMaxCannedBody = uint64_t{64} << 20;
// Start polls is_running every kStartPoll until the accept loop runs and gives up after
// kStartTimeout, which is about 10,000 polls.
constexpr std::chrono::seconds kStartTimeout{10};
constexpr std::chrono::milliseconds kStartPoll{1};

// A canned answer rule set through POST /_sim/canned. TakeCanned matches it on method and path,
// counts remaining down on each use and removes it at zero. Handle then waits out delay and, if
// status is nonzero, answers with status, headers and the body repeated repeat times.
struct Canned {
  uint64_t id = 0;
  std::string method, path;
  int status = 0;  // 0: after the delay, handle the request normally
  std::optional<std::string> body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  int64_t remaining = 1;
  int64_t repeat = 1;     // the body is sent this many times over, as one body
  int64_t cut_after = -1;  // >= 0: the full length is announced, this many bytes sent, the connection dropped
};

// The listing form of a rule for GET /_sim/canned. The body itself is left out and has_body only
// says whether one is set. count reports the uses still left, not the number first asked for.
Json CannedView(const Canned& c) {
  Json headers = Json::object();
  for (const auto& [k, v] : c.headers) headers[k] = v;
  return Json{{"id", c.id},         {"method", c.method},         {"path", c.path},
              {"status", c.status}, {"delay_ms", c.delay.count()}, {"count", c.remaining},
              {"headers", headers}, {"has_body", c.body.has_value()}, {"repeat", c.repeat},
              {"cut_after", c.cut_after}};
}

// Returns the value of one hex digit of either case, or -1 for any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes one path segment; false on a broken escape. "+" stays a
// plus: only query components use it for a blank.
bool DecodeSegment(std::string_view in, std::string& out) {
  // Example: "a%2Fb" becomes "a/b" and "%41" becomes "A", while "%G1" fails.
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // For "%4" (size 2) at i = 0, 0 + 2 >= 2 holds, so the escape is rejected before reading past
    // the end; "%41" (size 3) passes.
    if (i + 2 >= in.size()) return false;  // escape cut short
    const int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Splits the raw path into decoded segments, so that a client id holding an
// encoded "/" stays one segment.
bool SplitPath(std::string_view raw, std::vector<std::string>& segments) {
  // Example: "/api/v1/x%2Fy" gives ["api", "v1", "x/y"]. "/" gives one empty segment and "/a//b"
  // gives ["a", "", "b"], so empty segments are kept. A path not starting with "/" fails.
  segments.clear();
  if (!raw.starts_with("/")) return false;
  size_t start = 1;
  for (;;) {
    const size_t end = std::min(raw.find('/', start), raw.size());
    std::string seg;
    if (!DecodeSegment(raw.substr(start, end - start), seg)) return false;
    segments.push_back(std::move(seg));
    if (end == raw.size()) return true;
    start = end + 1;
  }
}

// "*" matches any non-empty segment, and every other entry must match exactly. The segment count
// must equal the pattern's, so "/api/v1/setup/clients/" (five segments, the last empty) matches
// neither the clients pattern nor the devices pattern.
bool Matches(const std::vector<std::string>& s, std::initializer_list<std::string_view> pattern) {
  if (s.size() != pattern.size()) return false;
  size_t i = 0;
  for (std::string_view p : pattern) {
    if (p == "*" ? s[i].empty() : s[i] != p) return false;
    ++i;
  }
  return true;
}

// Each of the first seven characters is lowered and compared with "bearer ", so "BEARER x" and
// "bearer x" both give "x". A missing header, a shorter one or another scheme gives an empty text,
// which State treats as neither a session nor an agent.
std::string Bearer(const httplib::Request& req) {
  const std::string v = req.get_header_value("Authorization");
  if (v.size() < 7 || !std::equal(v.begin(), v.begin() + 7, "bearer ", [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
      })) {
    return "";
  }
  return v.substr(7);
}

// Turns a State Reply into the HTTP answer. 401 also gets a Bearer challenge header, and 204 gets
// no body. Every other status gets a compact JSON body, in which invalid UTF-8 is replaced instead
// of making dump throw.
void Send(httplib::Response& res, const Reply& r) {
  res.status = r.status;
  if (r.status == 401) res.set_header("WWW-Authenticate", "Bearer");
  if (r.status != 204) {
    res.set_content(r.body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
  }
}

// Builds the small HTML page Route returns for the browser sign-in link. The title is used both as
// the page title and as its heading.
std::string Page(const std::string& title, const std::string& text) {
  return "<!doctype html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\"><title>Velmo — " +
         title + "</title></head>\n<body style=\"font-family:sans-serif;margin:3em\"><h1>" +
         title + "</h1><p>" + text + "</p></body></html>\n";
}

// Compares the textual peer address httplib reports. Only these three spellings of the loopback
// address pass, so any other 127.x address is refused.
bool IsLoopback(const std::string& addr) {
  return addr == "127.0.0.1" || addr == "::1" || addr == "::ffff:127.0.0.1";
}

// Parses a JSON body; an empty body is null, which the state rejects where
// a record is required.
std::optional<Json> BodyJson(const httplib::Request& req) {
  if (req.body.empty()) return Json(nullptr);
  // Parsing without exceptions turns malformed text into a discarded value, which callers answer
  // with 400.
  Json j = Json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace

struct Server::Impl {
  // The State's event callback goes through Out, so state changes and request lines share one
  // output and one lock. opt is declared before state, so it is initialised first.
  Impl(Scenario scenario, ServerOptions options)
      : opt(std::move(options)),
        state(std::move(scenario), [this](const std::string& line) { Out(line); }) {}

  // Serialises calls to the user's out callback from the worker threads. Lines are dropped when no
  // callback is set.
  void Out(const std::string& line) {
    if (!opt.out) return;
    std::lock_guard lock(out_mu);
    opt.out(line);
  }

  void Handle(const httplib::Request& req, httplib::Response& res);
  void Route(const httplib::Request& req, const std::vector<std::string>& s, httplib::Response& res);
  void Control(const httplib::Request& req, const std::vector<std::string>& s, httplib::Response& res);
  void ServeFile(const FileDef& f, httplib::Response& res);
  std::optional<Canned> TakeCanned(const std::string& method, const std::string& raw_path,
                                   const std::string& path);
  Result<Canned> ParseCanned(const Json& j);
  // Waits out a canned delay unless the server stops first.
  void Sleep(std::chrono::milliseconds delay) {
    std::unique_lock lock(stop_mu);
    // With the predicate, a wait that starts after Stop returns at once and spurious wake-ups are
    // ignored. Stop sets stopping under stop_mu before notifying, so no wake-up is lost.
    stop_cv.wait_for(lock, delay, [this] { return stopping; });
  }

  ServerOptions opt;
  State state;
  RequestLog log;
  // An SSLServer when opt.tls is set, otherwise a plain httplib::Server. It is set once by Start.
  std::unique_ptr<httplib::Server> http;
  // Runs listen_after_bind and is joined by Stop.
  std::thread thread;
  // The bound port, valid once Start has succeeded.
  int port = 0;

  std::mutex out_mu;
  std::mutex canned_mu;
  // Rules kept in the order they were added. TakeCanned uses the first that matches, so an earlier
  // rule shadows a later one on the same method and path until it is used up.
  std::deque<Canned> canned;
  // Rule ids start at 1 and are never reused, even after a reset clears the rules.
  uint64_t next_canned = 1;
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  // Guarded by stop_mu; once it is true, every current and later Sleep returns at once.
  bool stopping = false;
};

void Server::Impl::Handle(const httplib::Request& req, httplib::Response& res) {
  const auto started = Clock::now();
  // The target is split by hand so that the control check, the canned match and the log all see
  // the path as sent, still percent-encoded.
  const size_t q = req.target.find('?');
  const std::string raw_path = req.target.substr(0, q);
  const std::string raw_query = q == std::string::npos ? "" : req.target.substr(q + 1);
  std::vector<std::string> segments;
  const bool path_ok = SplitPath(raw_path, segments);

  // "/_sim" and everything under "/_sim/" bypass canned rules, routing and the request log; only
  // their output line is written.
  if (raw_path == "/_sim" || raw_path.starts_with("/_sim/")) {
    // A non-loopback peer gets 403 even for a malformed path. Only after that check does a bad
    // escape give 400.
    if (!IsLoopback(req.remote_addr)) {
      Send(res, Reply{403, Json{{"detail", "control is loopback only"}}});
    } else if (!path_ok) {
      Send(res, Reply{400, Json{{"detail", "bad path"}}});
    } else {
      Control(req, segments, res);
    }
    Out(Format("control %s %s %d", req.method, raw_path, res.status));
    return;
  }

  // The rule is matched against both the raw path and httplib's decoded path, so it catches the
  // request whether it was written with or without escapes. The rule is taken, spending one use,
  // even when its status is 0.
  std::optional<Canned> rule = TakeCanned(req.method, raw_path, req.path);
  // A status-0 rule only delays. The request then continues below to the normal path check and
  // Route.
  if (rule && rule->delay.count() > 0) Sleep(rule->delay);
  if (rule && rule->status != 0) {
    res.status = rule->status;
    for (const auto& [k, v] : rule->headers) res.set_header(k, v);
    // A 204 or 304 rule never sends its body, but its headers are still sent.
    if (rule->body && rule->status != 204 && rule->status != 304) {
      std::string body;
      // The size is known in advance: body length times repeat, capped at kMaxCannedBody by
      // ParseCanned. The loop below therefore appends without reallocating.
      body.reserve(rule->body->size() * static_cast<size_t>(rule->repeat));
      for (int64_t i = 0; i < rule->repeat; ++i) body += *rule->body;
      if (rule->cut_after < 0) {
        res.set_content(body, rule->content_type);
      } else {
        // Content-Length says the whole body; the connection ends early.
        const size_t sent = std::min(body.size(), static_cast<size_t>(rule->cut_after));
        // Shared ownership keeps the body alive for the provider, which httplib calls after Handle
        // has returned.
        auto shared = std::make_shared<std::string>(std::move(body));
        res.set_content_provider(shared->size(), rule->content_type,
                                 [shared, sent](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset >= sent) return false;
                                   sink.write(shared->data() + offset, sent - offset);
                                   return true;
                                 });
      }
    }
  } else if (!path_ok) {
    // This is reached only when no answering rule matched, so a canned rule can answer even a path
    // that SplitPath rejects.
    Send(res, Reply{400, Json{{"detail", "неверный путь"}}});
  } else {
    Route(req, segments, res);
  }

  LoggedRequest entry;
  entry.method = req.method;
  entry.path = raw_path;
  entry.query = raw_query;
  // Header names are lower-cased before logging, so "Content-Type" and "content-type" are recorded
  // alike. Values are passed on unchanged.
  for (const auto& [name, value] : req.headers) {
    // httplib adds the socket's addresses as pseudo headers; they were not sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    entry.headers.emplace_back(std::move(lower), value);
  }
  // Only the first kMaxLoggedBody bytes are kept, and body_truncated tells a test that more
  // arrived.
  entry.body_truncated = req.body.size() > kMaxLoggedBody;
  entry.body = req.body.substr(0, kMaxLoggedBody);
  // Pages and files leave the status to httplib, which makes it 206 for a
  // range request; record what it will send.
  if (res.status == -1) res.status = req.ranges.empty() ? 200 : 206;
  entry.status = res.status;
  log.Add(std::move(entry));

  // The duration covers any canned delay and the handler itself. It does not cover a streamed
  // body, which httplib sends after Handle returns.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  // The query goes through RedactQuery before reaching the output; the log entry above received
  // the raw query.
  Out(Format("%s %s%s %d%s %dms", req.method, raw_path,
             raw_query.empty() ? std::string() : "?" + RedactQuery(raw_query), res.status,
             rule && rule->status != 0 ? " (canned)" : "", ms.count()));
}

void Server::Impl::Route(const httplib::Request& req, const std::vector<std::string>& s,
                         httplib::Response& res) {
  // HEAD counts as GET because httplib passes it to the Get handler.
  const bool get = req.method == "GET" || req.method == "HEAD";
  const bool post = req.method == "POST";
  const bool patch = req.method == "PATCH";
  // Each route checks the method first (405 with Allow), then credentials (401), then the JSON
  // body (400). A request failing several checks gets the status of the earliest one.
  const auto wrong_method = [&](const char* allow) {
    res.set_header("Allow", allow);
    Send(res, Reply{405, Json{{"detail", "Method Not Allowed"}}});
  };
  // An empty body yields null, which the State methods answer with 422 where an object is
  // required. Only unparsable text stops here with 400.
  const auto body = [&]() -> std::optional<Json> {
    auto j = BodyJson(req);
    if (!j) Send(res, Reply{400, Json{{"detail", "тело запроса — не JSON"}}});
    return j;
  };
  // Both credential lambdas send the 401 themselves, so callers only need to return when they
  // fail.
  const auto session = [&] {
    if (state.IsSession(Bearer(req))) return true;
    Send(res, Reply{401, Json{{"detail", "нужен вход через Битрикс24"}}});
    return false;
  };
  // The agent token maps to the card id it was issued for. The route acts on that card, never on
  // an id taken from the path.
  const auto agent = [&]() -> std::optional<std::string> {
    auto device = state.AgentDevice(Bearer(req));
    if (!device) Send(res, Reply{401, Json{{"detail", "нужен токен агента"}}});
    return device;
  };

  if (Matches(s, {"api", "v1", "auth", "b24", "login"})) {
    // Opening the page signs in, so only a real GET may do it, not a HEAD.
    if (req.method != "GET") return wrong_method("GET");
    // The challenge comes from the "desktop" query parameter. OpenSignin answers Malformed (400)
    // unless it is exactly 64 lower-case hex digits.
    const std::string challenge = req.get_param_value("desktop");
    // Keeps the sign-in URL, which carries the challenge, out of the Referer header of requests
    // the page leads to.
    res.set_header("Referrer-Policy", "no-referrer");
    // Every Page value is handled here. The return after the switch only covers a value outside
    // the enumeration.
    switch (state.OpenSignin(challenge)) {
      case State::Page::SignedIn:
        res.set_content(Page("Вход выполнен", "Вернитесь в мастер установки Velmo."), "text/html; charset=utf-8");
        return;
      case State::Page::Pending:
        res.set_content(Page("Ожидаем входа", "Вход ещё не подтверждён. Мастер установки дождётся его сам."),
                        "text/html; charset=utf-8");
        return;
      case State::Page::Used:
        res.status = 409;
        res.set_content(Page("Ссылка уже использована", "Начните вход из мастера установки заново."),
                        "text/html; charset=utf-8");
        return;
      case State::Page::Malformed:
        res.status = 400;
        res.set_content(Page("Неверная ссылка для входа", "Начните вход из мастера установки заново."),
                        "text/html; charset=utf-8");
        return;
    }
    return;
  }
  // This route needs no session, because the desktop client proves itself with the verifier in the
  // body.
  if (Matches(s, {"api", "v1", "auth", "desktop", "poll"})) {
    if (!post) return wrong_method("POST");
    if (auto j = body()) Send(res, state.Poll(*j));
    return;
  }
  if (Matches(s, {"api", "v1", "setup", "clients"})) {
    if (!get) return wrong_method("GET");
    if (session()) Send(res, state.Clients());
    return;
  }
  if (Matches(s, {"api", "v1", "setup", "clients", "*", "devices"})) {
    if (!get) return wrong_method("GET");
    // s[4] is the decoded client id. The optional kind parameter filters the list; empty means
    // every kind.
    if (session()) Send(res, state.Devices(s[4], req.get_param_value("kind")));
    return;
  }
  if (Matches(s, {"api", "v1", "setup", "register"})) {
    if (!post) return wrong_method("POST");
    // For session routes that carry a body, the session is checked before the body is parsed. An
    // unauthorised request with broken JSON therefore gets 401.
    if (!session()) return;
    if (auto j = body()) Send(res, state.Register(*j));
    return;
  }
  if (Matches(s, {"api", "v1", "setup", "devices", "*", "deployed"})) {
    if (!post) return wrong_method("POST");
    if (!session()) return;
    if (auto j = body()) Send(res, state.Deployed(s[4], *j));
    return;
  }
  if (Matches(s, {"api", "v1", "setup", "devices", "*", "state"})) {
    if (!get) return wrong_method("GET");
    if (session()) Send(res, state.DeviceState(s[4]));
    return;
  }
  if (Matches(s, {"api", "v1", "setup", "devices", "*"})) {
    if (!patch) return wrong_method("PATCH");
    if (!session()) return;
    if (auto j = body()) Send(res, state.Fix(s[4], *j));
    return;
  }
  if (Matches(s, {"api", "v1", "inventory"})) {
    if (!post) return wrong_method("POST");
    auto device = agent();
    if (!device) return;
    if (auto j = body()) Send(res, state.Inventory(*device, *j));
    return;
  }
  if (Matches(s, {"api", "v1", "agent", "heartbeat"})) {
    if (!post) return wrong_method("POST");
    auto device = agent();
    if (!device) return;
    // An empty heartbeat body counts as an empty object, whereas on the other routes State rejects
    // null.
    if (auto j = body()) Send(res, state.Heartbeat(*device, j->is_null() ? Json::object() : *j));
    return;
  }
  // Files are looked up by httplib's decoded path, and only after every API pattern has failed. An
  // API route therefore wins over a file on the same path.
  if (const FileDef* f = state.File(req.path)) {
    // Allow lists HEAD as well, since HEAD also reaches this point.
    if (!get) return wrong_method("GET, HEAD");
    return ServeFile(*f, res);
  }
  Send(res, Reply{404, Json{{"detail", "Not Found"}}});
}

void Server::Impl::ServeFile(const FileDef& f, httplib::Response& res) {
  // Inline scenario content is handed over whole, as one string.
  if (f.content) {
    res.set_content(*f.content, f.content_type);
    return;
  }
  uint64_t size = f.size;
  // A file on disk is sized at request time, not at load, so a file replaced between requests is
  // served at its current length. A file that has gone answers 404.
  if (!f.file.empty()) {
    std::error_code ec;
    size = std::filesystem::file_size(f.file, ec);
    if (ec) return Send(res, Reply{404, Json{{"detail", "Not Found"}}});
  }
  // A zero length is answered directly, with no content provider.
  if (size == 0) {
    res.set_content("", f.content_type);
    return;
  }
  // Streamed chunk by chunk: a 256 MiB installer is never held in memory.
  if (f.file.empty()) {
    // Every byte is GeneratedByte of its absolute offset. A range or a resumed download therefore
    // gets the same bytes a full download has at those offsets.
    res.set_content_provider(size, f.content_type,
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               char buf[kChunk];
                               const size_t n = std::min(length, kChunk);
                               for (size_t i = 0; i < n; ++i) {
                                 buf[i] = static_cast<char>(GeneratedByte(offset + i));
                               }
                               // Writes at most kChunk bytes per call; httplib calls again with
                               // the next offset until size bytes are out.
                               return sink.write(buf, n);
                             });
    return;
  }
  // There is one stream per answer, shared by the copies of the provider. clear() resets the
  // end-of-file state left by the previous read before seeking to the offset httplib asks for.
  auto in = std::make_shared<std::ifstream>(f.file, std::ios::binary);
  res.set_content_provider(size, f.content_type,
                           [in](size_t offset, size_t length, httplib::DataSink& sink) {
                             char buf[kChunk];
                             in->clear();
                             in->seekg(static_cast<std::streamoff>(offset));
                             in->read(buf, static_cast<std::streamsize>(std::min(length, kChunk)));
                             const auto got = in->gcount();
                             // A file that shrank while being served ends the answer.
                             return got > 0 && sink.write(buf, static_cast<size_t>(got));
                           });
}

std::optional<Canned> Server::Impl::TakeCanned(const std::string& method,
                                               const std::string& raw_path,
                                               const std::string& path) {
  // The rule is copied out before its count is decreased, and removed when the count reaches 0.
  // For example, a rule with count 3 answers three matching requests and then disappears.
  std::lock_guard lock(canned_mu);
  for (auto it = canned.begin(); it != canned.end(); ++it) {
    // ParseCanned upper-cases the rule's method, and the request method is compared exactly as
    // httplib reports it.
    if (it->method != method || (it->path != raw_path && it->path != path)) continue;
    Canned taken = *it;
    if (--it->remaining <= 0) canned.erase(it);
    return taken;
  }
  return std::nullopt;
}

Result<Canned> Server::Impl::ParseCanned(const Json& j) {
  if (!j.is_object()) return Error::New("expected a JSON object");
  Canned c;
  // Both helpers keep the default for an absent or null key. They fail only on a wrong type or a
  // value out of range.
  const auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  const auto integer = [&](const char* key, int64_t& out, int64_t min, int64_t max) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_number_integer() || it->get<int64_t>() < min || it->get<int64_t>() > max) return false;
    out = it->get<int64_t>();
    return true;
  };
  std::string location, raw_body;
  int64_t status = 0, delay = 0, count = 1, repeat = 1, cut_after = -1;
  if (!text("method", c.method) || !text("path", c.path) || !text("location", location) ||
      !text("body", raw_body) || !text("content_type", c.content_type)) {
    return Error::New("method, path, location, body and content_type are texts");
  }
  // Only 0 or 100 to 599 is accepted. For example, 42 passes integer's range check but is refused
  // by the second test.
  if (!integer("status", status, 0, 599) || (status != 0 && status < 100)) {
    return Error::New("status is 100 to 599, or 0 for \"delay, then answer normally\"");
  }
  // kMaxCannedDelay is 30 minutes, so delay_ms may run up to 1,800,000.
  const int64_t max_delay = std::chrono::milliseconds(kMaxCannedDelay).count();
  if (!integer("delay_ms", delay, 0, max_delay)) {
    return Error::New(Format("delay_ms is 0 to %d", max_delay));
  }
  if (!integer("count", count, 1, kMaxCannedCount)) {
    return Error::New(Format("count is 1 to %d", kMaxCannedCount));
  }
  if (!integer("repeat", repeat, 1, kMaxCannedRepeat) || !integer("cut_after", cut_after, 0, INT64_MAX)) {
    return Error::New(Format("repeat is 1 to %d, cut_after 0 or more", kMaxCannedRepeat));
  }
  // The method is upper-cased so that a rule given as "get" matches httplib's "GET".
  std::transform(c.method.begin(), c.method.end(), c.method.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  // The prefix test covers "/_sim" and everything below it, because Handle sends those paths to
  // Control before any rule is consulted.
  if (c.method.empty() || !c.path.starts_with("/") || c.path.starts_with("/_sim")) {
    return Error::New("method and a path starting with \"/\" (not /_sim) are required");
  }
  if (j.contains("json") && j.contains("body")) return Error::New("give json or body, not both");
  // A rule with neither would do nothing: there would be no delay, and status 0 passes the request
  // on normally.
  if (status == 0 && delay == 0) return Error::New("a rule needs a status or a delay");
  if (auto h = j.find("headers"); h != j.end() && !h->is_null()) {
    if (!h->is_object()) return Error::New("headers is an object of texts");
    for (const auto& [k, v] : h->items()) {
      if (!v.is_string()) return Error::New("headers is an object of texts");
      c.headers.emplace_back(k, v.get<std::string>());
    }
  }
  // The Location header is added after the explicit headers, so "location" is a shortcut, e.g.
  // with status 302.
  if (!location.empty()) c.headers.emplace_back("Location", location);
  if (auto it = j.find("json"); it != j.end()) {
    // A "json" member is sent as compact JSON text, and "body" is sent verbatim. With neither, the
    // rule answers with its status and headers only.
    c.body = it->dump(-1, ' ', false, Json::error_handler_t::replace);
    if (c.content_type.empty()) c.content_type = "application/json";
  } else if (j.contains("body")) {
    c.body = raw_body;
    if (c.content_type.empty()) c.content_type = "text/plain; charset=utf-8";
  }
  c.status = static_cast<int>(status);
  c.delay = std::chrono::milliseconds(delay);
  c.remaining = count;
  c.repeat = repeat;
  c.cut_after = cut_after;
  // Example: a 5-byte body with repeat 16,777,216 makes 83,886,080 bytes, which is over the
  // 67,108,864 limit, so the rule is refused. The product cannot overflow, because the body is
  // under 2^23 bytes and repeat is at most 2^24.
  if (c.body && c.body->size() * static_cast<uint64_t>(repeat) > kMaxCannedBody) {
    return Error::New(Format("a canned body is at most %d bytes", kMaxCannedBody));
  }
  return c;
}

void Server::Impl::Control(const httplib::Request& req, const std::vector<std::string>& s,
                           httplib::Response& res) {
  const std::string& m = req.method;
  // The body is parsed for every control call, GET included. Unparsable text gives 400, and an
  // empty body becomes an empty object for the calls that read members.
  auto j = BodyJson(req);
  if (!j) return Send(res, Reply{400, Json{{"detail", "body is not JSON"}}});
  const Json body = j->is_null() ? Json::object() : *j;
  const auto ok = [&] { Send(res, Reply{200, Json{{"ok", true}}}); };
  const auto bad = [&](const std::string& why) { Send(res, Reply{400, Json{{"detail", why}}}); };

  if (Matches(s, {"_sim", "health"}) && m == "GET") {
    return Send(res, Reply{200, Json{{"ok", true}, {"port", port}}});
  }
  // Reset restores State from the scenario, empties the request log and drops every canned rule.
  // next_canned keeps counting, so rule ids are not reused.
  if (Matches(s, {"_sim", "reset"}) && m == "POST") {
    state.Reset();
    log.Clear();
    std::lock_guard lock(canned_mu);
    canned.clear();
    return ok();
  }
  if (Matches(s, {"_sim", "state"}) && m == "GET") return Send(res, Reply{200, state.Dump()});
  if (Matches(s, {"_sim", "requests"})) {
    if (m == "DELETE") {
      log.Clear();
      return ok();
    }
    if (m != "GET") return bad("GET or DELETE");
    RequestLog::Filter f;
    f.method = req.get_param_value("method");
    f.path = req.get_param_value("path");
    const std::string since = req.get_param_value("since");
    // Only digits are allowed, at most 18 of them, so stoull can neither throw nor overflow:
    // 999,999,999,999,999,999 is below 2^64.
    if (!since.empty()) {
      if (!std::all_of(since.begin(), since.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          since.size() > 18) {
        return bad("since is a sequence number");
      }
      f.since = std::stoull(since);
    }
    // Only raw=1 asks View for the raw form; any other value gives the normal view.
    return Send(res, Reply{200, log.View(f, req.get_param_value("raw") == "1")});
  }
  if (Matches(s, {"_sim", "canned"})) {
    // The lock is held through the whole branch, so listing, adding or clearing rules never
    // interleaves with TakeCanned.
    std::lock_guard lock(canned_mu);
    if (m == "DELETE") {
      canned.clear();
      return ok();
    }
    if (m == "GET") {
      Json list = Json::array();
      for (const Canned& c : canned) list.push_back(CannedView(c));
      return Send(res, Reply{200, list});
    }
    if (m != "POST") return bad("GET, POST or DELETE");
    auto c = ParseCanned(body);
    if (!c) return bad(c.error().Message());
    // The id is assigned only after the rule has parsed, so refused rules use up no ids.
    c->id = next_canned++;
    canned.push_back(*c);
    return Send(res, Reply{200, Json{{"id", c->id}}});
  }
  if (Matches(s, {"_sim", "deploy"}) && m == "POST") return Send(res, state.SetPlan(body));
  if (Matches(s, {"_sim", "signin"}) && m == "GET") return Send(res, Reply{200, state.SigninView()});
  if (Matches(s, {"_sim", "signin", "mode"}) && m == "POST") {
    // A missing or non-text mode also yields nullopt and therefore the same 400.
    auto mode = body.contains("mode") && body["mode"].is_string()
                    ? ParseSigninMode(body["mode"].get<std::string>())
                    : std::nullopt;
    if (!mode) return bad("mode is auto, manual or never");
    state.SetSigninMode(*mode);
    return ok();
  }
  if (Matches(s, {"_sim", "signin", "pace"}) && m == "POST") {
    const auto it = body.find("interval");
    // interval must be an integer within plus or minus kMaxPollInterval. Poll leaves it out of its
    // answers while it is 0.
    if (it == body.end() || !it->is_number_integer() || it->get<int64_t>() < -kMaxPollInterval ||
        it->get<int64_t>() > kMaxPollInterval) {
      return bad("interval is a whole number of seconds, -3600 to 3600 (0 leaves it out)");
    }
    state.SetPollInterval(it->get<int64_t>());
    return ok();
  }
  if (Matches(s, {"_sim", "signin", "complete"}) && m == "POST") {
    const auto it = body.find("challenge");
    // With no challenge, CompleteSignin gets an empty text and completes every pending sign-in.
    // With one, it completes just that challenge.
    if (it != body.end() && !it->is_string()) return bad("challenge is a text");
    return Send(res, state.CompleteSignin(it != body.end() ? it->get<std::string>() : ""));
  }
  if (Matches(s, {"_sim", "session"}) && m == "POST") {
    return Send(res, Reply{200, Json{{"token", state.IssueSession()}}});
  }
  // s[2] is the decoded device id. A given version becomes the card's agent version.
  if (Matches(s, {"_sim", "devices", "*", "online"}) && m == "POST") {
    const auto it = body.find("version");
    if (it != body.end() && !it->is_string()) return bad("version is a text");
    return Send(res, state.SetOnline(s[2], true, it != body.end() ? it->get<std::string>() : ""));
  }
  if (Matches(s, {"_sim", "devices", "*", "offline"}) && m == "POST") {
    return Send(res, state.SetOnline(s[2], false, ""));
  }
  Send(res, Reply{404, Json{{"detail", "no such control call"}}});
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Start(Scenario scenario, ServerOptions options) {
  auto impl = std::make_unique<Impl>(std::move(scenario), std::move(options));
  Impl& im = *impl;
  if (im.opt.tls) {
    const std::string cert = im.opt.cert_file, key = im.opt.key_file;
    // The context callback sets TLS 1.2 as the minimum, loads the certificate chain and the PEM
    // key, and checks that they belong together. Any failure leaves the server invalid, and Start
    // returns the error.
    im.http = std::make_unique<httplib::SSLServer>([cert, key](SSL_CTX& ctx) {
      return SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) == 1 &&
             SSL_CTX_use_certificate_chain_file(&ctx, cert.c_str()) == 1 &&
             SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
             SSL_CTX_check_private_key(&ctx) == 1;
    });
    if (!im.http->is_valid()) {
      return Error::New("TLS: cannot use certificate " + cert + " with key " + key);
    }
  } else {
    im.http = std::make_unique<httplib::Server>();
  }

  httplib::Server& h = *im.http;
  // Replaces httplib's default pool with kWorkerThreads workers, so that many requests can wait in
  // canned delays at once.
  h.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  h.set_read_timeout(kReadTimeout);
  h.set_write_timeout(kWriteTimeout);
  h.set_keep_alive_timeout(kKeepAliveTimeout.count());
  h.set_payload_max_length(kMaxRequestBody);
  // Nothing the simulator answers may be cached, tokens least of all.
  h.set_default_headers({{"Cache-Control", "no-store"}});
  // An exception thrown inside a handler becomes a JSON 500 instead of httplib's default answer.
  h.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    Send(res, Reply{500, Json{{"detail", "internal error"}}});
  });
  // The handler is registered for every path, so all routing happens in Handle.
  const auto handler = [&im](const httplib::Request& req, httplib::Response& res) { im.Handle(req, res); };
  h.Get(".*", handler);
  h.Post(".*", handler);
  h.Put(".*", handler);
  h.Patch(".*", handler);
  h.Delete(".*", handler);

  // With port 0, bind_to_any_port picks and returns a free port. A fixed port is kept when
  // bind_to_port succeeds; otherwise -1 ends Start with an error.
  im.port = im.opt.port == 0 ? h.bind_to_any_port(kListenHost)
                             : (h.bind_to_port(kListenHost, im.opt.port) ? im.opt.port : -1);
  if (im.port <= 0) {
    return Error::New(Format("cannot listen on %s:%d", kListenHost, im.opt.port));
  }
  // h refers into impl, which the Server below owns, so the thread's reference stays valid until
  // Stop joins it.
  im.thread = std::thread([&h] { h.listen_after_bind(); });
  // The Server is built before the wait, so returning on a timeout destroys it, and its destructor
  // stops the listener and joins the thread.
  auto server = std::unique_ptr<Server>(new Server(std::move(impl)));
  // httplib's stop() is a no-op until the accept loop runs, so a server
  // stopped right after Start would never end: wait for the loop, bounded.
  const auto deadline = Clock::now() + kStartTimeout;
  while (!h.is_running()) {
    if (Clock::now() >= deadline) return Error::New("the listener did not start");
    std::this_thread::sleep_for(kStartPoll);
  }
  return server;
}

int Server::port() const { return impl_->port; }

std::string Server::base_url() const {
  return Format("%s://localhost:%d", impl_->opt.tls ? "https" : "http", impl_->port);
}

// True while httplib's accept loop runs, and false once Stop has ended it.
bool Server::running() const { return impl_->http->is_running(); }

void Server::Stop() {
  {
    // The flag is set under stop_mu before notifying, so a Sleep that checks it afterwards cannot
    // miss it.
    std::lock_guard lock(impl_->stop_mu);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  // stop ends the accept loop, and the join then waits for listen_after_bind to return. A second
  // call finds the thread no longer joinable.
  impl_->http->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

State& Server::state() { return impl_->state; }

}  // namespace velmo::sim
