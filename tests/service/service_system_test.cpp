// The service package against the service control manager, with a real
// service program (the stand-in service, copied where the agent lives).
// Waits are injected, so the 30-query and 10-attempt paths take a moment.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "../win/wine_probe.h"
#include "service/recovery.h"
#include "service/scm.h"
#include "service/service.h"
#include "win/error.h"
#include "win/files.h"
#include "win/handle.h"
#include "win/registry.h"
#include "win/wide.h"

namespace velmo::service {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using win::ServiceHandle;

constexpr wchar_t kAgentDir[] = L"C:\\Program Files\\Velmo";
constexpr wchar_t kAgentPath[] = L"C:\\Program Files\\Velmo\\velmo-agent.exe";
constexpr wchar_t kKnobs[] = L"SOFTWARE\\Velmo Stand-in\\Services\\VelmoAgent";
// Bounds of the test's own waits for the platform.
constexpr auto kPlatformWait = std::chrono::seconds(10);
constexpr auto kPlatformPoll = milliseconds(50);
// The stand-in looks at its knobs every 100 ms.
constexpr auto kKnobNoticed = milliseconds(500);

// Short waits for the package; the pause is long enough that a retry would show.
Waits Fast() {
  Waits w;
  w.stopInterval = milliseconds(20);
  w.vanishInterval = milliseconds(20);
  w.installPause = milliseconds(20);
  return w;
}

std::string AgentPath() { return win::Narrow(kAgentPath); }

// The stand-in service from the build tree, as a Wine path.
std::wstring StandIn() {
  std::wstring p = win::Wide(STAND_IN_SERVICE);
  for (wchar_t& c : p) c = c == L'/' ? L'\\' : c;
  return L"Z:" + p;
}

ServiceHandle Open(DWORD access) {
  ServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return {};
  return ServiceHandle(OpenServiceW(scm.get(), L"VelmoAgent", access));
}

DWORD State() {
  ServiceHandle s = Open(SERVICE_QUERY_STATUS);
  SERVICE_STATUS st{};
  if (!s || !QueryServiceStatus(s.get(), &st)) return 0;
  return st.dwCurrentState;
}

DWORD ProcessId() {
  ServiceHandle s = Open(SERVICE_QUERY_STATUS);
  SERVICE_STATUS_PROCESS st{};
  DWORD size = 0;
  if (!s || !QueryServiceStatusEx(s.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &size)) {
    return 0;
  }
  return st.dwProcessId;
}

template <class Pred>
bool WaitFor(Pred pred, Clock::duration bound = kPlatformWait) {
  for (auto end = Clock::now() + bound; Clock::now() < end; std::this_thread::sleep_for(kPlatformPoll)) {
    if (pred()) return true;
  }
  return pred();
}

void SetIgnoreStop(bool on) {
  auto key = win::RegKey::Create(HKEY_LOCAL_MACHINE, kKnobs, KEY_SET_VALUE, KEY_WOW64_64KEY);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  ASSERT_FALSE(key->WriteDword(L"IgnoreStop", on ? 1 : 0));
}

uint32_t Starts() {
  auto key = win::RegKey::Open(HKEY_LOCAL_MACHINE, kKnobs, KEY_QUERY_VALUE, KEY_WOW64_64KEY);
  return key ? key->ReadDword(L"Starts").value_or(0) : 0;
}

bool SourceExists() {
  return win::RegKey::Open(HKEY_LOCAL_MACHINE, kEventLogKey, KEY_QUERY_VALUE, KEY_WOW64_64KEY).ok();
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Clean();
    ASSERT_FALSE(win::CreateDirs(kAgentDir));
    ASSERT_TRUE(CopyFileW(StandIn().c_str(), kAgentPath, FALSE)) << win::LastError().Message();
  }
  void TearDown() override { Clean(); }

  // No service, no source, no knobs: whatever a test left behind.
  static void Clean() {
    SetIgnoreStop(false);
    if (ServiceHandle s = Open(SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE)) {
      // A stop it ignored is honoured now; Wine holds a second stop request
      // for seconds while the first one is open.
      if (!WaitFor([] { return State() == SERVICE_STOPPED; }, kKnobNoticed)) {
        SERVICE_STATUS st{};
        ControlService(s.get(), SERVICE_CONTROL_STOP, &st);
        WaitFor([] { return State() == SERVICE_STOPPED; });
      }
      DeleteService(s.get());
    }
    WaitFor([] { return !Installed(); });
    (void)removeSource();
  }
};

TEST_F(ServiceTest, StopWithoutTheServiceSucceedsAtOnce) {
  const auto start = Clock::now();
  EXPECT_FALSE(Stop());  // production waits: a wait would show
  EXPECT_LT(Clock::now() - start, milliseconds(500));
  EXPECT_FALSE(Installed());
}

