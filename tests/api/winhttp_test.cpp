// The WinHTTP transport and the API client under Wine against velmo-sim over
// HTTPS (started by run-with-sim.sh): every operation round trip, what goes
// on the wire, certificate refusal, the program's own time limit, redirects,
// streaming and the error texts. Secrets (tokens, the verifier) are compared
// without being printed.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/hostname.h"
#include "core/format.h"
#include "net/winhttp.h"
#include "sim_control.h"

using namespace velmo;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

using velmo::testing::Control;
using velmo::testing::Logged;
using velmo::testing::SimTransport;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Sha256Hex(const std::string& data) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char digest[32] = {};
  std::string hex;
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0) {
    if (BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) == 0) {
      BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                     static_cast<ULONG>(data.size()), 0);
      if (BCryptFinishHash(hash, digest, sizeof digest, 0) == 0) {
        for (unsigned char b : digest) hex += Format("%s", std::string{"0123456789abcdef"[b >> 4], "0123456789abcdef"[b & 15]});
      }
      BCryptDestroyHash(hash);
    }
    BCryptCloseAlgorithmProvider(alg, 0);
  }
  return hex;
}

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Env("VELMO_SIM_URL").empty()) << "run through run-with-sim.sh";
    ASSERT_TRUE(SimTransport());
    Control("POST", "/_sim/reset");
    const Json session = Control("POST", "/_sim/session");
    ASSERT_TRUE(session.is_object() && session.contains("token")) << "no session from the simulator";
    session_ = session["token"].get<std::string>();
  }

  // A client whose waits between attempts are recorded, not slept.
  api::Client Make(std::string token, Duration limit = api::kRequestTimeout,
                   std::string base = Env("VELMO_SIM_URL")) {
    api::Options o;
    o.transport = SimTransport();
    o.sleep = [this](Duration d) { waits_.push_back(d); };
    o.timeout = limit;
    return api::Client(std::move(base), std::move(token), o);
  }

  std::string session_;
  std::vector<Duration> waits_;
};

TEST_F(SimTest, EveryOperationRoundTrips) {
  const api::Client c = Make(session_);

  auto clients = c.SetupClients();
  ASSERT_TRUE(clients.ok()) << clients.error().Message();
  ASSERT_EQ(clients->size(), 3u);
  EXPECT_EQ((*clients)[0].Title, "ООО Ромашка-Сервис");
  EXPECT_EQ((*clients)[1].ID, "org/42");

  auto devices = c.SetupDevices("org/42", "");
  ASSERT_TRUE(devices.ok()) << devices.error().Message();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].ID, "d6");
  EXPECT_TRUE((*devices)[0].HasAgent);
  const Json seen = Logged("/api/v1/setup/clients/org%2F42/devices");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["query"], "kind=");

  auto romashka = c.SetupDevices("c1", "");
  ASSERT_TRUE(romashka.ok());
  auto mine = api::MatchHostname(*romashka, " PC-01.corp.local ");
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(mine->ID, "d1");

  api::RegisterRequest reg;
  reg.ClientID = "c3";
  reg.Kind = "pc";
  reg.Hostname = "wine-pc";
  reg.Platform = "windows";
  reg.Addresses = {"10.0.0.5"};
  reg.WantRustDesk = reg.WantVNC = reg.WantZabbix = true;
  reg.Number = "0500";
  reg.Tariff = "ws";
  auto registered = c.Register(reg);
  ASSERT_TRUE(registered.ok()) << registered.error().Message();
  EXPECT_FALSE(registered->DeviceID.empty());
  EXPECT_FALSE(registered->AgentToken.empty());
  EXPECT_EQ(registered->Number, "0500");
  EXPECT_FALSE(registered->Existing);
  EXPECT_TRUE(registered->Deploy.Any());
  EXPECT_EQ(registered->Deploy.VNCPort, 5900);
  EXPECT_EQ(registered->Deploy.RustDeskMSIURL, "/files/rustdesk.msi");
  const std::string device = registered->DeviceID;

  EXPECT_FALSE(c.Deployed(device, "123456789", "10.0.0.5", {"zabbix"}, {"RustDesk: готов"}));
  auto fixed = c.Fix(device, "0777", "", "", "", "");
  ASSERT_TRUE(fixed.ok()) << fixed.error().Message();
  EXPECT_EQ(fixed->Number, "0777");
  auto state = c.DeviceState(device);
  ASSERT_TRUE(state.ok()) << state.error().Message();
  EXPECT_EQ(state->Number, "0777");
  EXPECT_EQ(state->ClientID, "c3");
  EXPECT_EQ(state->Status, "new");

  const api::Client agent = Make(registered->AgentToken);
  const Json inventory = {{"cpu", "Wine CPU"}, {"ram_gb", 7.8}};
  auto changed = agent.Inventory(inventory);
  ASSERT_TRUE(changed.ok()) << changed.error().Message();
  EXPECT_TRUE(*changed);
  auto again = agent.Inventory(inventory);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);

  // What the server stored is what was sent.
  const Json dump = Control("GET", "/_sim/state");
  bool found = false;
  for (const Json& d : dump["devices"]) {
    if (d.value("id", "") != device) continue;
    found = true;
    EXPECT_EQ(d["deployed"], Json::parse(R"({"rustdesk_id":"123456789","vnc_host":"10.0.0.5",
                                             "failed":["zabbix"],"log":["RustDesk: готов"]})"));
    EXPECT_EQ(d["inventory"], inventory);
    EXPECT_EQ(d["addresses"], Json::array({"10.0.0.5"}));
  }
  EXPECT_TRUE(found);
}

