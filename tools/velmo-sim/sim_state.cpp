/*
 * Keeps the simulated server's data. LoadScenario and ParseScenario turn a scenario JSON file into
 * clients, device cards, served files and a deploy plan, rejecting unknown keys and wrong types.
 * State copies that into live data in ResetLocked and guards it with mu_. Sign-in runs through
 * OpenSignin, where the browser page records a challenge, and Poll, where the client's verifier is
 * hashed with SHA-256 and must match a signed-in challenge, yielding a session token. Register
 * then issues per-card agent tokens that AgentDevice maps back to cards for Inventory and
 * Heartbeat, and every change is reported as one line through Emit.
 */
#include "sim_state.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <memory>
#include <sstream>
#include <utility>

#include "core/format.h"
#include "core/text.h"

namespace velmo::sim {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds on scenario values, to catch typos rather than to limit anyone.
constexpr int64_t kMaxB24DelayMs = 10 * 60 * 1000;
// ParseFile passes this as the largest allowed generated "size".
constexpr uint64_t kMaxGeneratedSize = uint64_t{16} << 30;  // 16 GiB

// ParseDeploy always sets these plan members, defaulting them to false. PlanFor may turn rustdesk,
// vnc and zabbix off per request.
constexpr const char* kDeployBools[] = {"rustdesk", "vnc", "zabbix", "zabbix_classic", "bginfo",
                                        "smartmontools", "require_signed"};
// Each package path of the plan and the member that carries its SHA-256.
constexpr std::pair<const char*, const char*> kDeployDigests[] = {
    {"rustdesk_msi_url", "rustdesk_msi_sha256"}, {"vnc_msi_url", "vnc_msi_sha256"},
    {"zabbix_msi_url", "zabbix_msi_sha256"},     {"smartmontools_url", "smartmontools_sha256"},
    {"bginfo_exe_url", "bginfo_exe_sha256"},     {"bginfo_config_url", "bginfo_config_sha256"}};
// Generated files are hashed for the plan only up to this size: beyond it
// the digest would cost more than the tests that use such files can wait.
constexpr uint64_t kMaxHashedGenerated = uint64_t{16} << 20;
// Text members that are always present in the plan, defaulting to "". Those ending in "_url" are
// also checked as paths and against the served files.
constexpr const char* kDeployTexts[] = {
    "rustdesk_msi_url", "rustdesk_host",    "rustdesk_relay", "rustdesk_key",
    "rustdesk_api",     "rustdesk_password", "vnc_msi_url",   "vnc_password",
    "zabbix_msi_url",   "zabbix_server",    "zabbix_hostname", "bginfo_exe_url",
    "bginfo_config_url", "smartmontools_url"};
// Integer members, each ranging from 0 to 65535 and defaulting to 0.
constexpr const char* kDeployInts[] = {"vnc_port"};

// Writes lower-case hex, high nibble first, two digits per byte. For example, byte 0xAB becomes
// "ab", so n bytes give 2n characters.
std::string Hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 0x0f];
  }
  return out;
}

// Gives UTC time as "YYYY-MM-DDTHH:MM:SSZ" to the second, the form stored in last_seen and
// inventory_at.
std::string NowText() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The first characters of a challenge are enough to follow it in the output.
std::string Short(std::string_view s) { return std::string(s.substr(0, 8)) + "…"; }

// Error answers carry a JSON object with a single "detail" member. Unprocessable is the 422 for
// request bodies of the wrong shape.
Reply Detail(int status, std::string message) {
  return Reply{status, Json{{"detail", std::move(message)}}};
}
Reply Unprocessable(std::string message) { return Detail(422, std::move(message)); }
Reply NoDevice() { return Detail(404, "устройство не найдено"); }
Reply NoClient() { return Detail(404, "клиент не найден"); }

// Unsigned values above INT64_MAX are refused so that a later get<int64_t> cannot wrap:
// 9,223,372,036,854,775,808 fails and one less passes. Floating-point numbers fail because they
// are not integers.
bool IsInt64(const Json& v) {
  if (v.is_number_unsigned()) {
    return v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  }
  return v.is_number_integer();
}

// Typed reading of request and scenario members. A member that is absent or
// null keeps its default; one of another type is remembered as the fault.
// Request faults reach the engineer, so they are Russian; scenario faults
// reach the developer who wrote the file.
class Fields {
 public:
  // Lang chooses only the wording of fault messages; parsing works the same either way.
  enum class Lang { Ru, En };
  Fields(const Json& o, std::string where, Lang lang = Lang::Ru)
      : o_(o), where_(std::move(where)), lang_(lang) {}

  // Text, Bool and Int return the fallback both for an absent member and for a wrongly typed one.
  // Callers therefore check fault() before trusting any result.
  std::string Text(const char* key, std::string fallback = "") {
    const Json* v = Get(key);
    if (v == nullptr) return fallback;
    if (!v->is_string()) {
      Fail(key, Pick("текст", "text"));
      return fallback;
    }
    return v->get<std::string>();
  }
  bool Bool(const char* key) {
    const Json* v = Get(key);
    if (v == nullptr) return false;
    if (!v->is_boolean()) {
      Fail(key, Pick("true или false", "true or false"));
      return false;
    }
    return v->get<bool>();
  }
  // Example: Int("vnc_port", 0, 0, 65535) on 70000 records a fault and returns 0.
  int64_t Int(const char* key, int64_t fallback, int64_t min, int64_t max) {
    const Json* v = Get(key);
    if (v == nullptr) return fallback;
    if (!IsInt64(*v) || v->get<int64_t>() < min || v->get<int64_t>() > max) {
      Fail(key, Format(Pick("целое от %d до %d", "an integer from %d to %d"), min, max));
      return fallback;
    }
    return v->get<int64_t>();
  }
  const Json* Array(const char* key) { return Typed(key, &Json::is_array, Pick("массив", "an array")); }
  const Json* Object(const char* key) { return Typed(key, &Json::is_object, Pick("объект", "an object")); }

