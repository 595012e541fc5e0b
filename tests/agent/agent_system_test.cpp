// velmo-agent.exe end to end under Wine: downloaded from velmo-sim, installed
// as the service from "C:\Program Files\Velmo" with an enrolment record that
// points at the simulator, it turns its card online with its version and an
// inventory, and stops at once when asked.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "config/config.h"
#include "service/service.h"
#include "sim_control.h"
#include "win/error.h"
#include "win/files.h"
#include "win/handle.h"
#include "win/process.h"
#include "win/registry.h"
#include "win/wide.h"

namespace velmo {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using testing::Control;
using testing::SimURL;

constexpr wchar_t kAgentDir[] = L"C:\\Program Files\\Velmo";
constexpr wchar_t kAgentPath[] = L"C:\\Program Files\\Velmo\\velmo-agent.exe";
// The agent's first reports include a WMI inventory, which Wine answers slowly.
constexpr auto kOnlineWait = std::chrono::seconds(60);
constexpr auto kPoll = std::chrono::milliseconds(250);
// Stop must end the agent well inside the 30 seconds the installer allows.
constexpr auto kStopLimit = std::chrono::seconds(10);
constexpr auto kRunLimit = std::chrono::seconds(30);

service::Waits Fast() {
  service::Waits w;
  w.stopInterval = std::chrono::milliseconds(100);
  w.stopQueries = 300;  // the bound of the test, not the product's 30 queries
  w.vanishInterval = std::chrono::milliseconds(100);
  w.installPause = std::chrono::milliseconds(200);
  return w;
}

// The service set up and started from the downloaded program; a failure
// carries its reason.
::testing::AssertionResult Deployed() {
  if (const Error e = service::Deploy(win::Narrow(kAgentPath), Fast())) {
    return ::testing::AssertionFailure() << e.Message();
  }
  return ::testing::AssertionSuccess();
}

template <class Pred>
bool WaitFor(Pred pred, Clock::duration bound) {
  for (auto end = Clock::now() + bound; Clock::now() < end; std::this_thread::sleep_for(kPoll)) {
    if (pred()) return true;
  }
  return pred();
}

SERVICE_STATUS Status() {
  SERVICE_STATUS st{};
  win::ServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return st;
  win::ServiceHandle s(OpenServiceW(scm.get(), L"VelmoAgent", SERVICE_QUERY_STATUS));
  if (s) QueryServiceStatus(s.get(), &st);
  return st;
}

json Card(const std::string& id) {
  const json state = Control("GET", "/_sim/state");
  if (!state.is_object()) return nullptr;
  for (const json& d : state["devices"]) {
    if (d.value("id", "") == id) return d;
  }
  return nullptr;
}

win::Captured RunAgent(const std::wstring& args) {
  auto r = win::RunCaptured(kAgentPath, L"\"" + std::wstring(kAgentPath) + L"\"" + args, kRunLimit);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : win::Captured{};
}

class AgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Clean();
    // The program as the server delivers it.
    net::Request req;
    req.method = "GET";
    req.url = *net::ParseURL(SimURL() + "/dist/velmo-agent.exe");
    req.timeout = std::chrono::seconds(60);
    auto res = testing::SimTransport()->Send(req);
    ASSERT_TRUE(res.ok()) << res.error().Message();
    ASSERT_EQ(res->status, 200);
    const std::string bytes = net::ReadAtMost(*res->body, 64 << 20);
    EXPECT_GE(bytes.size(), 1048576u) << "the installer refuses a smaller agent";
    ASSERT_EQ(bytes.substr(0, 2), "MZ");
    ASSERT_FALSE(win::CreateDirs(kAgentDir));
    ASSERT_FALSE(win::WriteFile(kAgentPath, bytes));
  }
  void SetUp() override { Control("POST", "/_sim/reset"); }
  void TearDown() override { Clean(); }

  static void Clean() {
    (void)service::Stop(Fast());
    (void)service::Uninstall();
    WaitFor([] { return !service::Installed(); }, std::chrono::seconds(10));
    (void)win::RegKey::DeleteTree(HKEY_LOCAL_MACHINE, config::kKeyPath, KEY_WOW64_64KEY);
  }

  // A new card on the simulator and the enrolment record for it.
  static config::Config Enrol() {
    const json session = Control("POST", "/_sim/session");
    api::Options opt;
    opt.transport = testing::SimTransport();
    const api::Client c(SimURL(), session.value("token", ""), opt);
    api::RegisterRequest r;
    r.ClientID = "c3";
    r.Kind = "pc";
    r.Hostname = "AGENT-PC";
    auto reg = c.Register(r);
    EXPECT_TRUE(reg.ok()) << reg.error().Message();
    config::Config cfg;
    if (!reg.ok()) return cfg;
    cfg.API = SimURL();
    cfg.Token = reg->AgentToken;
    cfg.DeviceID = reg->DeviceID;
    cfg.Number = reg->Number;
    return cfg;
  }
};