TEST_F(SimTest, SignInPollHandsOutTheToken) {
  const std::string verifier = "0123456789abcdef0123456789abcdef0123456789abcdef";
  const api::Client anon = Make("");
  auto before = anon.DesktopPoll(verifier);
  ASSERT_TRUE(before.ok()) << before.error().Message();
  EXPECT_FALSE(before->Ready);
  EXPECT_TRUE(before->Token.empty());

  const std::string challenge = Sha256Hex(verifier);
  ASSERT_EQ(challenge.size(), 64u);
  Control("POST", "/_sim/signin/complete", {{"challenge", challenge}});
  auto after = anon.DesktopPoll(verifier);
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_TRUE(after->Ready);
  // The token works as a session.
  ASSERT_TRUE(Make(after->Token).SetupClients().ok());

  const Json polls = Logged("/api/v1/auth/desktop/poll");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_TRUE(polls[0]["body"] == R"({"verifier":")" + verifier + R"("})") << "poll body differs";
  EXPECT_FALSE(polls[0]["headers"].contains("authorization"));
}

TEST_F(SimTest, HeadersOnTheWire) {
  // A GET without a token: JSON content type, no body, no Authorization.
  Error err = Make("").Do("GET", "/api/v1/setup/clients", nullptr, nullptr);
  EXPECT_EQ(err.Message(), "401 Unauthorized: нужен вход через Битрикс24");
  EXPECT_TRUE(waits_.empty());
  // With a session token: the bearer header.
  ASSERT_TRUE(Make(session_).SetupClients().ok());

  const Json gets = Logged("/api/v1/setup/clients");
  ASSERT_EQ(gets.size(), 2u);
  const Json& anon = gets[0]["headers"];
  EXPECT_EQ(anon.value("content-type", ""), "application/json");
  EXPECT_FALSE(anon.contains("authorization"));
  EXPECT_EQ(anon.value("content-length", "0"), "0");
  EXPECT_EQ(gets[0]["body"], "");
  EXPECT_EQ(gets[0]["method"], "GET");
  EXPECT_TRUE(gets[1]["headers"].value("authorization", "") == "Bearer " + session_)
      << "the session's bearer header differs";
}

TEST_F(SimTest, UntrustedCertificateIsRefused) {
  const std::string base = Env("VELMO_SIM_UNTRUSTED_URL");
  ASSERT_FALSE(base.empty());
  const std::string host = net::ParseURL(base)->HostPort();
  Error err = Make(session_, api::kRequestTimeout, base).Do("GET", "/api/v1/setup/clients", nullptr, nullptr);
  ASSERT_TRUE(err);
  // Wine reports 12157; Windows 12175.
  const auto* t = err.As<net::TransportError>();
  ASSERT_NE(t, nullptr) << err.Message();
  EXPECT_TRUE(t->code == 12157 || t->code == 12175 || t->code == 12045) << t->code;
  EXPECT_TRUE(err.Message().starts_with("не удалось после 3 попыток: соединение с " + host + ": "))
      << err.Message();
  EXPECT_TRUE(err.Message().find("сертификат") != std::string::npos ||
              err.Message().find("TLS") != std::string::npos)
      << err.Message();
  EXPECT_EQ(waits_.size(), 2u);
}