  // Scenario files are checked strictly so that a misspelt key is not
  // silently ignored; keys starting with "_" are comments.
  void Only(std::initializer_list<const char*> keys) {
    // Only the first unknown key is recorded, and only if no earlier fault exists. The key order
    // follows the JSON object's iteration.
    for (const auto& [k, v] : o_.items()) {
      if (k.starts_with("_")) continue;
      if (std::find(keys.begin(), keys.end(), k) == keys.end() && fault_.empty()) {
        fault_ = Format("%sunknown key \"%s\"", where_, k);
      }
    }
  }

  const std::string& fault() const { return fault_; }

 private:
  const char* Pick(const char* ru, const char* en) const { return lang_ == Lang::Ru ? ru : en; }
  // A null member counts as absent, so "key": null keeps the default.
  const Json* Get(const char* key) const {
    auto it = o_.find(key);
    return (it == o_.end() || it->is_null()) ? nullptr : &*it;
  }
  // Takes a Json type test as a member pointer, so that Array and Object share one check.
  const Json* Typed(const char* key, bool (Json::*is)() const noexcept, const char* what) {
    const Json* v = Get(key);
    if (v == nullptr) return nullptr;
    if (!((*v).*is)()) {
      Fail(key, what);
      return nullptr;
    }
    return v;
  }
  // Only the first fault is kept, so the message names the earliest bad member that was read.
  void Fail(const char* key, const std::string& what) {
    if (fault_.empty()) {
      fault_ = Format(Pick("%sполе \"%s\": ожидалось %s", "%s\"%s\": expected %s"), where_, key, what);
    }
  }

  const Json& o_;
  // A prefix such as "clients[0].devices[1]: " that is put in front of each message.
  std::string where_;
  Lang lang_;
  std::string fault_;
};

Error ScenarioError(const std::string& message) { return Error::New("scenario: " + message); }

// Unset members keep Card's defaults, except kind, which becomes "pc", and status, which becomes
// "offline". b24_item_id may be 0 to INT32_MAX; 0 is what Inventory and Settle treat as having no
// item yet.
Result<Card> ParseCard(const Json& j, const std::string& where) {
  if (!j.is_object()) return ScenarioError(where + ": expected an object");
  Fields f(j, where + ": ", Fields::Lang::En);
  f.Only({"id", "number", "title", "kind", "status", "last_seen", "has_agent", "hostname",
          "tariff", "agent_version", "inventory_at", "b24_item_id", "refuse"});
  Card c;
  c.id = f.Text("id");
  c.number = f.Text("number");
  c.title = f.Text("title");
  c.kind = f.Text("kind", "pc");
  c.status = f.Text("status", "offline");
  c.last_seen = f.Text("last_seen");
  c.has_agent = f.Bool("has_agent");
  c.hostname = f.Text("hostname");
  c.tariff = f.Text("tariff");
  c.agent_version = f.Text("agent_version");
  c.inventory_at = f.Text("inventory_at");
  c.b24_item_id = f.Int("b24_item_id", 0, 0, std::numeric_limits<int32_t>::max());
  // Any refuse object, even an empty one, marks the card refused. Register then answers it with
  // 410, using uninstall (default "all") and message.
  if (const Json* refuse = f.Object("refuse")) {
    Fields r(*refuse, where + ".refuse: ", Fields::Lang::En);
    r.Only({"uninstall", "message"});
    c.refused = true;
    c.refuse_uninstall = r.Text("uninstall", "all");
    c.refuse_message = r.Text("message");
    // The nested object's fault is reported before the outer one.
    if (!r.fault().empty()) return ScenarioError(r.fault());
  }
  if (!f.fault().empty()) return ScenarioError(f.fault());
  if (c.id.empty()) return ScenarioError(where + ": \"id\" is required");
  return c;
}

Result<FileDef> ParseFile(const Json& j, const std::string& where,
                          const std::filesystem::path& base_dir) {
  if (!j.is_object()) return ScenarioError(where + ": expected an object");
  Fields f(j, where + ": ", Fields::Lang::En);
  f.Only({"path", "file", "content", "size", "content_type"});
  FileDef d;
  d.path = f.Text("path");
  const std::string file = f.Text("file");
  // Presence is tested with contains, so "content": "" gives an empty inline file rather than a
  // missing one.
  const bool has_content = j.contains("content");
  const std::string content = f.Text("content");
  const bool has_size = j.contains("size");
  d.size = static_cast<uint64_t>(
      f.Int("size", 0, 0, static_cast<int64_t>(kMaxGeneratedSize)));
  // Without content_type, the FileDef default stays.
  d.content_type = f.Text("content_type", d.content_type);
  if (!f.fault().empty()) return ScenarioError(f.fault());
  // Example: "/dl/a.msi" passes, while "//x", "/api/a" and "/_sim/a" fail.
  if (!d.path.starts_with("/") || d.path.starts_with("//") || d.path.starts_with("/_sim/") ||
      d.path.starts_with("/api/")) {
    return ScenarioError(where + ": \"path\" must start with \"/\" and lie outside /api/ and /_sim/");
  }
  // Exactly one source is required: a file on disk, inline content, or a generated body of size
  // bytes. Size 0 is allowed and gives an empty file.
  if (int(!file.empty()) + int(has_content) + int(has_size) != 1) {
    return ScenarioError(where + ": give exactly one of \"file\", \"content\", \"size\"");
  }
  if (!file.empty()) {
    // Relative paths are taken from base_dir, which is the scenario file's folder under
    // LoadScenario. Existence is checked now, so a misspelt name fails at load.
    d.file = std::filesystem::path(file).is_absolute() ? std::filesystem::path(file)
                                                       : base_dir / file;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(d.file, ec)) {
      return ScenarioError(where + ": no such file " + d.file.string());
    }
  }
  if (has_content) d.content = content;
  return d;
}

}  // namespace

