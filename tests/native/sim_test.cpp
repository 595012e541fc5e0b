// velmo-sim, in process over TLS with certificates from scripts/make-test-ca.sh:
// the sign-in handshake, the setup and agent API, canned answers, the request
// log and what the simulator prints.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_log.h"
#include "sim_server.h"
#include "sim_state.h"

using namespace velmo::sim;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The source tree, given at build time, from which the certificate script and the scenario files
// are found.
const std::string kSource = VELMO_SOURCE_DIR;
// Read timeout for every client, well above the short delays these tests put on answers.
constexpr auto kClientTimeout = 20s;
// Upper bound for any waiting loop in these tests.
constexpr auto kWaitLimit = 10s;

// One set of certificates for the whole program, made by the demo's script.
class CertEnv : public ::testing::Environment {
 public:
  // Shared by every test; set once in SetUp before the first test runs and removed after the last.
  static fs::path dir;
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/velmo-sim-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // Both paths are single-quoted for the shell; the script's output is discarded, and a non-zero
    // exit stops the setup.
    const std::string cmd = "'" + kSource + "/scripts/make-test-ca.sh' '" + dir.string() + "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  void TearDown() override { fs::remove_all(dir); }
};
fs::path CertEnv::dir;
// Registered during static initialisation so the certificates exist before any test; googletest
// takes ownership of the environment.
[[maybe_unused]] auto* const kCertEnv = ::testing::AddGlobalTestEnvironment(new CertEnv);

std::string Cert(const char* name) { return (CertEnv::dir / name).string(); }

// The scenario file's errors are reported in the test that loads it.
Scenario TestScenario() {
  auto sc = LoadScenario(kSource + "/tools/velmo-sim/scenarios/test.json");
  EXPECT_TRUE(sc.ok()) << sc.error().Message();
  return std::move(sc).value();
}

// A request that got no response gives an empty Json instead of a parse.
Json J(const httplib::Result& r) { return r ? Json::parse(r->body, nullptr, false) : Json(); }

// An empty token sends no Authorization header at all, which is how the 401 cases test a missing
// token.
httplib::Headers Auth(const std::string& token) {
  return token.empty() ? httplib::Headers{} : httplib::Headers{{"Authorization", "Bearer " + token}};
}

class SimTest : public ::testing::Test {
 protected:
  // Every test gets a fresh server on the test scenario, so state from one test never reaches
  // another.
  void SetUp() override { Start(TestScenario()); }

  // cert names the pair name.crt and name.key in the certificate folder; output lines come from
  // server threads, so they are collected under out_mu_.
  void Start(Scenario sc, const std::string& cert = "localhost") {
    ServerOptions opt;
    opt.cert_file = Cert((cert + ".crt").c_str());
    opt.key_file = Cert((cert + ".key").c_str());
    opt.out = [this](const std::string& line) {
      std::lock_guard lock(out_mu_);
      out_.push_back(line);
    };
    auto s = Server::Start(std::move(sc), opt);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    // Replacing server_ destroys any earlier server, which is how tests restart with other
    // settings.
    server_ = std::move(s).value();
  }

  // A new client per request that trusts only the given CA file and checks the server's
  // certificate.
  httplib::Client Client(const std::string& ca = "velmo-test-ca.crt") {
    httplib::Client c(server_->base_url());
    c.set_ca_cert_path(Cert(ca.c_str()));
    c.enable_server_certificate_verification(true);
    c.set_read_timeout(kClientTimeout);
    return c;
  }

  httplib::Result Get(const std::string& path, const std::string& token = "") {
    return Client().Get(path, Auth(token));
  }
  httplib::Result Post(const std::string& path, const Json& body, const std::string& token = "") {
    return Client().Post(path, Auth(token), body.dump(), "application/json");
  }
  // Control endpoints take no token and must answer 200; the answer is parsed for the caller.
  Json Control(const std::string& path, const Json& body = Json::object()) {
    auto r = Client().Post(path, body.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200) << path << " " << (r ? r->body : "no answer");
    return J(r);
  }

  // The browser half and the wizard half of a sign-in; returns the token.
  std::string SignIn() {
    // The browser half sends the SHA-256 hex of the verifier as the challenge; the wizard half
    // then polls with the verifier itself and gets the token once the challenge is signed in.
    const std::string verifier = RandomVerifier();
    EXPECT_EQ(Get("/api/v1/auth/b24/login?desktop=" + Sha256Hex(verifier))->status, 200);
    Json poll = J(Post("/api/v1/auth/desktop/poll", {{"verifier", verifier}}));
    EXPECT_EQ(poll["ready"], true);
    return poll.value("token", "");
  }
  // Forty-eight characters, the length the poll accepts; 47 is refused further down.
  static std::string RandomVerifier() { return NewToken().substr(0, 48); }

  // Checks the status here so callers only deal with the JSON answer.
  Json Register(Json body, const std::string& token, int want_status = 200) {
    auto r = Post("/api/v1/setup/register", body, token);
    EXPECT_TRUE(r);
    if (!r) return Json();
    EXPECT_EQ(r->status, want_status) << body.dump() << " -> " << r->body;
    return J(r);
  }

  // Joins the collected output into one text, one line each.
  std::string Output() {
    std::lock_guard lock(out_mu_);
    std::string all;
    for (const auto& l : out_) all += l + "\n";
    return all;
  }

  std::unique_ptr<Server> server_;
  std::mutex out_mu_;
  std::vector<std::string> out_;
};

// A register body for a new pc card that wants RustDesk, VNC and Zabbix.
Json NewCard(const std::string& client, const std::string& host) {
  return {{"client_id", client}, {"hostname", host}, {"kind", "pc"}, {"want_rustdesk", true},
          {"want_vnc", true},    {"want_zabbix", true}};
}

// ------------------------------------------------------------------- TLS