TEST_F(SimTest, SlowAnswerIsATransportFailureThatTheNextAttemptRetries) {
  Control("POST", "/_sim/canned", {{"method", "GET"}, {"path", "/api/v1/setup/clients"}, {"delay_ms", 4000}});
  const auto start = Clock::now();
  auto clients = Make(session_, 1s).SetupClients();
  const auto took = Clock::now() - start;
  ASSERT_TRUE(clients.ok()) << clients.error().Message();
  EXPECT_EQ(clients->size(), 3u);
  EXPECT_EQ(waits_.size(), 1u);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 4s);
}

TEST_F(SimTest, SlowAnswerEveryTimeNamesTheLimit) {
  Control("POST", "/_sim/canned",
          {{"method", "GET"}, {"path", "/api/v1/setup/clients"}, {"delay_ms", 3000}, {"count", 3}});
  const std::string host = net::ParseURL(Env("VELMO_SIM_URL"))->HostPort();
  auto clients = Make(session_, 500ms).SetupClients();
  ASSERT_FALSE(clients.ok());
  EXPECT_EQ(clients.error().Message(),
            "не удалось после 3 попыток: соединение с " + host + ": сервер не ответил за 500ms");
  ASSERT_NE(clients.error().As<net::TransportError>(), nullptr);
  EXPECT_TRUE(clients.error().As<net::TransportError>()->timed_out);
}

TEST_F(SimTest, RedirectIsFollowed) {
  Control("POST", "/_sim/canned",
          {{"method", "GET"}, {"path", "/api/v1/old/clients"}, {"status", 302}, {"location", "/api/v1/setup/clients"}});
  std::vector<api::ClientRef> list;
  EXPECT_FALSE(Make(session_).Do("GET", "/api/v1/old/clients", nullptr, api::Client::Into(list)));
  EXPECT_EQ(list.size(), 3u);
}

TEST_F(SimTest, ABodyIsNeverSentOnToAnotherServer) {
  // The sign-in's verifier, redirected with 307 to a server on another port.
  const auto other = *net::ParseURL(Env("VELMO_SIM_UNTRUSTED_URL"));
  Control("POST", "/_sim/canned",
          {{"method", "POST"}, {"path", "/api/v1/auth/desktop/poll"}, {"status", 307},
           {"location", Env("VELMO_SIM_UNTRUSTED_URL") + "/api/v1/auth/desktop/poll"}});
  auto poll = Make("").DesktopPoll("verifier");
  ASSERT_FALSE(poll.ok());
  EXPECT_EQ(poll.error().Message(),
            "переадресация запроса с данными на другой сервер (" + other.HostPort() + ") не выполнена");
  EXPECT_EQ(Logged("/api/v1/auth/desktop/poll").size(), 1u);  // no second attempt
}

TEST_F(SimTest, ServerErrorsAreRetriedAndNamed) {
  Control("POST", "/_sim/canned",
          {{"method", "GET"}, {"path", "/api/v1/setup/clients"}, {"status", 503}, {"json", {{"detail", "перегрузка"}}},
           {"count", 3}});
  auto clients = Make(session_).SetupClients();
  ASSERT_FALSE(clients.ok());
  EXPECT_EQ(clients.error().Message(), "не удалось после 3 попыток: 503 Service Unavailable: перегрузка");
  EXPECT_EQ(Logged("/api/v1/setup/clients").size(), 3u);
  ASSERT_EQ(waits_.size(), 2u);
  EXPECT_GE(waits_[0], 2s);
  EXPECT_LT(waits_[1], 4500ms);
}