TEST_F(ServiceTest, InstallCreatesConfiguresAndStarts) {
  ASSERT_FALSE(Install(AgentPath()));
  EXPECT_TRUE(Installed());
  EXPECT_TRUE(WaitFor([] { return State() == SERVICE_RUNNING; }));

  ServiceHandle s = Open(SERVICE_QUERY_CONFIG);
  ASSERT_TRUE(s);
  DWORD need = 0;
  QueryServiceConfigW(s.get(), nullptr, 0, &need);
  std::string buf(need, '\0');
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  ASSERT_TRUE(QueryServiceConfigW(s.get(), cfg, need, &need)) << win::LastError().Message();
  EXPECT_EQ(win::Narrow(cfg->lpBinaryPathName), R"("C:\Program Files\Velmo\velmo-agent.exe" service)");
  EXPECT_EQ(cfg->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(cfg->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(cfg->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
  EXPECT_EQ(win::Narrow(cfg->lpServiceStartName), "LocalSystem");
  EXPECT_EQ(win::Narrow(cfg->lpDisplayName), kDisplayName);

  // Failure actions are read back where the platform keeps them; Wine
  // accepts them and stores nothing (the data itself is tested natively).
  need = 0;
  if (!QueryServiceConfig2W(s.get(), SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &need) &&
      GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    std::string fbuf(need, '\0');
    auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(fbuf.data());
    ASSERT_TRUE(QueryServiceConfig2W(s.get(), SERVICE_CONFIG_FAILURE_ACTIONS, reinterpret_cast<BYTE*>(fa), need,
                                     &need));
    EXPECT_EQ(fa->dwResetPeriod, 86400u);
    ASSERT_EQ(fa->cActions, 3u);
    EXPECT_EQ(fa->lpsaActions[0].Type, SC_ACTION_RESTART);
    EXPECT_EQ(fa->lpsaActions[0].Delay, 30'000u);
    EXPECT_EQ(fa->lpsaActions[1].Delay, 120'000u);
    EXPECT_EQ(fa->lpsaActions[2].Delay, 300'000u);
  } else {
    EXPECT_TRUE(RunningUnderWine()) << "failure actions not readable: " << win::LastError().Message();
  }

  auto src = win::RegKey::Open(HKEY_LOCAL_MACHINE, kEventLogKey, KEY_QUERY_VALUE, KEY_WOW64_64KEY);
  ASSERT_TRUE(src.ok());
  EXPECT_EQ(src->ReadDword(L"CustomSource").value_or(0), 1u);
  EXPECT_EQ(src->ReadDword(L"TypesSupported").value_or(0), 7u);
  EXPECT_EQ(src->ReadString(L"EventMessageFile").value_or(""), R"(%SystemRoot%\System32\EventCreate.exe)");
  DWORD type = 0;
  ASSERT_EQ(RegQueryValueExW(src->get(), L"EventMessageFile", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));

  // A second run sets the existing service up in place and finds it running.
  Error again = Install(AgentPath());
  EXPECT_FALSE(again) << again.Message();
  EXPECT_TRUE(WaitFor([] { return State() == SERVICE_RUNNING; }));
}

TEST_F(ServiceTest, InstallLeavesAnExistingEventSourceAlone) {
  {
    auto key = win::RegKey::Create(HKEY_LOCAL_MACHINE, kEventLogKey, KEY_SET_VALUE, KEY_WOW64_64KEY);
    ASSERT_TRUE(key.ok());
    ASSERT_FALSE(key->WriteString(L"EventMessageFile", "C:\\other.dll"));
  }
  ASSERT_FALSE(Install(AgentPath()));
  EXPECT_TRUE(WaitFor([] { return State() == SERVICE_RUNNING; }));
  auto key = win::RegKey::Open(HKEY_LOCAL_MACHINE, kEventLogKey, KEY_QUERY_VALUE, KEY_WOW64_64KEY);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->ReadString(L"EventMessageFile").value_or(""), "C:\\other.dll");
  EXPECT_FALSE(key->ReadDword(L"CustomSource").ok());
  EXPECT_FALSE(key->ReadDword(L"TypesSupported").ok());
  EXPECT_TRUE(registerSource());  // the registration itself refuses
}

TEST_F(ServiceTest, StopEndsARunningServiceAndLeavesAStoppedOneAlone) {
  EXPECT_FALSE(Running());  // none installed
  ASSERT_FALSE(Install(AgentPath()));
  ASSERT_TRUE(WaitFor([] { return State() == SERVICE_RUNNING; }));
  EXPECT_TRUE(Running());
  EXPECT_FALSE(Stop(Fast()));
  EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_FALSE(Running());  // installed, stopped

  // Stopped: success without a wait (production interval: one would show).
  const auto start = Clock::now();
  EXPECT_FALSE(Stop());
  EXPECT_LT(Clock::now() - start, milliseconds(500));
  EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_STOPPED));
}

TEST_F(ServiceTest, StopGivesUpOnAServiceThatIgnoresIt) {
  SetIgnoreStop(true);
  ASSERT_FALSE(Install(AgentPath()));
  ASSERT_TRUE(WaitFor([] { return State() == SERVICE_RUNNING; }));
  // Through Deploy, which then returns Stop's error and removes nothing.
  Waits w = Fast();
  const auto start = Clock::now();
  Error err = Deploy(AgentPath(), w);
  EXPECT_EQ(err.Message(), "служба VelmoAgent не остановилась за 30 секунд");
  EXPECT_GE(Clock::now() - start, w.stopInterval * w.stopQueries);
  EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_TRUE(Installed());
  EXPECT_TRUE(SourceExists());
}

TEST_F(ServiceTest, UninstallRemovesTheSourceEvenWhenTheServiceKeepsRunning) {
  SetIgnoreStop(true);
  ASSERT_FALSE(Install(AgentPath()));
  ASSERT_TRUE(WaitFor([] { return State() == SERVICE_RUNNING; }));
  ASSERT_TRUE(SourceExists());
  EXPECT_FALSE(Uninstall());
  EXPECT_FALSE(SourceExists());
  EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));

  // Now the stop it ignored is honoured; a deleted service goes with its process.
  SetIgnoreStop(false);
  EXPECT_TRUE(WaitFor([] { return !Installed(); }));
  EXPECT_EQ(Uninstall().Message(), "служба VelmoAgent не установлена");
}

TEST_F(ServiceTest, DeployOnACleanMachineInstallsOnTheFirstAttempt) {
  Waits w = Fast();
  w.installPause = std::chrono::seconds(5);  // a second attempt would show
  const auto start = Clock::now();
  ASSERT_FALSE(Deploy(AgentPath(), w));
  EXPECT_LT(Clock::now() - start, w.installPause);
  EXPECT_TRUE(WaitFor([] { return State() == SERVICE_RUNNING; }));
}

TEST_F(ServiceTest, DeployReplacesARunningService) {
  ASSERT_FALSE(Install(AgentPath()));
  ASSERT_TRUE(WaitFor([] { return State() == SERVICE_RUNNING; }));
  const DWORD oldPid = ProcessId();
  const uint32_t starts = Starts();
  // A change in place would survive; a new service has the configuration afresh.
  {
    ServiceHandle s = Open(SERVICE_CHANGE_CONFIG);
    ASSERT_TRUE(s);
    ASSERT_TRUE(ChangeServiceConfigW(s.get(), SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  }

  ASSERT_FALSE(Deploy(AgentPath(), Fast()));
  EXPECT_TRUE(WaitFor([] { return State() == SERVICE_RUNNING; }));
  EXPECT_NE(ProcessId(), oldPid);
  EXPECT_EQ(Starts(), starts + 1);
  ServiceHandle s = Open(SERVICE_QUERY_CONFIG);
  ASSERT_TRUE(s);
  DWORD need = 0;
  QueryServiceConfigW(s.get(), nullptr, 0, &need);
  std::string buf(need, '\0');
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  ASSERT_TRUE(QueryServiceConfigW(s.get(), cfg, need, &need));
  EXPECT_EQ(cfg->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
}

TEST_F(ServiceTest, AServiceThatCannotStartGivesItsOwnErrorAtOnce) {
  // The service is created but its program is missing: the start's own
  // error, on the first attempt, and not "already installed" after ten.
  const std::string missing = R"(C:\Program Files\Velmo\missing\velmo-agent.exe)";
  Waits w = Fast();
  w.installPause = std::chrono::seconds(5);  // a second attempt would show
  const auto start = Clock::now();
  Error err = Deploy(missing, w);
  EXPECT_LT(Clock::now() - start, w.installPause);
  EXPECT_TRUE(err.Message().starts_with("не запустилась: ")) << err.Message();
  EXPECT_NE(win::CodeOf(err), 0u);
  EXPECT_TRUE(Installed());
  EXPECT_NE(State(), static_cast<DWORD>(SERVICE_RUNNING));

  // The next run sets the existing service up again and starts it.
  ASSERT_FALSE(Deploy(AgentPath(), w));
  EXPECT_TRUE(WaitFor([] { return State() == SERVICE_RUNNING; }));
  ServiceHandle s = Open(SERVICE_QUERY_CONFIG);
  ASSERT_TRUE(s);
  DWORD need = 0;
  QueryServiceConfigW(s.get(), nullptr, 0, &need);
  std::string buf(need, '\0');
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  ASSERT_TRUE(QueryServiceConfigW(s.get(), cfg, need, &need));
  EXPECT_NE(std::wstring(cfg->lpBinaryPathName).find(kAgentPath), std::wstring::npos)
      << win::Narrow(cfg->lpBinaryPathName);
}

TEST_F(ServiceTest, StartRunsTheInstalledServiceAsItIs) {
  EXPECT_EQ(Start().Message(), "служба VelmoAgent не установлена");
  ASSERT_FALSE(Install(AgentPath()));
  ASSERT_TRUE(WaitFor([] { return State() == SERVICE_RUNNING; }));
  EXPECT_FALSE(Start());  // already running counts as started
  ASSERT_FALSE(Stop(Fast()));
  ASSERT_FALSE(Start());
  EXPECT_TRUE(WaitFor([] { return State() == SERVICE_RUNNING; }));
}

}  // namespace
}  // namespace velmo::service
