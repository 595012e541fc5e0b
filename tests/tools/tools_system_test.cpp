// RustDesk, TightVNC and BGInfo on a machine, under Wine: the stand-in
// packages and programs (tools/stand-in-desktop-tools) come from velmo-sim
// (tests/tools/tools.json.in) and go through the real msiexec, sc.exe and
// registry; knobs in the environment drive the failure paths.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/format.h"
#include "deploy/bginfo.h"
#include "deploy/machine_system.h"
#include "deploy/rustdesk.h"
#include "deploy/system.h"
#include "deploy/vnc.h"
#include "sim_control.h"
#include "win/files.h"
#include "win/handle.h"
#include "win/registry.h"
#include "win/wide.h"
#include "winapps/system.h"

using namespace velmo;
using namespace velmo::deploy;
using velmo::testing::SimURL;
using Lines = std::vector<std::string>;

namespace {

constexpr auto kCleanupLimit = std::chrono::minutes(2);
constexpr auto kServiceWait = std::chrono::seconds(30);
constexpr auto kServicePoll = std::chrono::milliseconds(100);
// The ID wait of the failure paths, short: the attempts are what counts.
const RustDeskIDWait kShortWait{.attempts = 3, .limit = std::chrono::seconds(30), .pause = std::chrono::milliseconds(10)};

const char kRustDeskCode[] = "{7A41C2D0-3B5E-4F6A-8C17-2D9E0B4A6F11}";
const char kTightVNCCode[] = "{7A41C2D0-3B5E-4F6A-8C17-2D9E0B4A6F12}";
const char kRustDeskPassword[] = "rd-Pa55 w0rd";
const char kVNCPassword[] = "vnc pw 8";
const wchar_t kStandIn[] = L"SOFTWARE\\Velmo Stand-in\\";
const wchar_t kRunKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

LogFunc Collect(Lines& lines) {
  return LogFunc([&lines](std::string_view format, std::span<const FmtArg> args) {
    lines.push_back(FormatArgs(format, args));
  });
}

// An environment variable set for one test and put back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
    wchar_t buf[256];
    const DWORD n = GetEnvironmentVariableW(name, buf, 256);
    if (n > 0 && n < 256) old_ = std::wstring(buf, n);
    SetEnvironmentVariableW(name, value);
  }
  ~ScopedEnv() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

using win::ServiceHandle;

DWORD ServiceState(const char* name) {
  ServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return 0;
  ServiceHandle s(OpenServiceW(scm.get(), win::Wide(name).c_str(), SERVICE_QUERY_STATUS));
  SERVICE_STATUS status{};
  if (!s || !QueryServiceStatus(s.get(), &status)) return 0;
  return status.dwCurrentState;
}

bool WaitForState(const char* name, DWORD state) {
  const auto end = std::chrono::steady_clock::now() + kServiceWait;
  while (std::chrono::steady_clock::now() < end) {
    if (ServiceState(name) == state) return true;
    std::this_thread::sleep_for(kServicePoll);
  }
  return false;
}

// Takes a stand-in product off the machine; its service is stopped and
// waited for first, as Wine's msiexec does not wait for it.
void Uninstall(const char* code, const char* service) {
  if (ServiceState(service) != 0) {
    winapps::RunResult stop = winapps::Run(kCleanupLimit, "sc.exe", {"stop", service});
    (void)stop;
    WaitForState(service, SERVICE_STOPPED);
  }
  winapps::RunResult r = winapps::Run(kCleanupLimit, "msiexec.exe", {"/x", code, "/qn", "/norestart"});
  (void)r;
}

std::string Recorded(const std::wstring& key, const wchar_t* value) {
  auto k = win::RegKey::Open(HKEY_LOCAL_MACHINE, kStandIn + key, KEY_QUERY_VALUE, KEY_WOW64_64KEY);
  if (!k) return "<no key>";
  return k->ReadString(value).value_or("<no value>");
}

uint32_t Counted(const std::wstring& key) {
  auto k = win::RegKey::Open(HKEY_LOCAL_MACHINE, kStandIn + key, KEY_QUERY_VALUE, KEY_WOW64_64KEY);
  return k ? k->ReadDword(L"Starts").value_or(0) : 0;
}