// Adds or replaces the file served at path with a file on disk, outside any scenario JSON. The
// path is made absolute so that a later change of working directory does not matter. If that
// fails, the given path is kept.
Error ServeFile(Scenario& scenario, std::string path, const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return Error::New("no such file " + file.string());
  FileDef d;
  d.path = std::move(path);
  d.file = std::filesystem::absolute(file, ec);
  if (ec) d.file = file;
  std::erase_if(scenario.files, [&](const FileDef& f) { return f.path == d.path; });
  scenario.files.push_back(std::move(d));
  return Error();
}

namespace {

// The plan with every key of the Deploy record, typed; keys the scenario adds
// beyond those are kept, as a server may send members the client ignores.
Result<Json> ParseDeploy(const Json* j, const std::vector<FileDef>& files,
                         std::vector<std::string>& warnings) {
  // A missing deploy object counts as an empty one, so every known member still gets its default.
  const Json given = j ? *j : Json::object();
  Json plan = given;
  Fields f(given, "deploy: ", Fields::Lang::En);
  // Known members are overwritten with their typed values, so an absent flag becomes false and an
  // absent text becomes "".
  for (const char* k : kDeployBools) plan[k] = f.Bool(k);
  for (const char* k : kDeployTexts) plan[k] = f.Text(k);
  for (const char* k : kDeployInts) plan[k] = f.Int(k, 0, 0, 65535);
  if (!f.fault().empty()) return ScenarioError(f.fault());
  // A digest given is sent as it is (a wrong one too); null leaves it out;
  // without one the simulator sends the served file's.
  for (const auto& [url, digest] : kDeployDigests) {
    // Only the type is checked here; AddDigests later uses the value as given.
    auto it = given.find(digest);
    if (it != given.end() && !it->is_null() && !it->is_string()) {
      return ScenarioError(std::string("deploy.") + digest + ": a text or null is required");
    }
  }
  for (const char* k : kDeployTexts) {
    const std::string key = k;
    const std::string url = plan[k].get<std::string>();
    // Only members ending in "_url" are package paths, and an empty one is skipped.
    if (!key.ends_with("_url") || url.empty()) continue;
    // The client appends these to its base URL without a separator.
    if (!url.starts_with("/") || url.starts_with("//")) {
      // Example: "/files/x.msi" passes, while "files/x.msi" and "//host/x.msi" fail.
      return ScenarioError("deploy." + key + ": a path starting with a single \"/\" is required");
    }
    const bool served = std::any_of(files.begin(), files.end(),
                                    [&](const FileDef& d) { return d.path == url; });
    // A path that no served file has only adds a warning; the scenario still loads.
    if (!served) warnings.push_back("deploy." + key + " " + url + " is not among the files");
  }
  return plan;
}

}  // namespace

// The names are exact and case-sensitive, so "Auto" is rejected.
std::optional<SigninMode> ParseSigninMode(std::string_view name) {
  if (name == "auto") return SigninMode::Auto;
  if (name == "manual") return SigninMode::Manual;
  if (name == "never") return SigninMode::Never;
  return std::nullopt;
}

const char* SigninModeName(SigninMode mode) {
  switch (mode) {
    case SigninMode::Auto: return "auto";
    case SigninMode::Manual: return "manual";
    case SigninMode::Never: return "never";
  }
  // This is reached only for a value outside the enumeration.
  return "auto";
}

Result<Scenario> ParseScenario(const Json& doc, const std::filesystem::path& base_dir) {
  if (!doc.is_object()) return ScenarioError("expected a JSON object");
  Fields f(doc, "", Fields::Lang::En);
  f.Only({"signin", "b24_delay_ms", "next_number", "poll_interval", "deploy", "files", "clients"});
  Scenario sc;
  // Defaults: signin "auto", no item delay, numbering from 1001, and poll interval 0, which Poll
  // leaves out of its answers.
  const std::string mode = f.Text("signin", "auto");
  sc.b24_delay = std::chrono::milliseconds(f.Int("b24_delay_ms", 0, 0, kMaxB24DelayMs));
  sc.next_number = f.Int("next_number", 1001, 1, std::numeric_limits<int32_t>::max());
  sc.poll_interval = f.Int("poll_interval", 0, -kMaxPollInterval, kMaxPollInterval);
  const Json* deploy = f.Object("deploy");
  const Json* files = f.Array("files");
  const Json* clients = f.Array("clients");
  if (!f.fault().empty()) return ScenarioError(f.fault());
  auto m = ParseSigninMode(mode);
  if (!m) return ScenarioError("\"signin\" must be auto, manual or never");
  sc.signin = *m;

  std::set<std::string> paths;
  // Files are parsed before the plan because ParseDeploy checks the plan's package paths against
  // them.
  for (size_t i = 0; files && i < files->size(); ++i) {
    auto d = ParseFile((*files)[i], Format("files[%d]", i), base_dir);
    if (!d) return d.error();
    // A second file on the same path is an error, not an override.
    if (!paths.insert(d->path).second) return ScenarioError("files: " + d->path + " twice");
    sc.files.push_back(std::move(*d));
  }

  auto plan = ParseDeploy(deploy, sc.files, sc.warnings);
  if (!plan) return plan.error();
  sc.deploy = std::move(*plan);

  // Device ids share one set across all clients, so a device id must be unique in the whole
  // scenario, not just within its client.
  std::set<std::string> client_ids, device_ids;
  for (size_t i = 0; clients && i < clients->size(); ++i) {
    const Json& cj = (*clients)[i];
    const std::string where = Format("clients[%d]", i);
    if (!cj.is_object()) return ScenarioError(where + ": expected an object");
    Fields cf(cj, where + ": ", Fields::Lang::En);
    cf.Only({"id", "title", "code", "devices"});
    ClientDef c;
    c.id = cf.Text("id");
    c.title = cf.Text("title");
    c.code = cf.Text("code");
    const Json* devices = cf.Array("devices");
    if (!cf.fault().empty()) return ScenarioError(cf.fault());
    if (c.id.empty() || c.title.empty()) return ScenarioError(where + ": \"id\" and \"title\" are required");
    if (!client_ids.insert(c.id).second) return ScenarioError(where + ": client id \"" + c.id + "\" twice");
    for (size_t k = 0; devices && k < devices->size(); ++k) {
      auto card = ParseCard((*devices)[k], Format("%s.devices[%d]", where, k));
      if (!card) return card.error();
      if (!device_ids.insert(card->id).second) {
        return ScenarioError(where + ": device id \"" + card->id + "\" twice");
      }
      c.cards.push_back(std::move(*card));
    }
    sc.clients.push_back(std::move(c));
  }
  return sc;
}

