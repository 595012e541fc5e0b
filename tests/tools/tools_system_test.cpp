// RustDesk, TightVNC and BGInfo on a machine, under Wine: the stand-in
// packages and programs (tools/stand-in-desktop-tools) come from velmo-sim
// (tests/tools/tools.json.in) and go through the real msiexec, sc.exe and
// registry; knobs in the environment drive the failure paths.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "collect.h"
#include "core/format.h"
#include "deploy/bginfo/bginfo.h"
#include "deploy/download_system.h"
#include "deploy/machine_system.h"
#include "deploy/msi_system.h"
#include "deploy/rustdesk/rustdesk.h"
#include "deploy/system.h"
#include "deploy/vnc/vnc.h"
#include "deploy_plans.h"
#include "desktop_standins.h"
#include "sim_control.h"
#include "win/files.h"
#include "win/registry.h"
#include "win/wide.h"

using namespace velmo;
using namespace velmo::deploy;
using namespace velmo::standin;
using velmo::testing::Collect;
using velmo::testing::SimURL;
using Lines = std::vector<std::string>;

namespace {

// The ID wait of the failure paths, short: the attempts are what counts.
const RustDeskIDWait kShortWait{.attempts = 3, .limit = std::chrono::seconds(30), .pause = std::chrono::milliseconds(10)};

// ExpectNoSecret searches every log line and error text for these exact strings, so either
// password turning up in any of them fails the test.
const char kRustDeskPassword[] = "rd-Pa55 w0rd";
const char kVNCPassword[] = "vnc pw 8";

// An environment variable set for one test and put back afterwards.
class ScopedEnv {
 public:
  // GetEnvironmentVariableW returns 0 for an unset variable, so old_ stays empty and the
  // destructor removes the variable again. A null value, as the APPDATA test passes, removes the
  // variable for the object's lifetime.
  ScopedEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
    wchar_t buf[256];
    const DWORD n = GetEnvironmentVariableW(name, buf, 256);
    if (n > 0 && n < 256) old_ = std::wstring(buf, n);
    SetEnvironmentVariableW(name, value);
  }
  // Passing nullptr to SetEnvironmentVariableW deletes the variable, so the process environment
  // ends up as it was before the test, whether or not the variable existed.
  ~ScopedEnv() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the wide string literals used
  // here do.
  const wchar_t* name_;
  // Empty when there was no earlier value to put back.
  std::optional<std::wstring> old_;
};

// "<no file>" stands in for a failed read, so EXPECT_EQ compares and prints plain strings instead
// of a failed Result.
std::string FileText(const std::string& path) { return win::ReadFile(win::Wide(path)).value_or("<no file>"); }

// No line, and no error text, holds a password.
void ExpectNoSecret(const Lines& lines, const std::string& error = "") {
  // With the default empty error, find on "" always yields npos, so only the lines are really
  // checked.
  for (const char* secret : {kRustDeskPassword, kVNCPassword}) {
    for (const std::string& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(error.find(secret), std::string::npos) << error;
  }
}

// --- RustDesk ----------------------------------------------------------------

plan::Deploy RustDeskPlan() { return velmo::testing::WithRustDesk({}, kRustDeskPassword); }

// ClearRustDesk runs both before and after, so each test starts without the product, its service,
// its records or either RustDesk2.toml, even when an earlier test stopped half way.
class RustDesk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(SimURL().empty()) << "VELMO_SIM_URL is not set";
    ClearRustDesk();
  }
  void TearDown() override { ClearRustDesk(); }
  std::string Package() const { return JoinPath(workDir().value_or("<error>"), kRustDeskPackage); }
};