std::string FileText(const std::string& path) { return win::ReadFile(win::Wide(path)).value_or("<no file>"); }

std::string Env(const wchar_t* name) { return win::Narrow(win::GetEnv(name)); }

// No line, and no error text, holds a password.
void ExpectNoSecret(const Lines& lines, const std::string& error = "") {
  for (const char* secret : {kRustDeskPassword, kVNCPassword}) {
    for (const std::string& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(error.find(secret), std::string::npos) << error;
  }
}

// --- RustDesk ----------------------------------------------------------------

const std::string kServiceProfile = "\\ServiceProfiles\\LocalService\\AppData\\Roaming\\RustDesk\\config\\RustDesk2.toml";

plan::Deploy RustDeskPlan() {
  plan::Deploy p;
  p.RustDesk = true;
  p.RustDeskMSIURL = "/files/rustdesk.msi";
  p.RustDeskHost = "rd.velmo.test";
  p.RustDeskKey = "S2V5IGZvciB0ZXN0cw==";
  p.RustDeskPassword = kRustDeskPassword;
  return p;
}

class RustDesk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(SimURL().empty()) << "VELMO_SIM_URL is not set";
    Clean();
  }
  void TearDown() override { Clean(); }
  static void Clean() {
    Uninstall(kRustDeskCode, kRustDeskService);
    (void)win::RegKey::DeleteTree(HKEY_LOCAL_MACHINE, kStandIn + std::wstring(L"RustDesk"), KEY_WOW64_64KEY);
    DeleteFileW(win::Wide(Env(L"SystemRoot") + kServiceProfile).c_str());
    DeleteFileW(win::Wide(Env(L"APPDATA") + "\\RustDesk\\config\\RustDesk2.toml").c_str());
  }
  std::string Package() const { return JoinPath(workDir().value_or("<error>"), kRustDeskPackage); }
};

TEST_F(RustDesk, FreshInstallSetsServerPasswordAndReportsTheID) {
  Lines lines;
  Result<std::string> id = installRustDesk(SystemMachine(), Found{}, SimURL(), RustDeskPlan(), Decision{},
                                           Collect(lines));
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(*id, "517263849");
  EXPECT_EQ(lines, (Lines{"качаю " + SimURL() + "/files/rustdesk.msi", "RustDesk: ставлю",
                          "RustDesk: прописан сервер rd.velmo.test (профилей: 2)",
                          "RustDesk: задаю постоянный пароль"}));
  const std::string want =
      "rendezvous_server = 'rd.velmo.test'\nnat_type = 1\nserial = 0\n\n[options]\n"
      "custom-rendezvous-server = 'rd.velmo.test'\nrelay-server = 'rd.velmo.test'\nkey = 'S2V5IGZvciB0ZXN0cw=='\n"
      "verification-method = 'use-permanent-password'\n";
  EXPECT_EQ(FileText(Env(L"SystemRoot") + kServiceProfile), want);
  EXPECT_EQ(FileText(Env(L"APPDATA") + "\\RustDesk\\config\\RustDesk2.toml"), want);
  // The client got the password, and its service was restarted and read
  // the new settings.
  EXPECT_EQ(Recorded(L"RustDesk", L"Password"), kRustDeskPassword);
  EXPECT_TRUE(WaitForState(kRustDeskService, SERVICE_RUNNING));
  EXPECT_EQ(Counted(L"RustDesk"), 2u);
  EXPECT_EQ(Recorded(L"RustDesk", L"Server"), "rd.velmo.test");
  EXPECT_FALSE(win::FileExists(win::Wide(Package())));
  ExpectNoSecret(lines);
}