// Reads the whole file and parses it without exceptions. Relative "file" entries resolve against
// the scenario file's own folder.
Result<Scenario> LoadScenario(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error::New("scenario: cannot read " + file.string());
  std::stringstream text;
  text << in.rdbuf();
  Json doc = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error::New("scenario: " + file.string() + " is not valid JSON");
  return ParseScenario(doc, file.parent_path());
}

// Example: " PC-01.corp.local " becomes "pc-01", and ".local" becomes "", which Register treats as
// matching no card.
std::string ShortHost(std::string_view host) {
  std::string h = text::ToLower(text::TrimSpace(host));
  if (auto dot = h.find('.'); dot != std::string::npos) h.resize(dot);
  return h;
}

// Accepts only the exact length and lower-case digits, so upper-case hex fails.
bool IsLowerHex(std::string_view s, size_t length) {
  return s.size() == length && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Hashes the bytes of the text as given and returns 64 lower-case hex digits, the form
// IsLowerHex(…, 64) accepts.
std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return Hex(digest, sizeof digest);
}

// Turns 32 random bytes into 64 hex characters. The same form serves both session and agent
// tokens.
std::string NewToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Without a working CSPRNG no token may be handed out at all.
    std::fputs("velmo-sim: OpenSSL RAND_bytes failed\n", stderr);
    std::abort();
  }
  return Hex(bytes, sizeof bytes);
}

std::string RandomPassword(size_t length) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  // Bytes at or above the largest multiple of the alphabet size are drawn
  // again, so every character is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  std::string out;
  while (out.size() < length) {
    unsigned char b = 0;
    if (RAND_bytes(&b, 1) != 1) {
      std::fputs("velmo-sim: OpenSSL RAND_bytes failed\n", stderr);
      std::abort();
    }
    if (b < kLimit) out += kAlphabet[b % kAlphabet.size()];
  }
  return out;
}

// ResetLocked runs without the lock here, because no other thread can reach the object during
// construction.
State::State(Scenario scenario, Events events)
    : scenario_(std::move(scenario)), events_(std::move(events)) {
  ResetLocked();
}

void State::Reset() {
  std::lock_guard lock(mu_);
  ResetLocked();
}

// Every live value goes back to the scenario's. Challenges, sessions and agent tokens are dropped,
// so earlier tokens stop working, but the digest cache is kept.
void State::ResetLocked() {
  mode_ = scenario_.signin;
  poll_interval_ = scenario_.poll_interval;
  plan_ = scenario_.deploy;
  clients_.clear();
  devices_.clear();
  challenges_.clear();
  used_challenges_.clear();
  sessions_.clear();
  agent_tokens_.clear();
  next_number_ = scenario_.next_number;
  next_device_ = 1;
  next_b24_ = 1;
  for (const ClientDef& c : scenario_.clients) {
    clients_.push_back({c.id, c.title, c.code});
    for (const Card& card : c.cards) {
      devices_.push_back(Device{card, c.id, {}, {}, Json::array(), nullptr, nullptr, {}});
      // Item ids continue one above the highest in the scenario: cards with items 5 and 12 make
      // the next id 13.
      next_b24_ = std::max(next_b24_, card.b24_item_id + 1);
    }
  }
}

// Every caller in this file holds mu_, so the callback runs under the state lock. Without a
// callback the line is dropped.
void State::Emit(const std::string& line) {
  if (events_) events_(line);
}

// Drops challenges older than kSigninTtl, counted from when each was last recorded. Used
// challenges never expire, so a used one stays refused until Reset.
void State::ExpireChallenges() {
  const auto now = Clock::now();
  std::erase_if(challenges_, [&](const auto& kv) { return now - kv.second.at > kSigninTtl; });
}

// Linear search by card id, returning null when no card has it; FindClient works the same way for
// clients.
State::Device* State::FindDevice(std::string_view id) {
  for (Device& d : devices_) {
    if (d.card.id == id) return &d;
  }
  return nullptr;
}