TEST_F(SimTest, TlsIsAcceptedOnlyForTheTestCaAndTheNameLocalhost) {
  // A Result that tests false means the TLS handshake or the request failed.
  EXPECT_TRUE(Client().Get("/_sim/health"));
  // A client that trusts another CA refuses the server's certificate.
  EXPECT_FALSE(Client("untrusted-ca.crt").Get("/_sim/health"));

  // The certificate names localhost only, as Wine requires; 127.0.0.1 fails.
  httplib::Client by_ip("https://127.0.0.1:" + std::to_string(server_->port()));
  // Same CA as the working client, so only the host name differs.
  by_ip.set_ca_cert_path(Cert("velmo-test-ca.crt"));
  by_ip.enable_server_certificate_verification(true);
  // Connecting by IP fails the name check.
  EXPECT_FALSE(by_ip.Get("/_sim/health"));

  // The server restarts with a certificate from the untrusted set, so even the test CA client
  // refuses it.
  server_.reset();
  Start(TestScenario(), "untrusted-localhost");
  EXPECT_FALSE(Client().Get("/_sim/health"));
}

// --------------------------------------------------------------- sign-in

TEST_F(SimTest, SigninIssuesOneTokenToTheMatchingVerifierOnly) {
  // The challenge the browser page sees is the hash; only the matching verifier redeems it.
  const std::string verifier = RandomVerifier();
  const std::string challenge = Sha256Hex(verifier);
  auto page = Get("/api/v1/auth/b24/login?desktop=" + challenge);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // In the default mode the page reports the sign-in as done at once.
  EXPECT_NE(page->body.find("Вход выполнен"), std::string::npos);

  // An unknown verifier is not an error, just not ready.
  EXPECT_EQ(J(Post("/api/v1/auth/desktop/poll", {{"verifier", RandomVerifier()}})),
            Json({{"ready", false}}));
  // The challenge itself is no verifier.
  EXPECT_EQ(Post("/api/v1/auth/desktop/poll", {{"verifier", challenge}})->status, 422);

  // The first matching poll hands out the token.
  Json first = J(Post("/api/v1/auth/desktop/poll", {{"verifier", verifier}}));
  EXPECT_EQ(first["ready"], true);
  const std::string token = first.value("token", "");
  // Session tokens are 64 lower-case hex characters.
  EXPECT_TRUE(IsLowerHex(token, 64));
  // The token is issued once; a second poll with the same verifier is not ready again.
  EXPECT_EQ(J(Post("/api/v1/auth/desktop/poll", {{"verifier", verifier}})), Json({{"ready", false}}));
  // The challenge cannot be signed in a second time.
  EXPECT_EQ(Get("/api/v1/auth/b24/login?desktop=" + challenge)->status, 409);

  // The new token opens the setup API.
  EXPECT_EQ(Get("/api/v1/setup/clients", token)->status, 200);
}

// The challenge must be exactly 64 lower-case hex characters; empty, 63, 65, upper-case and
// non-hex values all give 400.
TEST_F(SimTest, SigninRejectsMalformedChallengesAndVerifiers) {
  const std::string hex64(64, 'a');
  for (const std::string& challenge :
       {std::string(), hex64.substr(1), hex64 + "a", std::string(64, 'A'), "g" + hex64.substr(1)}) {
    auto r = Get("/api/v1/auth/b24/login?desktop=" + challenge);
    EXPECT_EQ(r->status, 400) << challenge;
  }
  // A login without any challenge is refused too.
  EXPECT_EQ(Get("/api/v1/auth/b24/login")->status, 400);
  // Refused logins leave no signed-in challenge behind.
  EXPECT_EQ(J(Get("/_sim/signin"))["signed_in"], Json::array());

  // A missing verifier, a number, 47 characters or upper case are answered 422; a body that is not
  // JSON at all gives 400.
  for (const Json& body : {Json::object(), Json{{"verifier", 12}}, Json{{"verifier", std::string(47, 'a')}},
                           Json{{"verifier", std::string(48, 'A')}}}) {
    EXPECT_EQ(Post("/api/v1/auth/desktop/poll", body)->status, 422) << body.dump();
  }
  EXPECT_EQ(Client().Post("/api/v1/auth/desktop/poll", "{verifier", "application/json")->status, 400);
}

// In manual mode the page waits and the poll stays not ready until a complete call; complete
// reports how many challenges it finished.
TEST_F(SimTest, SigninModesHoldTheSessionBackUntilCompleted) {
  Control("/_sim/signin/mode", {{"mode", "manual"}});
  const std::string verifier = RandomVerifier();
  const std::string challenge = Sha256Hex(verifier);
  auto page = Get("/api/v1/auth/b24/login?desktop=" + challenge);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Ожидаем входа"), std::string::npos);
  EXPECT_EQ(J(Post("/api/v1/auth/desktop/poll", {{"verifier", verifier}}))["ready"], false);
  EXPECT_EQ(Control("/_sim/signin/complete")["completed"], 1);
  EXPECT_EQ(J(Post("/api/v1/auth/desktop/poll", {{"verifier", verifier}}))["ready"], true);

  // A test that stubs the browser completes a challenge no page has seen.
  const std::string unseen = RandomVerifier();
  // A complete call naming a challenge signs it in even though no page has asked for it.
  Control("/_sim/signin/complete", {{"challenge", Sha256Hex(unseen)}});
  EXPECT_EQ(J(Post("/api/v1/auth/desktop/poll", {{"verifier", unseen}}))["ready"], true);

  // In never mode nothing can be completed; complete answers 409 and the poll stays not ready.
  Control("/_sim/signin/mode", {{"mode", "never"}});
  const std::string never = RandomVerifier();
  EXPECT_EQ(Get("/api/v1/auth/b24/login?desktop=" + Sha256Hex(never))->status, 200);
  EXPECT_EQ(Client().Post("/_sim/signin/complete", "{}", "application/json")->status, 409);
  EXPECT_EQ(J(Post("/api/v1/auth/desktop/poll", {{"verifier", never}}))["ready"], false);
}