TEST_F(RustDesk, TakeOverWithoutAppDataNeitherDownloadsNorInstalls) {
  // The client is already there (installed the way the engineer's would be).
  ASSERT_FALSE(msiInstall(JoinPath(Env(L"VELMO_STANDIN_DESKTOP_TOOLS"), "velmo-standin-rustdesk.msi"), {}));
  ScopedEnv noAppData(L"APPDATA", nullptr);
  velmo::testing::Control("DELETE", "/_sim/requests");
  Lines lines;
  Result<std::string> id = installRustDesk(SystemMachine(), Found{.RustDesk = "RustDesk 1.2.6"}, SimURL(),
                                           RustDeskPlan(), Decision{.TakeRustDesk = true}, Collect(lines));
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(lines, (Lines{"RustDesk: на машине уже есть «RustDesk 1.2.6» — переношу его на наш сервер, не переустанавливая",
                          "RustDesk: прописан сервер rd.velmo.test (профилей: 1)",
                          "RustDesk: задаю постоянный пароль"}));
  EXPECT_TRUE(velmo::testing::Logged("/files/rustdesk.msi").empty());
}

TEST_F(RustDesk, FailurePathsGiveTheirTextsAndKeepThePasswordOut) {
  struct Case {
    const char* what;
    const wchar_t* knob;
    const wchar_t* value;
    void (*plan)(plan::Deploy&);
    std::string want;  // the error, or the ID
  } cases[] = {
      {"msiexec fails", L"VELMO_STANDIN_MSI_FAIL", L"1", nullptr, "exit status 1603"},
      {"msiexec asks for a restart: success", L"VELMO_STANDIN_MSI_REBOOT", L"1", nullptr, "517263849"},
      {"an ID too short every time", L"VELMO_STANDIN_RUSTDESK_ID", L"12345", nullptr,
       "клиент не сообщил свой ID за минуту (ответ: 12345)"},
      {"no ID ever", L"VELMO_STANDIN_RUSTDESK_ID", L"fail", nullptr,
       "клиент не сообщил свой ID за минуту (ответ: пусто)"},
      {"the password refused, and echoed by the client", L"VELMO_STANDIN_RUSTDESK_PASSWORD", L"fail", nullptr,
       "пароль не задан: exit status 5"},
      {"a host that would break out of its quotes: nothing installed", nullptr, nullptr,
       [](plan::Deploy& p) { p.RustDeskHost = "rd.velmo.test'\nkey = 'forged"; },
       "настройки клиента: значение rustdesk_host из плана содержит кавычку или перевод строки"},
      {"the package missing on the server", nullptr, nullptr,
       [](plan::Deploy& p) { p.RustDeskMSIURL = "/files/no-such.msi"; },
       "сервер ответил 404 Not Found на " + SimURL() + "/files/no-such.msi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clean();
    std::optional<ScopedEnv> knob;
    if (c.knob != nullptr) knob.emplace(c.knob, c.value);
    plan::Deploy p = RustDeskPlan();
    if (c.plan != nullptr) c.plan(p);
    Lines lines;
    Result<std::string> id = installRustDesk(SystemMachine(), Found{}, SimURL(), p, Decision{}, Collect(lines),
                                             kShortWait);
    EXPECT_EQ(id ? *id : id.error().Message(), c.want);
    EXPECT_FALSE(win::FileExists(win::Wide(Package())));
    ExpectNoSecret(lines, id ? "" : id.error().Message());
  }
}

// --- TightVNC ----------------------------------------------------------------

plan::Deploy VNCPlan(int port) {
  plan::Deploy p;
  p.VNC = true;
  p.VNCMSIURL = "/files/tightvnc.msi";
  p.VNCPort = port;
  p.VNCPassword = kVNCPassword;
  return p;
}

class TightVNC : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(SimURL().empty()) << "VELMO_SIM_URL is not set";
    Clean();
  }
  void TearDown() override { Clean(); }
  static void Clean() {
    Uninstall(kTightVNCCode, kVNCService);
    (void)win::RegKey::DeleteTree(HKEY_LOCAL_MACHINE, kStandIn + std::wstring(L"Services\\tvnserver"),
                                  KEY_WOW64_64KEY);
  }
};