const State::Client* State::FindClient(std::string_view id) const {
  for (const Client& c : clients_) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// Item ids are assigned lazily. A due time set by Inventory takes effect the first time the device
// is read after that time passes, and only if the card still has no item. For example, with a 5 s
// delay, a read after 3 s still shows 0, and a read after 6 s assigns next_b24_.
void State::Settle(Device& d) {
  if (d.b24_due && Clock::now() >= *d.b24_due) {
    d.b24_due.reset();
    if (d.card.b24_item_id == 0) {
      d.card.b24_item_id = next_b24_++;
      Emit(Format("b24: card %s got item %d", d.card.id, d.card.b24_item_id));
    }
  }
}

// The short card form used in device lists. Because it calls Settle, reading a list can assign a
// pending item id and emit its line.
Json State::SetupDevice(Device& d) {
  Settle(d);
  const Card& c = d.card;
  return Json{{"id", c.id},         {"number", c.number},       {"title", c.title},
              {"kind", c.kind},     {"status", c.status},       {"last_seen", c.last_seen},
              {"has_agent", c.has_agent}, {"hostname", c.hostname}};
}

// The full card form used by the state, fix, online and dump answers. client_title is empty when
// the card's client is not found.
Json State::StateOf(Device& d) {
  Settle(d);
  const Card& c = d.card;
  const Client* client = FindClient(d.client_id);
  return Json{{"id", c.id},
              {"number", c.number},
              {"title", c.title},
              {"status", c.status},
              {"last_seen", c.last_seen},
              {"inventory_at", c.inventory_at},
              {"agent_version", c.agent_version},
              {"b24_item_id", c.b24_item_id},
              {"tariff", c.tariff},
              {"client_id", d.client_id},
              {"client_title", client ? client->title : ""},
              {"kind", c.kind}};
}

// The scenario's plan for this device: a tool the engineer did not want
// taken over is left out, "{number}", "{hostname}" and "{device_id}" in
// text members become the card's values, and "{random}" / "{random8}" a
// fresh password of 16 / 8 characters (classic VNC uses only 8), so that
// no two computers share a tool password.
Json State::PlanFor(const Device& d, const Json& request) const {
  Json plan = plan_;
  // A tool stays in only when the request carries its want_ flag as boolean true; absent, null or
  // non-boolean values turn it off. Flags such as bginfo keep the plan's value.
  const auto want = [&](const char* key) {
    auto it = request.find(key);
    return it != request.end() && it->is_boolean() && it->get<bool>();
  };
  if (!want("want_rustdesk")) plan["rustdesk"] = false;
  if (!want("want_vnc")) plan["vnc"] = false;
  if (!want("want_zabbix")) plan["zabbix"] = false;
  const std::pair<const char*, const std::string*> vars[] = {
      {"{number}", &d.card.number}, {"{hostname}", &d.card.hostname}, {"{device_id}", &d.card.id}};
  // Every string member is rewritten, including extra members kept from the scenario. Digests
  // computed by AddDigests come afterwards and are not touched.
  for (auto& [key, value] : plan.items()) {
    if (!value.is_string()) continue;
    std::string s = value.get<std::string>();
    for (const auto& [name, with] : vars) {
      // The search resumes after the inserted value, so a card value that contains the placeholder
      // itself, such as number "{number}", is not replaced again and again.
      for (size_t at = s.find(name); at != std::string::npos; at = s.find(name, at + with->size())) {
        s.replace(at, std::string_view(name).size(), *with);
      }
    }
    // "{random}" never matches inside "{random8}", because its closing brace would have to follow
    // "random" directly. Each occurrence gets its own fresh password.
    for (const auto& [name, length] : {std::pair{"{random}", 16}, std::pair{"{random8}", 8}}) {
      for (size_t at = s.find(name); at != std::string::npos; at = s.find(name, at + length)) {
        s.replace(at, std::string_view(name).size(), RandomPassword(length));
      }
    }
    value = s;
  }
  AddDigests(plan);
  return plan;
}

// Returns the SHA-256 of the bytes served for this file. It gives nullopt when the file cannot be
// read, when a generated file exceeds kMaxHashedGenerated, or when the digest cannot be set up or
// finished.
std::optional<std::string> FileSha256(const FileDef& f) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> chunk(64 * 1024);
  if (f.content) {
    EVP_DigestUpdate(ctx.get(), f.content->data(), f.content->size());
  } else if (!f.file.empty()) {
    std::ifstream in(f.file, std::ios::binary);
    if (!in) return std::nullopt;
    // The loop also runs for the last, partial read, where read() fails but gcount() still reports
    // the bytes it got.
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
      EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<size_t>(in.gcount()));
    }
  } else {
    if (f.size > kMaxHashedGenerated) return std::nullopt;
    // Whole periods of the ramp, so that every chunk starts where it did.
    chunk.resize(251 * 256);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(GeneratedByte(i));
    // The same buffer is fed again and again, the last time cut to what is left. For example, size
    // 100,000 hashes 64,256 bytes and then 35,744.
    for (uint64_t at = 0; at < f.size;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), f.size - at));
      EVP_DigestUpdate(ctx.get(), chunk.data(), n);
      at += n;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return std::nullopt;
  return Hex(digest, size);
}

// Handles each package in turn. A digest present as text is left alone, and a null one is removed
// from the answer. An absent one is filled with the SHA-256 of the file served at the package
// path, if such a file exists and can be hashed.
void State::AddDigests(Json& plan) const {
  for (const auto& [url, digest] : kDeployDigests) {
    auto given = plan.find(digest);
    if (given != plan.end()) {
      if (given->is_null()) plan.erase(given);
      continue;
    }
    const auto path = plan.find(url);
    if (path == plan.end() || !path->is_string() || path->get<std::string>().empty()) continue;
    const FileDef* f = File(path->get<std::string>());
    if (f == nullptr) continue;
    // Generated and inline files never change; a file on disk may between
    // registrations (a test rebuilds a stand-in), so it is read each time.
    if (f->file.empty()) {
      auto known = digests_.find(f->path);
      // The cache also keeps a failed result (nullopt), so an oversized generated file is not
      // hashed again on later registrations.
      if (known == digests_.end()) known = digests_.emplace(f->path, FileSha256(*f)).first;
      if (known->second) plan[digest] = *known->second;
    } else if (auto sha = FileSha256(*f)) {
      plan[digest] = *sha;
    }
  }
}

// Skips numbers any card already has. For example, with next_number_ at 1001 and a card numbered
// "1001", it returns "1002" and leaves the counter at 1003.
std::string State::NextNumber() {
  for (;;) {
    std::string n = std::to_string(next_number_++);
    const bool taken = std::any_of(devices_.begin(), devices_.end(),
                                   [&](const Device& d) { return d.card.number == n; });
    if (!taken) return n;
  }
}

// Card ids follow the same scheme ("dev-1", "dev-2" and so on), skipping any id a scenario card
// already uses.
std::string State::NextDeviceId() {
  for (;;) {
    std::string id = Format("dev-%d", next_device_++);
    if (FindDevice(id) == nullptr) return id;
  }
}

// ---------------------------------------------------------------- sign-in

