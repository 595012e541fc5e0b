// The deployment on a machine, under Wine: detection from Uninstall entries
// in both registry views, the working folder, real packages built by wixl
// through msiexec, and restarts of a real service.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "collect.h"
#include "core/format.h"
#include "deploy/download_system.h"
#include "deploy/msi.h"
#include "deploy/msi_system.h"
#include "deploy/service_system.h"
#include "deploy/system.h"
#include "standins.h"
#include "win/error.h"
#include "win/files.h"
#include "win/handle.h"
#include "win/registry.h"
#include "win/secure_dir.h"
#include "win/wide.h"
#include "winapps/system.h"
#include "../win/wine_probe.h"

using namespace velmo;
using namespace velmo::deploy;
using namespace velmo::standin;
using velmo::testing::Collect;
using Lines = std::vector<std::string>;

namespace {

// The stand-in packages (tools/stand-in-packages) and their product codes.
const char kPropsCode[] = "{5E0C8F3A-7B21-4D6E-9A84-1F2B3C4D5E61}";
const char kRebootCode[] = "{5E0C8F3A-7B21-4D6E-9A84-1F2B3C4D5E62}";
const char kServiceCode[] = "{5E0C8F3A-7B21-4D6E-9A84-1F2B3C4D5E63}";
const char kService[] = "VelmoStandIn";

std::string Package(const std::string& file) {
  const std::wstring dir = win::GetEnv(L"VELMO_STANDIN_PACKAGES");
  return win::Narrow(win::JoinPath(dir, win::Wide(file)));
}

// Only the start type changes: every SERVICE_NO_CHANGE and null argument leaves that setting as it
// was. The ASSERTs here end only this helper, not the calling test.
void SetStartType(const char* name, DWORD start) {
  ServiceHandle s = OpenStandInService(name, SERVICE_CHANGE_CONFIG);
  ASSERT_TRUE(s);
  ASSERT_TRUE(ChangeServiceConfigW(s.get(), SERVICE_NO_CHANGE, start, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr));
}

// What a stand-in package recorded of its properties.
std::string Recorded(const char* package, const wchar_t* value) {
  return standin::Recorded(L"Packages\\" + win::Wide(package), value);
}

// --- Windows Installer -------------------------------------------------------

class MsiInstall : public ::testing::Test {
 protected:
  // Both products are removed first so that each test starts uninstalled. Otherwise a second
  // install of the props package would meet the other-version refusal.
  void SetUp() override {
    ASSERT_FALSE(win::GetEnv(L"VELMO_STANDIN_PACKAGES").empty()) << "VELMO_STANDIN_PACKAGES is not set";
    RemoveProduct(kPropsCode);
    RemoveProduct(kRebootCode);
  }
  void TearDown() override {
    RemoveProduct(kPropsCode);
    RemoveProduct(kRebootCode);
  }
};

TEST_F(MsiInstall, PropertiesReachThePackageIntact) {
  // The values include a blank, a trailing backslash and an "=" inside a value. Each must arrive
  // byte for byte through the command line msiInstall builds.
  ASSERT_FALSE(msiInstall(Package("velmo-standin-props-1.0.0.msi"),
                          {"PROP_A=два слова", R"(PROP_B=C:\Program Files\Tool\)", "PROP_C=plain", "PROP_D=a=b"}));
  EXPECT_EQ(Recorded("Props", L"A"), "два слова");
  EXPECT_EQ(Recorded("Props", L"B"), R"(C:\Program Files\Tool\)");
  EXPECT_EQ(Recorded("Props", L"C"), "plain");
  EXPECT_EQ(Recorded("Props", L"D"), "a=b");
}

TEST_F(MsiInstall, EmptyValuesAndQuotes) {
  ASSERT_FALSE(msiInstall(Package("velmo-standin-props-1.0.0.msi"),
                          {"PROP_A=", "PROP_B=next", R"(PROP_C=say "hi")", "PROP_D=last"}));
  if (RunningUnderWine()) {
    // Wine's msiexec drops every quote while it splits its command line and
    // quotes a value again only when it has a blank, so an empty value takes
    // the next property whatever its quoting, and a quote cannot be passed.
    // Windows' msiexec reads PROP="" as empty and "" inside quotes as one
    // quote; the command line itself is checked in deploy_test.
    EXPECT_EQ(Recorded("Props", L"A"), "PROP_B=next");
    EXPECT_EQ(Recorded("Props", L"C"), "say hi");
  } else {
    EXPECT_EQ(Recorded("Props", L"A"), "");
    EXPECT_EQ(Recorded("Props", L"B"), "next");
    EXPECT_EQ(Recorded("Props", L"C"), R"(say "hi")");
  }
  // The last property has nothing after it to absorb, so it arrives intact on both platforms.
  EXPECT_EQ(Recorded("Props", L"D"), "last");
}

TEST_F(MsiInstall, RestartNeededCountsAsSuccess) {
  // The package schedules a restart; with /norestart msiexec ends with 3010.
  EXPECT_FALSE(msiInstall(Package("velmo-standin-reboot.msi"), {}));
  EXPECT_EQ(Recorded("Reboot", L"A"), "");
}

TEST_F(MsiInstall, FailingPackageGivesTheBareExitError) {
  // msiexec /quiet prints nothing, so no output line is added.
  Error err = msiInstall(Package("velmo-standin-props-1.0.0.msi"), {"FAIL=1"});
  // Exit code 1603 passes through as the bare message, and exitCode recovers the number from the
  // Error. "<no key>" shows that the failed install recorded nothing.
  EXPECT_EQ(err.Message(), "exit status 1603");
  EXPECT_EQ(exitCode(err), 1603);
  EXPECT_EQ(Recorded("Props", L"A"), "<no key>");
}

TEST_F(MsiInstall, AnotherVersionInstalledGives1638Message) {
  // The first install must succeed so that the second one meets an installed older version. A
  // recorded value of 1 afterwards shows that version 2 never ran, and only code 1638 gets this
  // explanatory message.
  ASSERT_FALSE(msiInstall(Package("velmo-standin-props-1.0.0.msi"), {"PROP_A=1"}));
  Error err = msiInstall(Package("velmo-standin-props-2.0.0.msi"), {"PROP_A=2"});
  EXPECT_EQ(err.Message(),
            "на машине уже стоит другая версия (msiexec 1638) — снимите её или выберите «перенастроить существующий»");
  EXPECT_EQ(Recorded("Props", L"A"), "1");
}

TEST_F(MsiInstall, OverrunningTheLimitKillsMsiexec) {
  const auto limit = std::chrono::milliseconds(10);
  const auto start = std::chrono::steady_clock::now();
  // A 10 ms limit is far shorter than an install takes, so msiInstallWithin must end msiexec
  // itself. exitCode -1 marks a kill rather than an exit status. The 10 s bound shows it did not
  // wait for msiexec to finish.
  Error err = msiInstallWithin(limit, Package("velmo-standin-props-1.0.0.msi"), {"PROP_A=late"});
  EXPECT_EQ(err.Message(), "не уложился в 10ms");
  EXPECT_EQ(exitCode(err), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// --- Service restarts --------------------------------------------------------

class RestartService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(win::GetEnv(L"VELMO_STANDIN_PACKAGES").empty()) << "VELMO_STANDIN_PACKAGES is not set";
    // The service name is passed as well, so a service left by an earlier run goes with its
    // product. The fresh install must then leave the service running before any test counts its
    // starts.
    RemoveProduct(kServiceCode, kService);
    Error err = msiInstall(Package("velmo-standin-service.msi"), {});
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(WaitForState(kService, SERVICE_RUNNING));
  }
  void TearDown() override {
    // The start type is set back to demand start before removal, because one test leaves the
    // service disabled.
    SetStartType(kService, SERVICE_DEMAND_START);
    RemoveProduct(kServiceCode, kService);
  }
};

TEST_F(RestartService, StopsAndStartsTheServiceQuietly) {
  const uint32_t before = Starts(kService);
  Lines lines;
  restartService(kService, Collect(lines));
  // lines[0] is evaluated only when the expectation fails, that is, only when lines is not empty.
  EXPECT_TRUE(lines.empty()) << lines[0];
  EXPECT_TRUE(WaitForState(kService, SERVICE_RUNNING));
  EXPECT_EQ(Starts(kService), before + 1);
}

TEST_F(RestartService, AStartThatFailsWritesOneWarning) {
  // A disabled service stops but does not start again.
  SetStartType(kService, SERVICE_DISABLED);
  Lines lines;
  restartService(kService, Collect(lines));
  // A failed start produces one warning line rather than an error, and the service is left
  // stopped.
  EXPECT_EQ(lines, Lines{"служба VelmoStandIn не перезапустилась — настройки применятся после перезагрузки"});
  EXPECT_EQ(ServiceState(kService), static_cast<DWORD>(SERVICE_STOPPED));
}

TEST(RestartMissingService, WritesOneWarning) {
  Lines lines;
  // A service that does not exist gets the same single warning as one that fails to start.
  restartService("VelmoNoSuchService", Collect(lines));
  EXPECT_EQ(lines, Lines{"служба VelmoNoSuchService не перезапустилась — настройки применятся после перезагрузки"});
}

// --- Detection ---------------------------------------------------------------

const wchar_t kUninstall[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// One Uninstall key: the registry view it is written to, its key name under Uninstall, and the
// DisplayName and DisplayVersion values. An empty version writes no DisplayVersion at all.
struct Entry {
  REGSAM view;
  const wchar_t* key;
  const char* name;
  const char* version;
};

class DetectTest : public ::testing::Test {
 protected:
  // Key names sort in listing order within each view.
  const std::vector<Entry> entries{
      {KEY_WOW64_64KEY, L"VelmoDetect-1", "RustDesk VNC Server", "1.2.6"},  // both words: RustDesk only
      {KEY_WOW64_64KEY, L"VelmoDetect-2", "TightVNC", "2.8.81"},
      {KEY_WOW64_64KEY, L"VelmoDetect-3", "RustDesk", "1.2.7"},
      {KEY_WOW64_32KEY, L"VelmoDetect-1", "RustDesk", "1.1.9"},
      {KEY_WOW64_32KEY, L"VelmoDetect-2", "UltraVNC", "1.4.3.6"},
      {KEY_WOW64_32KEY, L"VelmoDetect-3", "Zabbix Agent 2 (64-bit)", "6.4.10"},
      {KEY_WOW64_32KEY, L"VelmoDetect-4", "Zabbix Agent", "5.0.1"},
      {KEY_WOW64_32KEY, L"VelmoDetect-5", "TigerVNC Server", ""},
  };

  void SetUp() override {
    // TearDown runs first, so keys left by an interrupted run are removed before new ones are
    // written.
    TearDown();
    for (const Entry& e : entries) {
      auto key = win::RegKey::Create(HKEY_LOCAL_MACHINE, kUninstall + std::wstring(e.key), KEY_SET_VALUE, e.view);
      ASSERT_TRUE(key.ok()) << key.error().Message();
      ASSERT_FALSE(key->WriteString(L"DisplayName", e.name));
      // An empty version string fails this test, so that entry gets no DisplayVersion value rather
      // than an empty one.
      if (*e.version) {
        ASSERT_FALSE(key->WriteString(L"DisplayVersion", e.version));
      }
      ASSERT_FALSE(key->WriteString(L"UninstallString", "C:\\x\\uninst.exe"));
    }
  }
  void TearDown() override {
    // Deletion errors are ignored because SetUp calls this before any of the keys exist.
    for (const Entry& e : entries) (void)win::RegKey::DeleteTree(HKEY_LOCAL_MACHINE, kUninstall + std::wstring(e.key), e.view);
  }
};

TEST_F(DetectTest, BothViewsSixtyFourBitFirst) {
  Found found = Detect();
  // Each find reads as the name, a space, then the version. The entry without a version shows its
  // name alone.
  EXPECT_EQ(found.RustDesk, "RustDesk VNC Server 1.2.6");
  EXPECT_EQ(found.VNC, (Lines{"TightVNC 2.8.81", "UltraVNC 1.4.3.6", "TigerVNC Server"}));
  EXPECT_EQ(found.Zabbix, "Zabbix Agent 2 (64-bit) 6.4.10");
}

TEST(DetectEmpty, NothingOfInterestOnAFreshMachine) {
  // The prefix's own entries (and the stand-in products) are none of the kinds.
  EXPECT_FALSE(Detect().Any());
}

// --- Working folder ----------------------------------------------------------

class WorkDir : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = win::GetEnv(L"ProgramData");
    wchar_t temp[MAX_PATH + 1];
    // GetTempPathW's result ends with a separator, so tests append folder names to temp_ directly.
    temp_ = std::wstring(temp, GetTempPathW(MAX_PATH + 1, temp));
  }
  void TearDown() override { SetEnvironmentVariableW(L"ProgramData", saved_.c_str()); }
  std::wstring saved_, temp_;
};