// Found{} means nothing was detected on the machine. The five expected lines run in order:
// download, signature check, install, the server written to two profiles (LocalService and
// APPDATA), and the password.
TEST_F(RustDesk, FreshInstallSetsServerPasswordAndReportsTheID) {
  Lines lines;
  Result<std::string> id = installRustDesk(SystemMachine(), Found{}, SimURL(), RustDeskPlan(), Decision{},
                                           Collect(lines));
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(*id, "517263849");
  EXPECT_EQ(lines, (Lines{"качаю " + SimURL() + "/files/rustdesk.msi",
                          "RustDesk: подписан «" + std::string(velmo::testing::kTestPublisher) + "»", "RustDesk: ставлю",
                          "RustDesk: прописан сервер rd.velmo.test (профилей: 2)",
                          "RustDesk: задаю постоянный пароль"}));
  // Both profiles must end up with this exact text, byte for byte, including the blank line before
  // [options].
  const std::string want =
      "rendezvous_server = 'rd.velmo.test'\nnat_type = 1\nserial = 0\n\n[options]\n"
      "custom-rendezvous-server = 'rd.velmo.test'\nrelay-server = 'rd.velmo.test'\nkey = 'S2V5IGZvciB0ZXN0cw=='\n"
      "verification-method = 'use-permanent-password'\n";
  EXPECT_EQ(FileText(EnvPath(L"SystemRoot") + kRustDeskServiceConfig), want);
  EXPECT_EQ(FileText(EnvPath(L"APPDATA") + kRustDeskUserConfig), want);
  // The client got the password, and its service was restarted and read
  // the new settings.
  EXPECT_EQ(Recorded(L"RustDesk", L"Password"), kRustDeskPassword);
  EXPECT_TRUE(WaitForState(kRustDeskService, SERVICE_RUNNING));
  // Two counted starts: one from the package's install and one from the restart after the settings
  // were written.
  EXPECT_EQ(Counted(L"RustDesk"), 2u);
  EXPECT_EQ(Recorded(L"RustDesk", L"Server"), "rd.velmo.test");
  EXPECT_FALSE(win::FileExists(win::Wide(Package())));
  ExpectNoSecret(lines);
}

// The client is installed straight from the package so Detect-style takeover applies; with APPDATA
// removed only the LocalService profile is written, hence "профилей: 1".
TEST_F(RustDesk, TakeOverWithoutAppDataNeitherDownloadsNorInstalls) {
  // The client is already there (installed the way the engineer's would be).
  ASSERT_FALSE(msiInstall(JoinPath(EnvPath(L"VELMO_STANDIN_DESKTOP_TOOLS"), "velmo-standin-rustdesk.msi"), {}));
  ScopedEnv noAppData(L"APPDATA", nullptr);
  // Clearing the simulator's request log first lets Logged below see only what this
  // installRustDesk call asked for, which must be no package download.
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
    // A captureless lambda converts to this plain function pointer; nullptr leaves the plan as
    // RustDeskPlan builds it.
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
    // The fixture only clears around the whole test, so each case clears again to start from a
    // machine without RustDesk.
    ClearRustDesk();
    // Held in an optional so the knob is set only when a case names one and is put back at the end
    // of each iteration, before the next case.
    std::optional<ScopedEnv> knob;
    if (c.knob != nullptr) knob.emplace(c.knob, c.value);
    plan::Deploy p = RustDeskPlan();
    if (c.plan != nullptr) c.plan(p);
    Lines lines;
    Result<std::string> id = installRustDesk(SystemMachine(), Found{}, SimURL(), p, Decision{}, Collect(lines),
                                             kShortWait);
    // One comparison covers both kinds of case: the ID when the call succeeded, otherwise its
    // error message.
    EXPECT_EQ(id ? *id : id.error().Message(), c.want);
    // Every case, including the quoted-host one where nothing was installed, must leave no
    // downloaded package in the work directory.
    EXPECT_FALSE(win::FileExists(win::Wide(Package())));
    ExpectNoSecret(lines, id ? "" : id.error().Message());
  }
}

// --- TightVNC ----------------------------------------------------------------

plan::Deploy VNCPlan(int port) { return velmo::testing::WithVNC({}, port, kVNCPassword); }

class TightVNC : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(SimURL().empty()) << "VELMO_SIM_URL is not set";
    ClearTightVNC();
  }
  void TearDown() override { ClearTightVNC(); }
};