State::Page State::OpenSignin(std::string_view challenge) {
  // The format check needs no lock. Only exactly 64 lower-case hex digits, the form Sha256Hex
  // produces, can ever match a Poll.
  if (!IsLowerHex(challenge, 64)) return Page::Malformed;
  std::lock_guard lock(mu_);
  ExpireChallenges();
  if (used_challenges_.contains(challenge)) return Page::Used;
  auto it = challenges_.find(challenge);
  // A page that is already signed in is reported as such without being recorded again, so its age
  // keeps counting from the first sign-in.
  if (it != challenges_.end() && it->second.signed_in) return Page::SignedIn;
  // In every other case, new or still pending, the challenge is recorded afresh and its age
  // restarts. In auto mode it is signed in at once; in manual and never it waits.
  const bool now_signed_in = mode_ == SigninMode::Auto;
  challenges_[std::string(challenge)] = Challenge{now_signed_in, Clock::now()};
  Emit(Format("signin: page opened for %s, %s", Short(challenge),
              now_signed_in ? "signed in" : "waiting for /_sim/signin/complete"));
  return now_signed_in ? Page::SignedIn : Page::Pending;
}

Reply State::Poll(const Json& body) {
  if (!body.is_object()) return Unprocessable("ожидался JSON-объект");
  auto it = body.find("verifier");
  // The verifier must be 48 lower-case hex digits. Its challenge is the SHA-256 of those 48
  // characters as text, not of the bytes they spell.
  if (it == body.end() || !it->is_string() || !IsLowerHex(it->get<std::string>(), 48)) {
    return Unprocessable("поле \"verifier\": ожидалось 48 шестнадцатеричных цифр");
  }
  const std::string challenge = Sha256Hex(it->get<std::string>());
  std::lock_guard lock(mu_);
  ExpireChallenges();
  auto c = challenges_.find(challenge);
  if (c == challenges_.end() || !c->second.signed_in) {
    Json answer{{"ready", false}};
    // The interval is added only when nonzero, and negative values are sent as they are.
    if (poll_interval_ != 0) answer["interval"] = poll_interval_;
    return Reply{200, answer};
  }
  // A challenge is good for one token. It moves to used_challenges_, so a repeated poll answers
  // not ready and reopening the page answers Used.
  challenges_.erase(c);
  used_challenges_.insert(challenge);
  std::string token = NewToken();
  sessions_.insert(token);
  Emit(Format("signin: %s complete, session token issued", Short(challenge)));
  return Reply{200, Json{{"ready", true}, {"token", std::move(token)}}};
}

Reply State::CompleteSignin(std::string_view challenge) {
  std::lock_guard lock(mu_);
  // In never mode nothing can be completed, not even through the control call.
  if (mode_ == SigninMode::Never) return Detail(409, "sign-in mode is \"never\"");
  ExpireChallenges();
  int completed = 0;
  if (!challenge.empty()) {
    if (!IsLowerHex(challenge, 64)) return Unprocessable("challenge: 64 lower-case hex digits expected");
    if (used_challenges_.contains(challenge)) return Detail(409, "challenge already used");
    // A named challenge is recorded as signed in even if its page was never opened, so a poll for
    // it succeeds without the browser step.
    challenges_[std::string(challenge)] = Challenge{true, Clock::now()};
    completed = 1;
  } else {
    // Without a name, every pending challenge is signed in. The returned count may be 0.
    for (auto& [key, c] : challenges_) {
      if (!c.signed_in) {
        c = Challenge{true, Clock::now()};
        ++completed;
      }
    }
  }
  Emit(Format("signin: %d sign-in(s) completed by control", completed));
  return Reply{200, Json{{"completed", completed}}};
}

void State::SetSigninMode(SigninMode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
  Emit(Format("signin: mode %s", SigninModeName(mode)));
}

void State::SetPollInterval(int64_t seconds) {
  std::lock_guard lock(mu_);
  poll_interval_ = seconds;
  Emit(Format("signin: poll interval %d s", seconds));
}

// Lists challenge texts by their state after dropping expired ones. sessions gives only how many
// session tokens exist, not the tokens themselves.
Json State::SigninView() {
  std::lock_guard lock(mu_);
  ExpireChallenges();
  Json pending = Json::array(), signed_in = Json::array();
  for (const auto& [key, c] : challenges_) (c.signed_in ? signed_in : pending).push_back(key);
  return Json{{"mode", SigninModeName(mode_)},
              {"poll_interval", poll_interval_},
              {"pending", pending},
              {"signed_in", signed_in},
              {"sessions", sessions_.size()}};
}

// Issues a session without any challenge, as POST /_sim/session asks.
std::string State::IssueSession() {
  std::lock_guard lock(mu_);
  std::string token = NewToken();
  sessions_.insert(token);
  Emit("signin: session token issued by control");
  return token;
}

// An empty token is never a session, whatever the set holds.
bool State::IsSession(std::string_view token) {
  std::lock_guard lock(mu_);
  return !token.empty() && sessions_.contains(token);
}

// Maps an agent token to the id of the card it was issued for. Register replaces the entry
// whenever it issues a new token for that card.
std::optional<std::string> State::AgentDevice(std::string_view token) {
  std::lock_guard lock(mu_);
  if (token.empty()) return std::nullopt;
  auto it = agent_tokens_.find(token);
  if (it == agent_tokens_.end()) return std::nullopt;
  return it->second;
}

// -------------------------------------------------------------- setup API

Reply State::Clients() {
  // Clients come in scenario order. Nothing here adds clients after ResetLocked, so the list is
  // fixed between resets.
  std::lock_guard lock(mu_);
  Json list = Json::array();
  for (const Client& c : clients_) list.push_back({{"id", c.id}, {"title", c.title}, {"code", c.code}});
  return Reply{200, std::move(list)};
}

// The client must exist even when it has no cards, so an unknown id gives 404 rather than an empty
// list. An empty kind means every kind.
Reply State::Devices(std::string_view client_id, std::string_view kind) {
  std::lock_guard lock(mu_);
  if (FindClient(client_id) == nullptr) return NoClient();
  Json list = Json::array();
  for (Device& d : devices_) {
    if (d.client_id == client_id && (kind.empty() || d.card.kind == kind)) {
      list.push_back(SetupDevice(d));
    }
  }
  return Reply{200, std::move(list)};
}