// The poll answer carries an interval only once one is set, by pace or by the scenario; a reset
// takes it out again.
TEST_F(SimTest, PollAnswersCarryTheIntervalTheTestSets) {
  const std::string verifier = RandomVerifier();
  EXPECT_EQ(J(Post("/api/v1/auth/desktop/poll", {{"verifier", verifier}})), Json({{"ready", false}}));
  Control("/_sim/signin/pace", {{"interval", 5}});
  EXPECT_EQ(J(Post("/api/v1/auth/desktop/poll", {{"verifier", verifier}})), Json({{"ready", false}, {"interval", 5}}));
  EXPECT_EQ(J(Get("/_sim/signin"))["poll_interval"], 5);
  // A string, an out-of-range value and a missing interval are each refused with 400.
  for (const Json& bad : {Json{{"interval", "5"}}, Json{{"interval", 4000}}, Json::object()}) {
    auto r = Client().Post("/_sim/signin/pace", bad.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad.dump();
  }
  Control("/_sim/reset");
  EXPECT_EQ(J(Post("/api/v1/auth/desktop/poll", {{"verifier", verifier}})), Json({{"ready", false}}));

  // poll_interval in the scenario applies from the start, with no control call.
  Scenario sc = TestScenario();
  sc.poll_interval = 7;
  Start(std::move(sc));
  EXPECT_EQ(J(Post("/api/v1/auth/desktop/poll", {{"verifier", verifier}}))["interval"], 7);
}

// ------------------------------------------------------------ setup API

TEST_F(SimTest, EveryProtectedCallNeedsItsOwnKindOfToken) {
  // Session tokens open the setup API, agent tokens open inventory and heartbeat; each case below
  // uses a missing, wrong or other-kind token.
  const std::string session = SignIn();
  const std::string agent = Register(NewCard("c1", "auth-pc"), session).value("agent_token", "");
  ASSERT_FALSE(agent.empty());
  struct Case {
    std::string method, path, token;
  };
  // Each of these must be 401 with a text detail and a WWW-Authenticate header of Bearer.
  const Case cases[] = {
      {"GET", "/api/v1/setup/clients", ""},
      {"GET", "/api/v1/setup/clients", agent},
      {"GET", "/api/v1/setup/clients", "0123"},
      {"GET", "/api/v1/setup/clients/c1/devices?kind=", agent},
      {"POST", "/api/v1/setup/register", agent},
      {"PATCH", "/api/v1/setup/devices/d1", ""},
      {"GET", "/api/v1/setup/devices/d1/state", agent},
      {"POST", "/api/v1/setup/devices/d1/deployed", ""},
      {"POST", "/api/v1/inventory", session},
      {"POST", "/api/v1/inventory", ""},
      {"POST", "/api/v1/agent/heartbeat", session},
  };
  for (const Case& c : cases) {
    auto cli = Client();
    // GET, POST with a small JSON body, or PATCH, picked by the case's method.
    auto r = c.method == "GET"    ? cli.Get(c.path, Auth(c.token))
             : c.method == "POST" ? cli.Post(c.path, Auth(c.token), "{\"data\":{}}", "application/json")
                                  : cli.Patch(c.path, Auth(c.token), "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << c.method << " " << c.path;
    EXPECT_TRUE(J(r)["detail"].is_string());
    EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Bearer");
  }
}

// Client ids can hold a slash, so the path has to carry it percent-encoded.
TEST_F(SimTest, ClientsAndTheirCardsWithAnEncodedClientId) {
  const std::string token = SignIn();
  Json clients = J(Get("/api/v1/setup/clients", token));
  ASSERT_EQ(clients.size(), 3u);
  // The first client, in full.
  EXPECT_EQ(clients[0], Json({{"id", "c1"}, {"title", "ООО Ромашка-Сервис"}, {"code", "ROM"}}));
  EXPECT_EQ(clients[1]["id"], "org/42");

  // org%2F42 is client org/42, which has one card.
  Json cards = J(Get("/api/v1/setup/clients/org%2F42/devices?kind=", token));
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0], Json({{"id", "d6"}, {"number", "0006"}, {"title", "Петров"}, {"kind", "pc"},
                            {"status", "online"}, {"last_seen", ""}, {"has_agent", true},
                            {"hostname", "petrov"}}));
  // The slash left bare is another path, not this client.
  EXPECT_EQ(Get("/api/v1/setup/clients/org/42/devices?kind=", token)->status, 404);

  // An empty kind lists all five of c1's cards, and kind=laptop filters them; a missing kind
  // parameter is accepted, and a client without cards gives an empty array.
  EXPECT_EQ(J(Get("/api/v1/setup/clients/c1/devices?kind=", token)).size(), 5u);
  Json laptops = J(Get("/api/v1/setup/clients/c1/devices?kind=laptop", token));
  ASSERT_EQ(laptops.size(), 1u);
  EXPECT_EQ(laptops[0]["id"], "d2");
  EXPECT_EQ(J(Get("/api/v1/setup/clients/c3/devices", token)), Json::array());

  // An unknown client is 404 with a text detail.
  auto unknown = Get("/api/v1/setup/clients/nope/devices?kind=", token);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_TRUE(J(unknown)["detail"].is_string());
}