// Port 0 asks for the default, so want becomes 5900; 5901 is passed through as given.
TEST_F(TightVNC, FifteenPropertiesReachThePackageAndTheServiceRestarts) {
  for (int port : {0, 5901}) {
    SCOPED_TRACE(port);
    // Cleared per port so the second install starts without the service and its start counter
    // begins at zero again.
    ClearTightVNC();
    const int want = port == 0 ? 5900 : port;
    Lines lines;
    Error err = installVNC(SystemMachine(), Found{}, SimURL(), VNCPlan(port), Decision{}, Collect(lines));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(lines, (Lines{"качаю " + SimURL() + "/files/tightvnc.msi",
                            "VNC: подписан «" + std::string(velmo::testing::kTestPublisher) + "»",
                            Format("VNC: ставлю TightVNC, порт %d", want)}));
    const std::wstring pkg = L"Packages\\TightVNC";
    for (const std::string& property : vncProperties(VNCPlan(port))) {
      // Split at the first '=' only, so a property "A=b=c" is checked as name "A" with value
      // "b=c".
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

// Two foreign servers are reported joined with ", " in one message; with ReplaceVNC false nothing
// is logged, downloaded (the request log is cleared first) or installed.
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

plan::Deploy BGInfoPlan() { return velmo::testing::WithBGInfo({}); }

class BGInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(SimURL().empty()) << "VELMO_SIM_URL is not set";
    ClearBGInfo();
  }
  void TearDown() override { ClearBGInfo(); }
  // These members are computed when gtest constructs the fixture, which it does afresh for each
  // test.
  const std::string dir = bginfoDir(EnvPath(L"ProgramFiles"));
  const std::string exe = dir + "\\Bginfo64.exe";
  const std::string config = dir + "\\velmo.bgi";
};

// The Run value written here is what BGInfo must replace: afterwards VelmoNumber is gone and
// VelmoBGInfo holds the quoted executable, the quoted configuration and three switches.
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
  // No ".new" file may be left next to either the executable or the configuration once the install
  // has finished.
  EXPECT_FALSE(win::FileExists(win::Wide(exe + ".new")));
  EXPECT_FALSE(win::FileExists(win::Wide(config + ".new")));
  // BGInfo was started with the configuration and the three switches.
  EXPECT_EQ(Recorded(L"BGInfo", L"Args"), config + "|/timer:0|/silent|/nolicprompt");
  EXPECT_EQ(Recorded(L"BGInfo", L"Config"), "[velmo] BGInfo layout for the tests");
}

// Each case points one of the two download URLs at an undersized file: one byte short of 1048576
// for the executable, 10 bytes against a minimum of 16 for the configuration.
TEST_F(BGInfo, ShortDownloadsAreRefused) {
  struct Case {
    const char* what;
    // A pointer to member, so "p.*c.field = c.path" below changes just the one URL the case is
    // about.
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
    ClearBGInfo();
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
    // A refused download must not register BGInfo to start at logon.
    EXPECT_EQ(RunValue(L"VelmoBGInfo"), "<none>");
  }
}

// A failing or hanging BGInfo run only adds a warning line, just before the final "установлен"
// line, and the install still succeeds with its Run value set.
TEST_F(BGInfo, ADrawingThatFailsNowIsOnlyAWarning) {
  struct Case {
    const wchar_t* knob;
    std::string want;
  } cases[] = {
      {L"fail", "BGInfo: сейчас не нарисовал (exit status 1), появится при следующем входе"},
      {L"hang", "BGInfo: сейчас не нарисовал (не уложился в 1s), появится при следующем входе"},
  };
  for (const Case& c : cases) {
    // No clearing between the two cases, so the second installs over the first; the knob is put
    // back at the end of each iteration.
    ScopedEnv knob(L"VELMO_STANDIN_BGINFO", c.knob);
    Lines lines;
    // The one-second limit passed here is what the "hang" case's message reports as "1s".
    Error err = InstallBGInfo(SystemMachine(), SimURL(), Collect(lines), BGInfoPlan(), std::chrono::seconds(1));
    ASSERT_FALSE(err) << err.Message();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], c.want);
    EXPECT_EQ(lines.back(), "BGInfo: установлен, конфиг " + config);
    EXPECT_EQ(RunValue(L"VelmoBGInfo"), "\"" + exe + "\" \"" + config + "\" /timer:0 /silent /nolicprompt");
  }
}

}  // namespace