Reply State::Register(const Json& body) {
  if (!body.is_object()) return Unprocessable("ожидался JSON-объект");
  Fields f(body, "");
  const std::string client_id = f.Text("client_id");
  const std::string device_id = f.Text("device_id");
  const std::string number = f.Text("number");
  const std::string title = f.Text("title");
  const std::string kind = f.Text("kind");
  // The hostname is trimmed before the required check, so a name of only blanks counts as missing.
  const std::string hostname(text::TrimSpace(f.Text("hostname")));
  const std::string platform = f.Text("platform");
  const std::string tariff = f.Text("tariff");
  const bool force_new = f.Bool("force_new");
  // The want_ flags are read here only so that a wrongly typed one is refused; PlanFor reads them
  // again later.
  for (const char* k : {"want_rustdesk", "want_vnc", "want_zabbix"}) f.Bool(k);
  const Json* addresses = f.Array("addresses");
  if (!f.fault().empty()) return Unprocessable(f.fault());
  // Every address must be a text. An empty array is accepted.
  if (addresses && !std::all_of(addresses->begin(), addresses->end(),
                                [](const Json& a) { return a.is_string(); })) {
    return Unprocessable("поле \"addresses\": ожидался массив строк");
  }
  if (client_id.empty()) return Unprocessable("поле \"client_id\" обязательно");
  if (hostname.empty()) return Unprocessable("поле \"hostname\" обязательно");
  if (kind.empty()) return Unprocessable("поле \"kind\" обязательно");

  // The checks above run without the lock. Everything from the client lookup on sees one
  // consistent state.
  std::lock_guard lock(mu_);
  if (FindClient(client_id) == nullptr) return NoClient();

  Device* d = nullptr;
  bool existing = false, revived = false, replaced = false;
  if (!device_id.empty()) {
    d = FindDevice(device_id);
    if (d == nullptr) return NoDevice();
    if (d->client_id != client_id) return Unprocessable("карточка принадлежит другому клиенту");
    // A refused card answers 410, with detail as an object of uninstall and message; the message
    // falls back to a fixed Russian text. The card itself is left untouched.
    if (d->card.refused) {
      Emit(Format("register: card %s is retired for good, answered 410", d->card.id));
      return Reply{410, Json{{"detail",
                              {{"uninstall", d->card.refuse_uninstall},
                               {"message", d->card.refuse_message.empty()
                                               ? "устройство снято с обслуживания"
                                               : d->card.refuse_message}}}}};
    }
    existing = true;
    // Registering on a retired card revives it. replaced tells the client that another agent held
    // the card before.
    revived = d->card.status == "retired";
    replaced = d->card.has_agent;
  } else {
    const std::string shorthost = ShortHost(hostname);
    // An empty short name (".local") matches nothing, not every blank card.
    for (Device& other : devices_) {
      // force_new or an empty short name skips the whole search.
      if (force_new || shorthost.empty()) break;
      // Names are compared by short name, and only within the same client. "pc-01.corp" and
      // "PC-01" clash, but the same name under another client does not, whatever the card's
      // status.
      if (other.client_id == client_id && ShortHost(other.card.hostname) == shorthost) {
        const Card& c = other.card;
        Emit(Format("register: host %s is already on card %s, answered 409", shorthost, c.id));
        return Reply{409, Json{{"detail",
                                {{"code", "hostname_dupe"},
                                 {"message", Format("компьютер %s уже есть в карточке %s «%s»",
                                                    hostname, c.number, c.title)},
                                 {"device_id", c.id},
                                 {"number", c.number},
                                 {"title", c.title},
                                 {"kind", c.kind},
                                 {"status", c.status}}}}};
      }
    }
    // A fresh card takes the next free id and, if the request has no number, the next free number.
    // Its title falls back to the hostname.
    Device fresh;
    fresh.client_id = client_id;
    fresh.card.id = NextDeviceId();
    fresh.card.number = number.empty() ? NextNumber() : number;
    fresh.card.title = title.empty() ? hostname : title;
    fresh.card.tariff = tariff;
    devices_.push_back(std::move(fresh));
    d = &devices_.back();
  }

  // The card's earlier agent token stops working: one agent per card.
  if (!d->agent_token.empty()) agent_tokens_.erase(d->agent_token);
  d->agent_token = NewToken();
  agent_tokens_[d->agent_token] = d->card.id;
  d->card.has_agent = true;
  // Every registration, new or existing, resets status to "new" and clears the agent version until
  // a heartbeat reports one. Hostname and kind are overwritten with the request's values.
  d->card.status = "new";
  d->card.agent_version.clear();
  d->card.hostname = hostname;
  d->card.kind = kind;
  d->platform = platform;
  d->addresses = addresses ? *addresses : Json::array();

  Emit(Format("register: %s on card %s №%s (%s)%s", hostname, d->card.id, d->card.number,
              existing ? (revived ? "revived" : "existing") : "new",
              replaced ? ", earlier agent revoked" : ""));
  // The plan in this answer is built for this card, with placeholders, random passwords and
  // digests filled in.
  return Reply{200, Json{{"device_id", d->card.id},
                         {"agent_token", d->agent_token},
                         {"number", d->card.number},
                         {"title", d->card.title},
                         {"existing", existing},
                         {"replaced_agent", replaced},
                         {"revived", revived},
                         {"deploy", PlanFor(*d, body)}}};
}

// Stores the client's report whole, replacing any earlier one, and answers 204 with no body. Only
// the failed member is read, for the output line.
Reply State::Deployed(std::string_view device_id, const Json& body) {
  if (!body.is_object()) return Unprocessable("ожидался JSON-объект");
  std::lock_guard lock(mu_);
  Device* d = FindDevice(device_id);
  if (d == nullptr) return NoDevice();
  d->deployed = body;
  auto failed = body.find("failed");
  Emit(Format("deployed: card %s, failed %s", d->card.id,
              failed != body.end() ? failed->dump(-1, ' ', false, Json::error_handler_t::replace)
                                   : "[]"));
  return Reply{204, nullptr};
}