// INVALID_FILE_ATTRIBUTES has every bit set, including the directory bit, so a missing path must
// be excluded first.
bool IsFolder(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(WorkDir, UnderTheSystemsProgramDataWhateverTheVariableSays) {
  // The expected path comes from ProgramDataDir rather than from this variable, so workDir must
  // ignore the redirection.
  SetEnvironmentVariableW(L"ProgramData", (temp_ + L"velmo-workdir-test").c_str());
  auto dir = workDir();
  ASSERT_TRUE(dir.ok()) << dir.error().Message();
  EXPECT_EQ(*dir, win::Narrow(win::ProgramDataDir().value_or(L"?")) + "\\Velmo\\tmp");
  EXPECT_TRUE(IsFolder(win::Wide(*dir)));
  // Found again as it was left.
  EXPECT_EQ(workDir().value_or("<error>"), *dir);
  if (RunningUnderWine()) {
    GTEST_SKIP() << "owner and protected access list not checked: Wine accepts a file's security but does not "
                    "keep it (the folder and its path were checked above)";
  }
  // Owned by Administrators; SYSTEM and Administrators write, Users read.
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // GetNamedSecurityInfoW returns owner and dacl as pointers into the single block in sd. held
  // frees that block, so neither pointer may be used after the test ends.
  ASSERT_EQ(GetNamedSecurityInfoW(win::Wide(*dir).c_str(), SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                                  nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  win::LocalMem held(sd);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  // SE_DACL_PROTECTED stops the folder from inheriting entries from its parent, so only the
  // entries workDir set apply.
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  EXPECT_TRUE(IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
  // Only the number of entries is checked, not who they grant access to.
  ASSERT_EQ(dacl->AceCount, 3);
}

TEST_F(WorkDir, EmptyProgramDataMeansCProgramData) {
  // An empty variable and a removed one (nullptr deletes it) must both give the fixed default
  // path.
  SetEnvironmentVariableW(L"ProgramData", L"");
  EXPECT_EQ(workDir().value_or("<error>"), "C:\\ProgramData\\Velmo\\tmp");
  SetEnvironmentVariableW(L"ProgramData", nullptr);
  EXPECT_EQ(workDir().value_or("<error>"), "C:\\ProgramData\\Velmo\\tmp");
}

TEST_F(WorkDir, NoOtherFolderWhenItCannotBeMade) {
  // A file where the folder should be, held so that it cannot be moved
  // aside: an error, never the temporary folder.
  const std::wstring tmp = win::ProgramDataDir().value_or(L"C:\\ProgramData") + L"\\Velmo\\tmp";
  const std::wstring kept = tmp + L".kept-by-test";
  ASSERT_FALSE(win::CreateDirs(tmp));
  // The real folder is moved aside first and moved back at the end, so the test can put a file in
  // its place without losing what was there.
  ASSERT_TRUE(MoveFileExW(tmp.c_str(), kept.c_str(), 0)) << win::LastError().Message();
  ASSERT_FALSE(win::WriteFile(tmp, "x"));
  // The handle shares reading only, so while it is open nobody can delete or rename the file, and
  // workDir can neither use it nor move it aside.
  win::Handle held(CreateFileW(tmp.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  auto dir = workDir();
  // Cleanup runs before the assertions, so the real folder is restored even when an assertion
  // fails.
  held.reset();
  DeleteFileW(tmp.c_str());
  MoveFileExW(kept.c_str(), tmp.c_str(), 0);
  // *dir is evaluated only when the assertion fails, that is, when workDir returned a path.
  ASSERT_FALSE(dir.ok()) << *dir;
  // Only the prefix is compared, because the system's reason for the failed move follows it.
  EXPECT_TRUE(dir.error().Message().starts_with("рабочая папка: папка " + win::Narrow(tmp) +
                                                ": это не папка, а отодвинуть её не удалось: "))
      << dir.error().Message();
}

TEST(WorkDirOwner, AdministratorsSystemOrTheProgramsOwnAccount) {
  // Each SID string becomes a LocalMem that frees it. The temporary made by sid(c.owner) lives
  // until the end of the full expression, which covers the ownerAccepted call.
  auto sid = [](const char* text) {
    PSID p = nullptr;
    EXPECT_TRUE(ConvertStringSidToSidA(text, &p)) << text;
    return win::LocalMem(p);
  };
  // This SID plays the program's own account, passed as the second argument.
  const auto self = sid("S-1-5-21-1-2-3-1000");
  const struct {
    const char* owner;
    bool accepted;
  } cases[] = {
      {"S-1-5-32-544", true},          // Administrators
      {"S-1-5-18", true},              // SYSTEM
      {"S-1-5-21-1-2-3-1000", true},   // the account the program runs as
      {"S-1-5-21-1-2-3-1001", false},  // another user of the PC
      {"S-1-5-32-545", false},         // Users
      {"S-1-1-0", false},              // Everyone
      {"S-1-3-0", false},              // Creator Owner
  };
  // Only Administrators, SYSTEM and the exact account given as self are accepted. A sibling
  // account that differs only in its last number (1001) is refused.
  for (const auto& c : cases) EXPECT_EQ(deploy::ownerAccepted(sid(c.owner).get(), self.get()), c.accepted) << c.owner;
  // A missing owner is refused, and so is a missing own account.
  EXPECT_FALSE(deploy::ownerAccepted(nullptr, self.get()));
  EXPECT_FALSE(deploy::ownerAccepted(sid("S-1-5-21-1-2-3-1000").get(), nullptr));
}

// --- The driver on this machine ----------------------------------------------

TEST(MachineRun, APlanWithoutPathsFailsEachToolWithItsLine) {
  // A Zabbix agent found before the step: after the agent's failure SMART is
  // tried on it, and fails for want of smartctl.
  auto key = win::RegKey::Create(HKEY_LOCAL_MACHINE, kUninstall + std::wstring(L"VelmoRun-Zabbix"), KEY_SET_VALUE,
                                 KEY_WOW64_64KEY);
  // The agent entry goes into the 64-bit view so that Detect sees an installed agent before Run
  // begins.
  ASSERT_TRUE(key.ok());
  ASSERT_FALSE(key->WriteString(L"DisplayName", "Zabbix Agent 2"));
  ASSERT_FALSE(key->WriteString(L"UninstallString", "C:\\x\\uninst.exe"));

  plan::Deploy p;
  // Every tool is requested, but the plan carries no download paths and no agent settings.
  p.RustDesk = p.VNC = p.BGInfo = p.Smartmontools = p.Zabbix = true;
  Lines outer;
  // The registry key is deleted right after Run and before any expectation, so a failed check
  // still leaves the registry clean.
  api::DeployedRequest report = deploy::Run(Decision{}, "https://localhost:1", Collect(outer), p);
  (void)win::RegKey::DeleteTree(HKEY_LOCAL_MACHINE, kUninstall + std::wstring(L"VelmoRun-Zabbix"), KEY_WOW64_64KEY);

  // A plan without package paths or agent settings: each tool stops there.
  const std::string noPath = "путь загрузки из плана должен начинаться с одного «/»: «»";
  // Failed names each tool by its lower-case id, in the order the tools were tried.
  EXPECT_EQ(report.Failed, (Lines{"rustdesk", "vnc", "bginfo", "smartmontools", "zabbix"}));
  EXPECT_EQ(report.Log, (Lines{
                            "RustDesk: НЕ ВСТАЛ — " + noPath,
                            "VNC: НЕ ВСТАЛ — " + noPath,
                            "BGInfo: НЕ ВСТАЛ — скачать BGInfo: " + noPath,
                            "smartmontools: НЕ ВСТАЛ — путь загрузки из плана должен начинаться с одного «/»: «» "
                            "(SMART собираться не будет)",
                            "Zabbix-агент: НЕ ВСТАЛ — сервер не сказал, под каким именем и куда отчитываться",
                            "Zabbix-агент: SMART не настроен — smartctl.exe не найден",
                        }));
  // The logger passed to Run receives exactly the lines that end up in the report.
  EXPECT_EQ(outer, report.Log);
  EXPECT_TRUE(report.RustDeskID.empty());
}

}  // namespace