// The transport reads the body ahead in pieces larger than most callers'
// buffers: whatever the caller's buffer, the bytes come out whole, in order,
// and the end stays the end.
TEST_F(SimTest, BodyComesOutWholeWhateverTheReadersBuffer) {
  net::Request req;
  req.method = "GET";
  req.url = *net::ParseURL(Env("VELMO_SIM_URL") + "/files/vnc.msi");
  req.timeout = 1min;
  for (size_t size : {size_t{1000}, size_t{70'000}, net::kReadChunk, size_t{3} * net::kReadChunk + 7}) {
    auto res = SimTransport()->Send(req);
    ASSERT_TRUE(res.ok()) << res.error().Message();
    std::vector<char> buf(size);
    uint64_t offset = 0;
    bool pattern = true;
    for (;;) {
      auto n = res->body->Read(buf);
      ASSERT_TRUE(n.ok()) << n.error().Message();
      if (*n == 0) break;
      for (size_t i = 0; i < *n; ++i) pattern &= static_cast<uint8_t>(buf[i]) == offset++ % 251;
    }
    EXPECT_EQ(offset, uint64_t{1} << 20) << "buffer of " << size;
    EXPECT_TRUE(pattern) << "buffer of " << size;
    EXPECT_EQ(*res->body->Read(buf), 0u);
  }
}

TEST_F(SimTest, LargeBodyStreamsIntactAndTheLimitCoversTheBody) {
  net::Request req;
  req.method = "GET";
  req.url = *net::ParseURL(Env("VELMO_SIM_URL") + "/files/rustdesk.msi");
  req.timeout = 20min;
  auto res = SimTransport()->Send(req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->StatusLine(), "200 OK");
  uint64_t offset = 0;
  bool pattern = true;
  auto copied = net::Copy(*res->body, [&](std::string_view chunk) {
    for (char ch : chunk) pattern &= static_cast<uint8_t>(ch) == offset++ % 251;
    return Error();
  });
  ASSERT_TRUE(copied.ok()) << copied.error().Message();
  EXPECT_EQ(*copied, uint64_t{256} << 20);
  EXPECT_TRUE(pattern);

  // The same body under a limit far too short for it: the read that passes
  // the deadline fails, and later reads fail too.
  req.timeout = 1s;
  auto slow = SimTransport()->Send(req);
  ASSERT_TRUE(slow.ok()) << slow.error().Message();
  auto cut = net::Copy(*slow->body, [](std::string_view) { return Error(); });
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().Message(),
            "соединение с " + req.url.HostPort() + ": ответ не пришёл целиком за 1s");
  std::vector<char> buf(16);
  EXPECT_FALSE(slow->body->Read(buf).ok());

  // A header that would smuggle another header in is refused before sending.
  req.headers = {{"Authorization", "Bearer x\r\nX-Injected: 1"}};
  auto smuggled = SimTransport()->Send(req);
  ASSERT_FALSE(smuggled.ok());
  EXPECT_TRUE(smuggled.error().Is<net::RequestInvalid>());
  EXPECT_EQ(smuggled.error().Message(), "запрос к " + req.url.HostPort() + ": недопустимый символ в заголовке Authorization");
}

TEST(WinHTTP, FailuresNameTheHostAndWhatFailed) {
  // A port nobody listens on: take a free one and give it back.
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  closesocket(s);
  WSACleanup();

  net::Request req;
  req.method = "GET";
  req.url = *net::ParseURL(Format("https://localhost:%d/api/v1/setup/clients", port));
  req.timeout = 10s;
  auto res = SimTransport()->Send(req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), Format("соединение с localhost:%d: не удалось подключиться (12029)", port));

  struct Case {
    DWORD code;
    std::string words;
  } cases[] = {
      {12002, "время ожидания истекло"},
      {10060, "время ожидания истекло"},
      {12007, "имя сервера не найдено"},
      {12030, "соединение разорвано"},
      {12175, "сертификат сервера не прошёл проверку"},
      {12156, "переадресация не выполнена (например, с https на http)"},
  };
  for (const Case& tc : cases) EXPECT_EQ(net::WinHTTPErrorText(tc.code), tc.words);
  // Codes without words of ours take the system's text, never a bare number.
  const std::string other = net::WinHTTPErrorText(12006);
  EXPECT_FALSE(other.empty());
  EXPECT_EQ(other.find_first_not_of("0123456789 ()"), 0u) << other;
}

TEST(WinHTTP, SessionUsesTheSystemsProxySettings) {
  ASSERT_TRUE(SimTransport());
  EXPECT_EQ(net::WinHTTPProxyMode(*SimTransport()), net::ProxyMode::Automatic);
}

}  // namespace