TEST_F(TightVNC, FifteenPropertiesReachThePackageAndTheServiceRestarts) {
  for (int port : {0, 5901}) {
    SCOPED_TRACE(port);
    Clean();
    const int want = port == 0 ? 5900 : port;
    Lines lines;
    Error err = installVNC(SystemMachine(), Found{}, SimURL(), VNCPlan(port), Decision{}, Collect(lines));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(lines, (Lines{"качаю " + SimURL() + "/files/tightvnc.msi", Format("VNC: ставлю TightVNC, порт %d", want)}));
    const std::wstring pkg = L"Packages\\TightVNC";
    for (const std::string& property : vncProperties(VNCPlan(port))) {
      const size_t eq = property.find('=');
      EXPECT_EQ(Recorded(pkg, win::Wide(property.substr(0, eq)).c_str()), property.substr(eq + 1)) << property;
    }
    EXPECT_EQ(Recorded(pkg, L"VALUE_OF_RFBPORT"), std::to_string(want));
    EXPECT_TRUE(WaitForState(kVNCService, SERVICE_RUNNING));
    EXPECT_EQ(Counted(L"Services\\tvnserver"), 2u);  // started by the package, then restarted
    EXPECT_FALSE(win::FileExists(win::Wide(JoinPath(workDir().value_or("<error>"), kVNCPackage))));
    ExpectNoSecret(lines);
  }
}

TEST_F(TightVNC, LeftAsItIsWhenTheEngineerSaysSo) {
  velmo::testing::Control("DELETE", "/_sim/requests");
  Lines lines;
  Error err = installVNC(SystemMachine(), Found{.VNC = {"UltraVNC 1.4.3.6", "RealVNC Server 7.0"}}, SimURL(),
                         VNCPlan(0), Decision{.ReplaceVNC = false}, Collect(lines));
  EXPECT_EQ(err.Message(), "на машине уже есть UltraVNC 1.4.3.6, RealVNC Server 7.0, инженер оставил его как есть");
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(velmo::testing::Logged("/files/tightvnc.msi").empty());
  EXPECT_EQ(ServiceState(kVNCService), 0u);
}

TEST_F(TightVNC, AFailingPackageKeepsThePasswordOut) {
  ScopedEnv fail(L"VELMO_STANDIN_MSI_FAIL", L"1");
  Lines lines;
  Error err = installVNC(SystemMachine(), Found{}, SimURL(), VNCPlan(0), Decision{}, Collect(lines));
  EXPECT_EQ(err.Message(), "exit status 1603");
  EXPECT_EQ(ServiceState(kVNCService), 0u);
  ExpectNoSecret(lines, err.Message());
}

// --- BGInfo ------------------------------------------------------------------

plan::Deploy BGInfoPlan() {
  plan::Deploy p;
  p.BGInfo = true;
  p.BGInfoExeURL = "/files/bginfo/Bginfo64.exe";
  p.BGInfoConfigURL = "/files/bginfo/velmo.bgi";
  return p;
}

class BGInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(SimURL().empty()) << "VELMO_SIM_URL is not set";
    Clean();
  }
  void TearDown() override { Clean(); }
  void Clean() {
    (void)win::RegKey::DeleteTree(HKEY_LOCAL_MACHINE, kStandIn + std::wstring(L"BGInfo"), KEY_WOW64_64KEY);
    if (auto run = win::RegKey::Open(HKEY_LOCAL_MACHINE, kRunKey, KEY_SET_VALUE)) {
      (void)run->DeleteValue(L"VelmoBGInfo");
      (void)run->DeleteValue(L"VelmoNumber");
    }
    DeleteFileW(win::Wide(exe).c_str());
    DeleteFileW(win::Wide(config).c_str());
  }
  static std::string RunValue(const wchar_t* name) {
    auto run = win::RegKey::Open(HKEY_LOCAL_MACHINE, kRunKey, KEY_QUERY_VALUE);
    return run ? run->ReadString(name).value_or("<none>") : "<no key>";
  }
  const std::string dir = bginfoDir(Env(L"ProgramFiles"));
  const std::string exe = dir + "\\Bginfo64.exe";
  const std::string config = dir + "\\velmo.bgi";
};