// Each case runs on a freshly reset server with a new session, so the numbers and cards always
// start from the scenario's.
TEST_F(SimTest, RegisterCreatesBindsRevivesOrRefuses) {
  struct Case {
    const char* name;
    Json body;
    int status;
    // Null means only a text detail is checked.
    Json expect;  // members the answer must have (for 4xx: of "detail")
  };
  auto card = [](const char* client, const char* host, Json extra = Json::object()) {
    Json b = NewCard(client, host);
    b.update(extra);
    return b;
  };
  // New cards are numbered from "100"; a host name that matches an existing card of the same
  // client despite case, spaces and domain gives 409 with that card, unless force_new is set;
  // binding by device_id reports existing, replaced_agent and revived as the card was.
  const Case cases[] = {
      {"new card", card("c1", "new-pc"), 200,
       {{"existing", false}, {"replaced_agent", false}, {"revived", false}, {"number", "100"}, {"title", "new-pc"}}},
      {"new card with its own number and title", card("c1", "x", {{"number", "N-7"}, {"title", "Касса"}}), 200,
       {{"number", "N-7"}, {"title", "Касса"}}},
      {"host name of a card, in another form", card("c1", " PC-01.corp.local "), 409,
       {{"code", "hostname_dupe"}, {"device_id", "d1"}, {"number", "0001"}, {"title", "PC-01"},
        {"kind", "pc"}, {"status", "online"}}},
      {"same host name at another client", card("c1", "petrov"), 200, {{"existing", false}}},
      {"force_new despite the host name", card("c1", "pc-01", {{"force_new", true}}), 200,
       {{"existing", false}, {"number", "100"}}},
      {"bind a card without agent", card("c1", "nb-02", {{"device_id", "d2"}}), 200,
       {{"device_id", "d2"}, {"existing", true}, {"replaced_agent", false}, {"revived", false}}},
      {"bind a card with an agent", card("c1", "pc-01", {{"device_id", "d1"}}), 200,
       {{"existing", true}, {"replaced_agent", true}, {"revived", false}}},
      {"bind a retired card", card("c1", "old-03", {{"device_id", "d3"}}), 200,
       {{"existing", true}, {"revived", true}}},
      {"bind a card retired for good", card("c1", "gone-04", {{"device_id", "d4"}}), 410,
       {{"uninstall", "all"}, {"message", "устройство списано"}}},
      {"unknown client", card("zz", "a"), 404, nullptr},
      {"card of another client", card("c1", "a", {{"device_id", "d6"}}), 422, nullptr},
      {"blank host name", card("c1", "  "), 422, nullptr},
      {"wrong member type", card("c1", "a", {{"want_vnc", "yes"}}), 422, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Control("/_sim/reset");
    const std::string session = SignIn();
    Json r = Register(c.body, session, c.status);
    // For an error the members sit inside detail; for 200, at the top of the answer.
    const Json& got = c.status == 200 ? r : r["detail"];
    if (c.expect.is_null()) {
      EXPECT_TRUE(got.is_string());
      continue;
    }
    // Only the listed members are checked; the others may take any value.
    for (const auto& [k, v] : c.expect.items()) EXPECT_EQ(got[k], v) << k;
    // A host name conflict also has to carry a message.
    if (c.status == 409) {
      EXPECT_FALSE(got.value("message", "").empty());
    }
    if (c.status == 200) {
      // Every successful registration hands out an agent token of 64 lower-case hex characters.
      EXPECT_TRUE(IsLowerHex(r.value("agent_token", ""), 64));
    }
  }
}

// The plan in deploy carries every key even for tools that are off; Zabbix's host name is the card
// number.
TEST_F(SimTest, RegisterPlanIsCompleteAndHonoursTheEngineersChoices) {
  const std::string token = SignIn();
  Json body = NewCard("c1", "plan-pc");
  // The engineer turning VNC off has to show in the plan.
  body["want_vnc"] = false;
  Json r = Register(body, token);
  const Json& plan = r["deploy"];
  for (const char* key : {"rustdesk", "rustdesk_msi_url", "rustdesk_host", "rustdesk_relay", "rustdesk_key",
                          "rustdesk_api", "rustdesk_password", "vnc", "vnc_msi_url", "vnc_port",
                          "vnc_password", "zabbix", "zabbix_msi_url", "zabbix_server", "zabbix_hostname",
                          "zabbix_classic", "bginfo", "bginfo_exe_url", "bginfo_config_url", "smartmontools",
                          "smartmontools_url"}) {
    EXPECT_TRUE(plan.contains(key)) << key;
  }
  EXPECT_EQ(plan["vnc"], false);
  EXPECT_EQ(plan["rustdesk"], true);
  EXPECT_EQ(plan["zabbix_hostname"], r["number"]);
  // Every plan path is served.
  for (const char* key : {"rustdesk_msi_url", "bginfo_config_url", "smartmontools_url"}) {
    // Each plan path answers a HEAD request, so the plan never points at something missing.
    EXPECT_EQ(Client().Head(plan[key].get<std::string>())->status, 200) << key;
  }
}

// The digests for the served packages are computed from the bodies actually served; require_signed
// is false unless set.
TEST_F(SimTest, PlansCarryTheServedPackagesDigestsUnlessTheyGiveTheirOwn) {
  std::string token = SignIn();
  Json plan = Register(NewCard("c1", "digest-pc"), token)["deploy"];
  EXPECT_EQ(plan["require_signed"], false);
  const std::pair<const char*, const char*> members[] = {
      {"vnc_msi_url", "vnc_msi_sha256"},       {"zabbix_msi_url", "zabbix_msi_sha256"},
      {"smartmontools_url", "smartmontools_sha256"}, {"bginfo_exe_url", "bginfo_exe_sha256"},
      {"bginfo_config_url", "bginfo_config_sha256"}};
  for (const auto& [url, digest] : members) {
    auto body = Get(plan[url].get<std::string>());
    ASSERT_TRUE(body && body->status == 200) << url;
    // The digest must match the downloaded body.
    EXPECT_EQ(plan[digest], Sha256Hex(body->body)) << digest;
  }
  // A generated file of 256 MiB is not hashed for every registration.
  EXPECT_FALSE(plan.contains("rustdesk_msi_sha256"));

  // A digest the plan gives is sent as given, a wrong one too; null leaves it out.
  const std::string wrong(64, '0');
  // A plan given by control keeps a wrong digest as given, and null removes that digest from the
  // plan.
  Control("/_sim/deploy", {{"vnc", true}, {"vnc_msi_url", "/files/vnc.msi"}, {"vnc_msi_sha256", wrong},
                           {"smartmontools", true}, {"smartmontools_url", "/files/smartmontools.exe"},
                           {"smartmontools_sha256", nullptr}, {"require_signed", true}});
  token = SignIn();
  plan = Register(NewCard("c1", "wrong-digest-pc"), token)["deploy"];
  EXPECT_EQ(plan["vnc_msi_sha256"], wrong);
  EXPECT_FALSE(plan.contains("smartmontools_sha256")) << plan.dump();
  EXPECT_EQ(plan["require_signed"], true);
  // A digest that is not a string is refused.
  auto bad = Client().Post("/_sim/deploy", Json{{"vnc_msi_sha256", 5}}.dump(), "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400) << bad->body;
}

TEST_F(SimTest, APlanSetByControlHoldsUntilTheReset) {
  // A switch that is not a boolean is refused.
  auto bad = Client().Post("/_sim/deploy", Json{{"vnc", "yes"}}.dump(), "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400) << bad->body;
  // A protocol-relative URL is refused, keeping plan paths on this server.
  auto badURL = Client().Post("/_sim/deploy", Json{{"vnc_msi_url", "//elsewhere/x.msi"}}.dump(), "application/json");
  ASSERT_TRUE(badURL);
  EXPECT_EQ(badURL->status, 400) << badURL->body;

  // The {random8} placeholder becomes an 8-character password in each plan.
  Control("/_sim/deploy", {{"vnc", true}, {"vnc_msi_url", "/files/vnc.msi"}, {"vnc_password", "{random8}"}});
  std::string token = SignIn();
  Json plan = Register(NewCard("c1", "set-plan-pc"), token)["deploy"];
  EXPECT_EQ(plan["vnc"], true);
  // A set plan replaces the scenario's as a whole: tools it does not name are off.
  EXPECT_EQ(plan["rustdesk"], false);  // what the set plan leaves out is off
  EXPECT_EQ(plan["vnc_password"].get<std::string>().size(), 8u);

  // A reset goes back to the scenario's plan.
  Control("/_sim/reset");
  token = SignIn();
  plan = Register(NewCard("c1", "reset-plan-pc"), token)["deploy"];
  EXPECT_EQ(plan["rustdesk"], true);  // the scenario's plan again
  EXPECT_EQ(plan["vnc_password"], "vncpass1");
}

// A new card starts as new, with no inventory and no Bitrix24 item.
TEST_F(SimTest, AgentTokenCarriesInventoryAndHeartbeatUntilTheCardIsReboundAgain) {
  const std::string token = SignIn();
  Json reg = Register(NewCard("c1", "agent-pc"), token);
  const std::string id = reg["device_id"], agent = reg["agent_token"];
  auto state = [&] { return J(Get("/api/v1/setup/devices/" + id + "/state", token)); };
  EXPECT_EQ(state()["status"], "new");
  EXPECT_EQ(state()["inventory_at"], "");
  EXPECT_EQ(state()["b24_item_id"], 0);

  const Json inv = {{"data", {{"cpu", "x86"}, {"ram_gb", "16"}}}};
  // changed is true only when the data differ from the last stored inventory, so sending the same
  // data again gives false.
  EXPECT_EQ(J(Post("/api/v1/inventory", inv, agent)), Json({{"changed", true}}));
  EXPECT_EQ(J(Post("/api/v1/inventory", inv, agent)), Json({{"changed", false}}));
  EXPECT_EQ(J(Post("/api/v1/inventory", {{"data", {{"cpu", "arm"}}}}, agent)), Json({{"changed", true}}));
  // data that is not an object is 422.
  EXPECT_EQ(Post("/api/v1/inventory", {{"data", "x"}}, agent)->status, 422);
  EXPECT_NE(state()["inventory_at"], "");
  // The inventory creates a Bitrix24 item whose id is above the scenario's own items.
  EXPECT_GT(state()["b24_item_id"].get<int64_t>(), 11);  // above every scenario item

  // A heartbeat answers 204 and makes the card online with the sent version.
  EXPECT_EQ(Post("/api/v1/agent/heartbeat", {{"version", "2.0.1"}}, agent)->status, 204);
  Json online = state();
  EXPECT_EQ(online["status"], "online");
  EXPECT_EQ(online["agent_version"], "2.0.1");
  EXPECT_NE(online["last_seen"], "");
  EXPECT_EQ(online["client_title"], "ООО Ромашка-Сервис");

  // Binding the card again gives a new agent token; the old one stops working and the card goes
  // back to new.
  Json again = NewCard("c1", "agent-pc");
  again["device_id"] = id;
  Json rebound = Register(again, token);
  EXPECT_EQ(rebound["replaced_agent"], true);
  EXPECT_EQ(Post("/api/v1/inventory", inv, agent)->status, 401);
  EXPECT_EQ(Post("/api/v1/inventory", inv, rebound["agent_token"])->status, 200);
  EXPECT_EQ(state()["status"], "new");

  // The control stand-in for an agent that has not been written yet.
  EXPECT_EQ(Control("/_sim/devices/" + id + "/online", {{"version", "9"}})["status"], "online");
  // The control calls set a card online or offline directly.
  EXPECT_EQ(Control("/_sim/devices/" + id + "/offline")["status"], "offline");
}

// With b24_delay set, the Bitrix24 item appears only some time after the inventory, so the state
// first shows 0 and is then polled until it changes or kWaitLimit passes.
TEST_F(SimTest, Bitrix24ItemFollowsTheInventoryAfterTheScenarioDelay) {
  server_.reset();
  Scenario sc = TestScenario();
  sc.b24_delay = 300ms;
  Start(std::move(sc));
  const std::string token = SignIn();
  Json reg = Register(NewCard("c3", "late-pc"), token);
  const std::string path = "/api/v1/setup/devices/" + reg["device_id"].get<std::string>() + "/state";
  ASSERT_EQ(Post("/api/v1/inventory", {{"data", Json::object()}}, reg["agent_token"])->status, 200);
  EXPECT_EQ(J(Get(path, token))["b24_item_id"], 0);
  // The loop stops at the deadline, so a missing item fails the check instead of hanging the test.
  const auto deadline = Clock::now() + kWaitLimit;
  while (J(Get(path, token))["b24_item_id"] == 0 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_GT(J(Get(path, token))["b24_item_id"].get<int64_t>(), 0);
}

// PATCH changes only the members sent; moving the card to another client changes its client title
// and the client's card list.
TEST_F(SimTest, FixChangesOnlyWhatIsSentAndMovesTheCard) {
  const std::string token = SignIn();
  auto fix = [&](const std::string& id, const Json& body) {
    return Client().Patch("/api/v1/setup/devices/" + id, Auth(token), body.dump(), "application/json");
  };
  Json moved = J(fix("d2", {{"number", "0777"}, {"client_id", "org/42"}}));
  EXPECT_EQ(moved["number"], "0777");
  EXPECT_EQ(moved["title"], "Ноутбук");
  EXPECT_EQ(moved["client_id"], "org/42");
  EXPECT_EQ(moved["client_title"], "ИП Петров");
  EXPECT_EQ(J(Get("/api/v1/setup/clients/org%2F42/devices?kind=", token)).size(), 2u);

  // An unknown client refuses the whole patch, so the title sent with it is not applied either.
  EXPECT_EQ(fix("d2", {{"title", "Другой"}, {"client_id", "nope"}})->status, 404);
  EXPECT_EQ(J(Get("/api/v1/setup/devices/d2/state", token))["title"], "Ноутбук");
  // An unknown card is 404.
  EXPECT_EQ(fix("missing", Json::object())->status, 404);
  // A member of the wrong type is 422.
  EXPECT_EQ(fix("d2", {{"kind", 5}})->status, 422);
}

// The deployment report is answered 204 with no body and stored exactly as sent, as the state dump
// shows.
TEST_F(SimTest, DeploymentReportIsStored) {
  const std::string token = SignIn();
  const Json report = {{"rustdesk_id", "123 456 789"}, {"failed", {"vnc"}}, {"log", {"RustDesk: ok"}}};
  auto r = Post("/api/v1/setup/devices/d1/deployed", report, token);
  EXPECT_EQ(r->status, 204);
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(Post("/api/v1/setup/devices/nope/deployed", Json::object(), token)->status, 404);
  const Json dump = J(Get("/_sim/state"));
  for (const Json& d : dump["devices"]) {
    if (d["id"] == "d1") {
      EXPECT_EQ(d["deployed"], report);
    }
  }
}

// ------------------------------------------------------------- downloads

TEST_F(SimTest, DownloadsStreamGeneratedContentAndFilesFromDisk) {
  // The generated agent is 1 MiB of GeneratedByte(i); it is sampled every 4093 bytes rather than
  // byte by byte.
  auto agent = Get("/dist/velmo-agent.exe");
  ASSERT_EQ(agent->status, 200);
  ASSERT_EQ(agent->body.size(), 1048576u);
  for (size_t i = 0; i < agent->body.size(); i += 4093) {
    ASSERT_EQ(static_cast<uint8_t>(agent->body[i]), GeneratedByte(i)) << i;
  }
  // A range request gives 206 with ten bytes from offset 70000 of the same generated content.
  auto range = Client().Get("/dist/velmo-agent.exe", {{"Range", "bytes=70000-70009"}});
  ASSERT_EQ(range->status, 206);
  ASSERT_EQ(range->body.size(), 10u);
  EXPECT_EQ(static_cast<uint8_t>(range->body[0]), GeneratedByte(70000));
  // HEAD announces the 256 MiB size without sending the body.
  EXPECT_EQ(Client().Head("/files/rustdesk.msi")->get_header_value("Content-Length"), "268435456");
  EXPECT_EQ(Get("/files/bginfo/velmo.bgi")->body, "bgi-test-config\n");
  EXPECT_EQ(Get("/dist/other.exe")->status, 404);
  // Downloads refuse POST with 405.
  EXPECT_EQ(Post("/dist/velmo-agent.exe", Json::object())->status, 405);

  // A 200000-byte file of i*7 mod 256 written to the certificate folder, which the scenario uses
  // as its base.
  const fs::path file = CertEnv::dir / "payload.bin";
  std::string payload(200000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 % 256);
  std::ofstream(file, std::ios::binary) << payload;
  // The served path has a space in it, so the request has to use %20.
  const Json files = Json::array({Json{{"path", "/files/a b.bin"}, {"file", file.filename().string()}}});
  auto sc = ParseScenario(Json{{"clients", Json::array()}, {"files", files}}, CertEnv::dir);
  ASSERT_TRUE(sc.ok()) << sc.error().Message();
  // The agent from disk takes the place of the scenario's generated one.
  const fs::path agent_file = CertEnv::dir / "velmo-agent.exe";
  std::ofstream(agent_file, std::ios::binary) << "MZ agent";
  // A generated agent entry is added first, so ServeFile has something to replace; a falsy result
  // means the disk file took its place, and a missing file gives an error.
  sc->files.push_back(FileDef{.path = kAgentPath, .size = 1048576});
  ASSERT_FALSE(ServeFile(*sc, kAgentPath, agent_file));
  EXPECT_TRUE(ServeFile(*sc, kAgentPath, CertEnv::dir / "missing.exe"));
  server_.reset();
  Start(std::move(sc).value());
  // Files from disk come back byte for byte.
  EXPECT_EQ(Get("/files/a%20b.bin")->body, payload);
  EXPECT_EQ(Get("/dist/velmo-agent.exe")->body, "MZ agent");
}

// ------------------------------------------------------- canned answers

TEST_F(SimTest, CannedAnswersComeCountedThenNormalHandlingResumes) {
  // A canned rule answers instead of the real handler for count requests, then is used up; the
  // method is matched in any letter case.
  const std::string token = SignIn();
  Control("/_sim/canned", {{"method", "get"}, {"path", "/api/v1/setup/clients"}, {"status", 503},
                           {"json", {{"detail", "перегрузка"}}}, {"count", 3}});
  for (int i = 0; i < 3; ++i) {
    auto r = Get("/api/v1/setup/clients", token);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(J(r), Json({{"detail", "перегрузка"}}));
  }
  EXPECT_EQ(Get("/api/v1/setup/clients", token)->status, 200);

  const std::string raw(1000, 'x');
  // Canned paths match the encoded path and ignore the query string; a raw body is sent as given.
  Control("/_sim/canned", {{"method", "GET"}, {"path", "/api/v1/setup/clients/org%2F42/devices"},
                           {"status", 400}, {"body", raw}});
  auto r = Get("/api/v1/setup/clients/org%2F42/devices?kind=", token);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, raw);

  // A canned answer can redirect through a location header.
  Control("/_sim/canned", {{"method", "GET"}, {"path", "/dist/velmo-agent.exe"}, {"status", 302},
                           {"location", "/files/vnc.msi"}});
  auto redirect = Get("/dist/velmo-agent.exe");
  EXPECT_EQ(redirect->status, 302);
  EXPECT_EQ(redirect->get_header_value("Location"), "/files/vnc.msi");
  // Used-up rules disappear from the list.
  EXPECT_EQ(J(Get("/_sim/canned")), Json::array());
}

// A small rule can make a big body: "[0," repeated 400000 times is 1,200,000 bytes.
TEST_F(SimTest, CannedBodiesCanBeLargeOrCutShort) {
  // Over the client's 1 MiB limit, from a small rule.
  Control("/_sim/canned", {{"method", "GET"}, {"path", "/api/v1/setup/clients"}, {"status", 200},
                           {"body", "[0,"}, {"repeat", 400000}});
  auto big = Get("/api/v1/setup/clients");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), 1200000u);
  EXPECT_TRUE(big->body.starts_with("[0,[0,"));

  // The whole length announced, part of it sent, the connection dropped.
  Control("/_sim/canned", {{"method", "GET"}, {"path", "/files/tool.msi"}, {"status", 200},
                           {"body", std::string(1000, 'x')}, {"cut_after", 100}});
  // cut_after announces all 1000 bytes but drops the connection after 100, so the client must not
  // see a whole 200 answer.
  auto cut = Get("/files/tool.msi");
  EXPECT_FALSE(cut && cut->status == 200 && cut->body.size() == 1000u);
  // The cut rule is used up too.
  EXPECT_EQ(J(Get("/_sim/canned")), Json::array());

  // A repeat of zero, a negative cut_after, and 1024 bytes repeated 2^24 times (16 GiB) are all
  // refused.
  for (const Json& rule : {Json{{"method", "GET"}, {"path", "/x"}, {"status", 200}, {"body", "x"}, {"repeat", 0}},
                           Json{{"method", "GET"}, {"path", "/x"}, {"status", 200}, {"cut_after", -1}},
                           Json{{"method", "GET"}, {"path", "/x"}, {"status", 200}, {"body", std::string(1024, 'x')},
                                {"repeat", 1 << 24}}}) {
    EXPECT_EQ(Client().Post("/_sim/canned", rule.dump(), "application/json")->status, 400) << rule.dump();
  }
}

// A rule with only a delay holds the real answer back and then lets it through.
TEST_F(SimTest, CannedDelayIsBoundedAndEndsWhenTheServerStops) {
  const std::string token = SignIn();
  Control("/_sim/canned", {{"method", "GET"}, {"path", "/api/v1/setup/clients"}, {"delay_ms", 300}});
  const auto t0 = Clock::now();
  EXPECT_EQ(Get("/api/v1/setup/clients", token)->status, 200);  // late, but the real answer
  EXPECT_GE(Clock::now() - t0, 300ms);

  // Refused: a delay over kMaxCannedDelay, a count of zero, a rule that neither answers nor
  // delays, a rule on a control path, and a rule with both json and body.
  const Json refused[] = {
      {{"method", "GET"}, {"path", "/x"}, {"delay_ms", std::chrono::milliseconds(kMaxCannedDelay).count() + 1}},
      {{"method", "GET"}, {"path", "/x"}, {"status", 200}, {"count", 0}},
      {{"method", "GET"}, {"path", "/x"}},
      {{"method", "GET"}, {"path", "/_sim/reset"}, {"status", 500}},
      {{"method", "GET"}, {"path", "/x"}, {"status", 200}, {"json", 1}, {"body", "1"}},
  };
  for (const Json& rule : refused) {
    EXPECT_EQ(Client().Post("/_sim/canned", rule.dump(), "application/json")->status, 400) << rule.dump();
  }

  // A 60-second delay the test will not wait out; stopping the server has to end it.
  Control("/_sim/canned", {{"method", "GET"}, {"path", "/api/v1/setup/clients"}, {"status", 200},
                           {"delay_ms", 60000}});
  std::thread slow([&] { (void)Get("/api/v1/setup/clients", token); });
  // The loop waits until the rule is taken, meaning the request is inside its delay, and gives up
  // at the deadline.
  const auto deadline = Clock::now() + kWaitLimit;
  while (J(Get("/_sim/canned")).size() == 1 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  const auto stop_started = Clock::now();
  server_->Stop();
  slow.join();
  // Stop ends the delayed request promptly instead of waiting the full minute.
  EXPECT_LT(Clock::now() - stop_started, 5s);
}

// ------------------------------------------------- request log, secrets

TEST_F(SimTest, RequestLogIsVerbatimOnlyWhenAskedAndOutputNeverShowsSecrets) {
  // The sign-in is done by hand so the exact poll body is known and can be compared with the raw
  // log.
  const std::string verifier = RandomVerifier();
  Get("/api/v1/auth/b24/login?desktop=" + Sha256Hex(verifier));
  const std::string poll_body = "{\"verifier\":\"" + verifier + "\"}";
  const std::string token = J(Client().Post("/api/v1/auth/desktop/poll", poll_body, "application/json"))["token"];
  Json reg = Register(NewCard("c1", "log-pc"), token);
  Post("/api/v1/inventory", {{"data", {{"a", "1"}}}}, reg["agent_token"]);

  // raw=1 returns requests verbatim; path filters them.
  Json raw = J(Get("/_sim/requests?raw=1&path=/api/v1/auth/desktop/poll"));
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0]["method"], "POST");
  EXPECT_EQ(raw[0]["body"], poll_body);
  EXPECT_EQ(raw[0]["headers"]["content-type"], "application/json");
  // The poll was sent without a token.
  EXPECT_FALSE(raw[0]["headers"].contains("authorization"));

  Json reg_raw = J(Get("/_sim/requests?raw=1&method=POST&path=/api/v1/setup/register"));
  ASSERT_EQ(reg_raw.size(), 1u);
  // The raw log keeps the real Authorization header.
  EXPECT_EQ(reg_raw[0]["headers"]["authorization"], "Bearer " + token);
  EXPECT_EQ(reg_raw[0]["json"], NewCard("c1", "log-pc"));

  // Four requests: login, poll, register and inventory.
  Json shown = J(Get("/_sim/requests"));
  ASSERT_EQ(shown.size(), 4u);  // control calls are not logged
  // The second entry is the poll, with its verifier redacted.
  EXPECT_EQ(shown[1]["json"]["verifier"], kRedacted);
  EXPECT_EQ(shown[2]["headers"]["authorization"], "Bearer <redacted>");
  const std::string everything = shown.dump();
  const std::string printed = Output();
  // None of the verifier, tokens or plan passwords may appear in the redacted log or the printed
  // output.
  const std::vector<std::string> secrets = {
      verifier, token, reg["agent_token"].get<std::string>(),
      reg["deploy"]["rustdesk_password"].get<std::string>(), reg["deploy"]["vnc_password"].get<std::string>()};
  for (const std::string& secret : secrets) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
    EXPECT_EQ(printed.find(secret), std::string::npos) << secret;
  }
  // Printed lines take the form method, path, status.
  EXPECT_NE(printed.find("POST /api/v1/setup/register 200"), std::string::npos) << printed;

  // since returns only entries after the given sequence number; after the last there are none.
  const uint64_t last = shown.back()["seq"];
  EXPECT_EQ(J(Get("/_sim/requests?since=" + std::to_string(last))), Json::array());
  // DELETE empties the request log.
  EXPECT_EQ(Client().Delete("/_sim/requests")->status, 200);
  EXPECT_EQ(J(Get("/_sim/requests")), Json::array());
}