// Empty texts mean "leave unchanged", so this call cannot set a member to an empty value.
Reply State::Fix(std::string_view device_id, const Json& body) {
  if (!body.is_object()) return Unprocessable("ожидался JSON-объект");
  Fields f(body, "");
  const std::string number = f.Text("number"), title = f.Text("title"), kind = f.Text("kind");
  const std::string tariff = f.Text("tariff"), client_id = f.Text("client_id");
  if (!f.fault().empty()) return Unprocessable(f.fault());
  std::lock_guard lock(mu_);
  Device* d = FindDevice(device_id);
  if (d == nullptr) return NoDevice();
  // Checked before anything changes, so a refused move changes nothing.
  if (!client_id.empty() && FindClient(client_id) == nullptr) return NoClient();
  if (!number.empty()) d->card.number = number;
  if (!title.empty()) d->card.title = title;
  if (!kind.empty()) d->card.kind = kind;
  if (!tariff.empty()) d->card.tariff = tariff;
  if (!client_id.empty()) d->client_id = client_id;
  Emit(Format("fix: card %s now №%s, client %s", d->card.id, d->card.number, d->client_id));
  return Reply{200, StateOf(*d)};
}

Reply State::DeviceState(std::string_view device_id) {
  std::lock_guard lock(mu_);
  Device* d = FindDevice(device_id);
  if (d == nullptr) return NoDevice();
  return Reply{200, StateOf(*d)};
}

// -------------------------------------------------------------- agent API

Reply State::Inventory(std::string_view device_id, const Json& body) {
  // data must be an object; other members of the body are ignored.
  auto data = body.is_object() ? body.find("data") : body.end();
  if (!body.is_object() || data == body.end() || !data->is_object()) {
    return Unprocessable("поле \"data\": ожидался объект");
  }
  std::lock_guard lock(mu_);
  Device* d = FindDevice(device_id);
  if (d == nullptr) return NoDevice();
  // changed is true for the first inventory and whenever data differs in any member.
  const bool changed = d->inventory.is_null() || d->inventory != *data;
  d->inventory = *data;
  d->card.inventory_at = NowText();
  // An item is scheduled only once, at the first inventory of a card without one. The Settle call
  // right after assigns it at once when b24_delay is 0; otherwise it is assigned at the first read
  // after the delay.
  if (d->card.b24_item_id == 0 && !d->b24_due) d->b24_due = Clock::now() + scenario_.b24_delay;
  Settle(*d);
  Emit(Format("inventory: card %s, %d keys, %s", d->card.id, data->size(),
              changed ? "changed" : "unchanged"));
  return Reply{200, Json{{"changed", changed}}};
}

// version is optional. A successful SetOnline becomes 204 with no body, and its 404 for an unknown
// card is passed on.
Reply State::Heartbeat(std::string_view device_id, const Json& body) {
  if (!body.is_object()) return Unprocessable("ожидался JSON-объект");
  Fields f(body, "");
  const std::string version = f.Text("version");
  if (!f.fault().empty()) return Unprocessable(f.fault());
  Reply r = SetOnline(device_id, true, version);
  return r.status == 200 ? Reply{204, nullptr} : r;
}

// The plan is checked with the same rules as a scenario's deploy, against the scenario's files,
// before the lock is taken. A refused plan leaves the current one in place, and Reset brings back
// the scenario's plan.
Reply State::SetPlan(const Json& given) {
  if (!given.is_object()) return Reply{400, Json{{"detail", "the plan is an object"}}};
  std::vector<std::string> warnings;
  auto plan = ParseDeploy(&given, scenario_.files, warnings);
  if (!plan) return Reply{400, Json{{"detail", plan.error().Message()}}};
  std::lock_guard lock(mu_);
  plan_ = std::move(*plan);
  Emit("plan set by the control interface");
  return Reply{200, Json{{"ok", true}, {"warnings", warnings}}};
}

// Going offline keeps last_seen and the agent version. Going online stamps last_seen and replaces
// the version only when one is given.
Reply State::SetOnline(std::string_view device_id, bool online, const std::string& version) {
  std::lock_guard lock(mu_);
  Device* d = FindDevice(device_id);
  if (d == nullptr) return NoDevice();
  if (online) {
    d->card.status = "online";
    d->card.last_seen = NowText();
    if (!version.empty()) d->card.agent_version = version;
  } else {
    d->card.status = "offline";
  }
  Emit(Format("agent: card %s %s%s", d->card.id, d->card.status,
              d->card.agent_version.empty() ? "" : ", version " + d->card.agent_version));
  return Reply{200, StateOf(*d)};
}

// Builds the full picture for GET /_sim/state: StateOf plus the stored request data. The agent
// token itself is left out; only whether one was issued is shown.
Json State::Dump() {
  std::lock_guard lock(mu_);
  Json clients = Json::array(), devices = Json::array();
  for (const Client& c : clients_) clients.push_back({{"id", c.id}, {"title", c.title}, {"code", c.code}});
  for (Device& d : devices_) {
    Json j = StateOf(d);
    j["has_agent"] = d.card.has_agent;
    j["hostname"] = d.card.hostname;
    j["platform"] = d.platform;
    j["addresses"] = d.addresses;
    j["inventory"] = d.inventory;
    j["deployed"] = d.deployed;
    j["refused"] = d.card.refused;
    j["agent_token_issued"] = !d.agent_token.empty();
    devices.push_back(std::move(j));
  }
  return Json{{"signin_mode", SigninModeName(mode_)}, {"clients", clients}, {"devices", devices}};
}

// Linear search by exact path among the scenario's files. No lock is taken because scenario_ is
// only read after construction.
const FileDef* State::File(std::string_view path) const {
  for (const FileDef& f : scenario_.files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

}  // namespace velmo::sim