TEST_F(BGInfo, TakesOverFromTheWallpaperNumberAndDrawsNow) {
  // The number's autorun, as the wallpaper stamping leaves it.
  auto run = win::RegKey::Create(HKEY_LOCAL_MACHINE, kRunKey, KEY_SET_VALUE);
  ASSERT_TRUE(run.ok());
  ASSERT_FALSE(run->WriteString(L"VelmoNumber", "\"C:\\Program Files\\Velmo\\velmo-agent.exe\" wallpaper"));

  Lines lines;
  Error err = InstallBGInfo(SystemMachine(), SimURL(), Collect(lines), BGInfoPlan());
  ASSERT_FALSE(err) << err.Message();
  // The files first; the number gives way once BGInfo's Run value is set
  // (the restore's lines, for users whose wallpaper other tests stamped,
  // come between).
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "BGInfo: качаю");
  EXPECT_EQ(lines.back(), "BGInfo: установлен, конфиг " + config);
  EXPECT_EQ(RunValue(L"VelmoBGInfo"), "\"" + exe + "\" \"" + config + "\" /timer:0 /silent /nolicprompt");
  EXPECT_EQ(RunValue(L"VelmoNumber"), "<none>");
  EXPECT_EQ(FileText(config), "[velmo] BGInfo layout for the tests\n");
  EXPECT_GE(FileText(exe).size(), kBGInfoExeMinimum);
  // BGInfo was started with the configuration and the three switches.
  EXPECT_EQ(Recorded(L"BGInfo", L"Args"), config + "|/timer:0|/silent|/nolicprompt");
  EXPECT_EQ(Recorded(L"BGInfo", L"Config"), "[velmo] BGInfo layout for the tests");
}

TEST_F(BGInfo, ShortDownloadsAreRefused) {
  struct Case {
    const char* what;
    std::string plan::Deploy::*field;
    const char* path;
    std::string want;
  } cases[] = {
      {"executable under 1 MiB", &plan::Deploy::BGInfoExeURL, "/files/bginfo/small.exe",
       "скачать BGInfo: скачалось всего 1048575 байт, ожидалось хотя бы 1048576 — файл битый или не тот"},
      {"configuration of 10 bytes", &plan::Deploy::BGInfoConfigURL, "/files/bginfo/short.bgi",
       "скачать конфиг BGInfo: скачалось всего 10 байт, ожидалось хотя бы 16 — файл битый или не тот"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clean();
    // A BGInfo that works, from an earlier run: a failed download keeps it.
    ASSERT_FALSE(win::CreateDirs(win::Wide(dir)));
    ASSERT_FALSE(win::WriteFile(win::Wide(exe), "the BGInfo that was here"));
    plan::Deploy p = BGInfoPlan();
    p.*c.field = c.path;
    Lines lines;
    Error err = InstallBGInfo(SystemMachine(), SimURL(), Collect(lines), p);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(FileText(exe), "the BGInfo that was here");
    EXPECT_FALSE(win::FileExists(win::Wide(config)));
    EXPECT_FALSE(win::FileExists(win::Wide(exe + ".new")));
    EXPECT_FALSE(win::FileExists(win::Wide(config + ".new")));
    EXPECT_EQ(RunValue(L"VelmoBGInfo"), "<none>");
  }
}

TEST_F(BGInfo, ADrawingThatFailsNowIsOnlyAWarning) {
  struct Case {
    const wchar_t* knob;
    std::string want;
  } cases[] = {
      {L"fail", "BGInfo: сейчас не нарисовал (exit status 1), появится при следующем входе"},
      {L"hang", "BGInfo: сейчас не нарисовал (не уложился в 1s), появится при следующем входе"},
  };
  for (const Case& c : cases) {
    ScopedEnv knob(L"VELMO_STANDIN_BGINFO", c.knob);
    Lines lines;
    Error err = InstallBGInfo(SystemMachine(), SimURL(), Collect(lines), BGInfoPlan(), std::chrono::seconds(1));
    ASSERT_FALSE(err) << err.Message();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], c.want);
    EXPECT_EQ(lines.back(), "BGInfo: установлен, конфиг " + config);
    EXPECT_EQ(RunValue(L"VelmoBGInfo"), "\"" + exe + "\" \"" + config + "\" /timer:0 /silent /nolicprompt");
  }
}

}  // namespace