// Redact finds secrets by member name in any letter case ("Token") and at any depth, inside arrays
// too, and leaves every other member alone.
TEST(SimRedact, SecretsAreFoundByNameAtAnyDepth) {
  EXPECT_EQ(Redact(Json::parse(R"({"verifier":"v","Token":"t","deploy":{"vnc_password":"p","vnc_port":1},
                                  "list":[{"agent_token":"a"}],"hostname":"h"})")),
            Json::parse(R"({"verifier":"<redacted>","Token":"<redacted>",
                            "deploy":{"vnc_password":"<redacted>","vnc_port":1},
                            "list":[{"agent_token":"<redacted>"}],"hostname":"h"})"));
  // Only the token and access_token values are replaced; other parameters stay, the empty one
  // included.
  EXPECT_EQ(RedactQuery("desktop=abc&token=s3&x=&access_token=q"),
            "desktop=abc&token=<redacted>&x=&access_token=<redacted>");
  // Authorization keeps its scheme and hides the credential.
  EXPECT_EQ(RedactHeader("authorization", "Bearer s3"), "Bearer <redacted>");
  // A cookie is hidden whole.
  EXPECT_EQ(RedactHeader("Cookie", "id=s3"), "<redacted>");
  EXPECT_EQ(RedactHeader("content-type", "application/json"), "application/json");
  // A body that is not JSON is shown only as its size, 8 bytes for "token=s3".
  EXPECT_EQ(RedactBody("token=s3"), "<8 bytes, not JSON>");
}