TEST_F(AgentTest, AnythingButAModeIsAUsageError) {
  for (const wchar_t* args : {L"", L" bogus", L" service extra", L" SERVICE"}) {
    SCOPED_TRACE(win::Narrow(args));
    const win::Captured r = RunAgent(args);
    EXPECT_EQ(r.exit_code, 2u);
    EXPECT_NE(r.output.find("использование: velmo-agent.exe service | wallpaper"), std::string::npos) << r.output;
  }
  // " service" outside the service control manager is not tried here: Wine
  // lets StartServiceCtrlDispatcher wait about 10 s before it fails.
}

TEST_F(AgentTest, InventoryModePrintsTheMapAsOneLineOfAsciiJson) {
  // The wizard collects the inventory through this mode and reads its line.
  const win::Captured r = RunAgent(L" inventory");
  ASSERT_EQ(r.exit_code, 0u) << r.output;
  ASSERT_FALSE(r.output.empty());
  EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << r.output;
  EXPECT_TRUE(std::all_of(r.output.begin(), r.output.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      << r.output;
  const json map = json::parse(r.output, nullptr, false);
  ASSERT_TRUE(map.is_object()) << r.output;
  for (const char* key : {"cpu", "cores", "ram_gb", "os", "hostname"}) EXPECT_TRUE(map.contains(key)) << key;
  // Texts in other scripts arrive escaped and come back whole.
  EXPECT_TRUE(map["ram"].get<std::string>().find("ГБ") != std::string::npos) << map.dump();
}

TEST_F(AgentTest, TheInstalledServiceTurnsItsCardOnlineAndStopsAtOnce) {
  const config::Config cfg = Enrol();
  ASSERT_FALSE(cfg.Save());
  ASSERT_TRUE(Deployed());

  json card;
  const bool online = WaitFor(
      [&] {
        card = Card(cfg.DeviceID);
        return card.is_object() && card.value("status", "") == "online" && card["inventory"].is_object();
      },
      kOnlineWait);
  ASSERT_TRUE(online) << card.dump();
  EXPECT_EQ(card.value("agent_version", ""), VELMO_EXPECTED_VERSION);
  EXPECT_NE(card.value("last_seen", ""), "");
  EXPECT_NE(card.value("inventory_at", ""), "");
  // What Wine's WMI answers for certain.
  for (const char* key : {"cpu", "hostname"}) EXPECT_TRUE(card["inventory"].contains(key)) << key;
  EXPECT_EQ(Status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));

  const auto start = Clock::now();
  ASSERT_FALSE(service::Stop());  // the product's own bounds
  EXPECT_LT(Clock::now() - start, kStopLimit);
  const SERVICE_STATUS st = Status();
  EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
}

TEST_F(AgentTest, ARefusedTokenKeepsTheServiceRunning) {
  config::Config cfg = Enrol();
  cfg.Token = "not-the-agent-token";
  ASSERT_FALSE(cfg.Save());
  ASSERT_TRUE(Deployed());

  json log;
  ASSERT_TRUE(WaitFor(
      [&] {
        log = testing::Logged("/api/v1/agent/heartbeat");
        return log.is_array() && !log.empty();
      },
      kOnlineWait));
  EXPECT_EQ(log[0].value("status", 0), 401);
  // Once per interval: no second attempt follows at once.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(testing::Logged("/api/v1/agent/heartbeat").size(), 1u);
  EXPECT_EQ(Status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_NE(Card(cfg.DeviceID).value("status", ""), "online");

  const auto start = Clock::now();
  ASSERT_FALSE(service::Stop());
  EXPECT_LT(Clock::now() - start, kStopLimit);
}

TEST_F(AgentTest, AStopDoesNotWaitForAHangingRequest) {
  const config::Config cfg = Enrol();
  ASSERT_FALSE(cfg.Save());
  // The heartbeat's answer would come only after the client's own limit.
  Control("POST", "/_sim/canned",
          json{{"method", "POST"}, {"path", "/api/v1/agent/heartbeat"}, {"delay_ms", 120000}});
  ASSERT_TRUE(Deployed());
  ASSERT_TRUE(WaitFor([] { return Status().dwCurrentState == SERVICE_RUNNING; }, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the request is under way

  const auto start = Clock::now();
  ASSERT_FALSE(service::Stop());
  EXPECT_LT(Clock::now() - start, kStopLimit);
  EXPECT_EQ(Status().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_NE(Card(cfg.DeviceID).value("status", ""), "online");
}

TEST_F(AgentTest, WithoutARecordTheServiceEndsWithAnError) {
  // Windows reports the start as done. Wine's manager answers 1053 when the
  // service has already ended by the time it looks at the state.
  if (const Error e = service::Deploy(win::Narrow(kAgentPath), Fast())) {
    ASSERT_EQ(win::CodeOf(e), static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT)) << e.Message();
  }
  ASSERT_TRUE(WaitFor([] { return Status().dwCurrentState == SERVICE_STOPPED; }, std::chrono::seconds(10)));
  const SERVICE_STATUS st = Status();
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(st.dwServiceSpecificExitCode, 1u);
  EXPECT_TRUE(testing::Logged("/api/v1/agent/heartbeat").empty());
}

}  // namespace
}  // namespace velmo