// ------------------------------------------------------------- scenarios

TEST(SimScenario, MistakesInAScenarioAreNamed) {
  // Each bad scenario must fail with a message naming the part at fault.
  const struct {
    const char* doc;
    const char* message;
  } cases[] = {
      {R"({"clients":[],"signin":"sometimes"})", "signin"},
      {R"({"clients":[],"colour":1})", "unknown key \"colour\""},
      {R"({"clients":[{"id":"a","title":"A"},{"id":"a","title":"B"}]})", "client id \"a\" twice"},
      {R"({"clients":[{"id":"a","title":"A","devices":[{"id":"x"},{"id":"x"}]}]})", "device id \"x\" twice"},
      {R"({"clients":[{"id":"a","title":"A","devices":[{"id":"x","has_agent":"yes"}]}]})", "has_agent"},
      {R"({"clients":[],"deploy":{"vnc_msi_url":"files/vnc.msi"}})", "deploy.vnc_msi_url"},
      {R"({"clients":[],"deploy":{"vnc_port":70000}})", "vnc_port"},
      {R"({"clients":[],"files":[{"path":"/f","size":1,"content":"x"}]})", "exactly one"},
      {R"({"clients":[],"files":[{"path":"/api/v1/x","size":1}]})", "outside /api/"},
      {R"({"clients":[],"files":[{"path":"/f","file":"no-such-file"}]})", "no such file"},
  };
  for (const auto& c : cases) {
    // The base folder does not exist, so a file reference cannot be found in it.
    auto sc = ParseScenario(Json::parse(c.doc), "/nonexistent");
    ASSERT_FALSE(sc.ok()) << c.doc;
    EXPECT_NE(sc.error().Message().find(c.message), std::string::npos) << sc.error().Message();
  }
  // A key starting with an underscore is accepted as a note; a deploy path that no file serves is
  // a warning, not an error.
  auto ok = ParseScenario(Json::parse(R"({"clients":[],"deploy":{"vnc_msi_url":"/v.msi"},"_note":"x"})"), "/");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  // Deploy keys the scenario leaves out are filled in, switches off.
  EXPECT_EQ(ok->deploy["vnc"], false);  // every Deploy key is there
  ASSERT_EQ(ok->warnings.size(), 1u);  // the plan path no file serves
  // The demo scenario shipped with the simulator must parse too.
  EXPECT_TRUE(LoadScenario(kSource + "/tools/velmo-sim/scenarios/demo.json").ok());
}

}  // namespace
