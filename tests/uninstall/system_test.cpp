// Removal on a machine, under Wine: the foreign stand-in products
// (tools/stand-in-foreign, the classic agent's stand-in package) removed
// through their uninstallers, services and folders; a service that ignores
// Stop; a busy folder whose leftovers wait for the next restart.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/format.h"
#include "foreign_standins.h"
#include "uninstall/system.h"
#include "win/files.h"
#include "win/handle.h"
#include "win/registry.h"
#include "win/wide.h"

using namespace velmo;
using namespace velmo::uninstall;
using namespace velmo::standin;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

namespace {

// How long an uninstaller's own removal of its folder is waited for.
constexpr auto kDelayedDeleteWait = std::chrono::seconds(20);
// How long a test looks for a deletion that must not happen before a restart.
constexpr auto kNothingLater = std::chrono::seconds(2);
constexpr wchar_t kSessionManagerKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr wchar_t kPendingValue[] = L"PendingFileRenameOperations";

LogFunc Collect(Lines& lines) {
  return LogFunc([&lines](std::string_view format, std::span<const FmtArg> args) {
    lines.push_back(FormatArgs(format, args));
  });
}

// Short waits, so that a service that ignores Stop and a busy folder take
// a fraction of a second.
const Limits kQuick{.stopPolls = 3, .stopPoll = 100ms, .dirAttempts = 3, .dirPause = 100ms};

std::string Recorded(const wchar_t* product, const wchar_t* value) {
  auto key = win::RegKey::Open(HKEY_LOCAL_MACHINE, std::wstring(kStandInKey) + L"\\Foreign\\" + product,
                               KEY_QUERY_VALUE, KEY_WOW64_64KEY);
  return key ? key->ReadString(value).value_or("<none>") : "<no key>";
}

bool EntryExists(const wchar_t* entry) {
  return win::RegKey::Open(HKEY_LOCAL_MACHINE, kUninstallKey + std::wstring(entry), KEY_QUERY_VALUE, KEY_WOW64_64KEY)
      .ok();
}

bool WaitGone(const std::string& dir) {
  const auto end = std::chrono::steady_clock::now() + kDelayedDeleteWait;
  while (std::chrono::steady_clock::now() < end) {
    if (!DirExists(dir)) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

class Removal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(win::GetEnv(L"VELMO_STANDIN_FOREIGN").empty()) << "VELMO_STANDIN_FOREIGN is not set";
    ClearMonitoringAndForeign();
  }
  void TearDown() override { ClearMonitoringAndForeign(); }
  const std::string vncDir = ProgramFiles("UltraVNC");
};

TEST_F(Removal, NothingOnTheMachine) {
  Lines lines;
  EXPECT_EQ(RemoveVNC(Collect(lines)), (Verdict{false, "не найден на машине"}));
  EXPECT_EQ(RemoveZabbix(Collect(lines)), (Verdict{false, "не найден на машине"}));
  EXPECT_TRUE(lines.empty()) << lines[0];
}

TEST_F(Removal, ForeignVNCServerUninstallerServiceAndFolder) {
  ASSERT_FALSE(InstallForeignVNC());
  ASSERT_EQ(ServiceState("uvnc_service"), static_cast<DWORD>(SERVICE_RUNNING));
  Lines lines;
  EXPECT_EQ(RemoveVNC(Collect(lines)), (Verdict{true, "снят"}));
  EXPECT_EQ(lines, (Lines{"VNC: снимаю «UltraVNC (stand-in)»", "VNC: снята служба uvnc_service",
                          "VNC: удалена папка " + vncDir}));
  // Inno Setup's silent switches after the registered argument.
  EXPECT_EQ(Recorded(L"UltraVNC", L"Args"), "/standin=UltraVNC | /VERYSILENT | /SUPPRESSMSGBOXES | /NORESTART");
  EXPECT_EQ(ServiceState("uvnc_service"), 0u);
  EXPECT_FALSE(DirExists(vncDir));
  EXPECT_FALSE(EntryExists(L"VelmoStandIn-UltraVNC"));
}

TEST_F(Removal, InstallerCodesThatStillMeanRemoved) {
  for (uint32_t code : {1605u, 3010u}) {
    SCOPED_TRACE(code);
    const Error installed = InstallForeignVNC(code);
    ASSERT_FALSE(installed) << installed.Message();
    Lines lines;
    EXPECT_EQ(RemoveVNC(Collect(lines)), (Verdict{true, "снят"}));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "VNC: снимаю «UltraVNC (stand-in)»");
    for (const std::string& l : lines) EXPECT_EQ(l.find("вернул ошибку"), std::string::npos) << l;
  }
  ASSERT_FALSE(InstallForeignVNC(1603));
  Lines lines;
  MachineSystem sys(kQuick);
  EXPECT_EQ(vnc().remove(sys, Collect(lines), kQuick), (Verdict{true, "снят"}));  // the service and folder count
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "VNC: деинсталлятор «UltraVNC (stand-in)» вернул ошибку: exit status 1603");
}

// The paths the system will delete at the next restart (the first of each
// pair of PendingFileRenameOperations with an empty second).
Lines PendingDeletes() {
  win::KeyHandle key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) return {};
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key.get(), kPendingValue, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {};
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key.get(), kPendingValue, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) !=
      ERROR_SUCCESS) {
    return {};
  }
  Lines out;
  std::vector<std::wstring> items;
  for (size_t at = 0; at < buf.size() && at < size / sizeof(wchar_t);) {
    const size_t end = buf.find(L'\0', at);
    items.push_back(buf.substr(at, end - at));
    at = end + 1;
  }
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    if (items[i + 1].empty()) out.push_back(win::Narrow(items[i]));
  }
  return out;
}

void ClearPendingDeletes() {
  win::KeyHandle key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_SET_VALUE, key.put()) == ERROR_SUCCESS) {
    RegDeleteValueW(key.get(), kPendingValue);
  }
}

bool Holds(const Lines& list, const std::string& path) {
  for (const std::string& p : list) {
    if (p.ends_with(path)) return true;
  }
  return false;
}

TEST_F(Removal, ABusyFolderWaitsForTheRestartFileByFile) {
  ClearPendingDeletes();
  ASSERT_FALSE(InstallForeignVNC());
  // A file held open without delete sharing keeps the folder.
  win::Handle held(CreateFileW(win::Wide(vncDir + "\\held.log").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held);
  MachineSystem sys(kQuick);
  Lines lines;
  EXPECT_EQ(vnc().remove(sys, Collect(lines), kQuick), (Verdict{true, "снят"}));
  EXPECT_EQ(lines.back(), "VNC: папка " + vncDir + " — занята, снесётся после перезагрузки (ждут: held.log)");
  const Lines pending = PendingDeletes();
  ClearPendingDeletes();
  EXPECT_TRUE(Holds(pending, vncDir + "\\held.log"));
  EXPECT_TRUE(Holds(pending, vncDir));
  // Nothing is deleted before the restart, even once the file is free.
  held.reset();
  std::this_thread::sleep_for(kNothingLater);
  EXPECT_TRUE(DirExists(vncDir));
  EXPECT_TRUE(win::FileExists(win::Wide(vncDir + "\\held.log")));
}

TEST_F(Removal, ABusyFolderTheNewVncGoesIntoIsLeftAlone) {
  ClearPendingDeletes();
  const std::string tight = ProgramFiles("TightVNC");
  ASSERT_FALSE(win::CreateDirs(win::Wide(tight)));
  win::Handle held(CreateFileW(win::Wide(tight + "\\tvnserver.exe").c_str(), GENERIC_WRITE, 0, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held);
  MachineSystem sys(kQuick);
  Lines lines;
  EXPECT_EQ(vnc().remove(sys, Collect(lines), kQuick), (Verdict{true, "снят"}));
  EXPECT_EQ(lines.back(), "VNC: папка " + tight + " — занята — в неё ставится новая версия, остатки не трогаю");
  EXPECT_FALSE(Holds(PendingDeletes(), tight));
  held.reset();
  DeleteFileW(win::Wide(tight + "\\tvnserver.exe").c_str());
  RemoveDirectoryW(win::Wide(tight).c_str());
}

TEST_F(Removal, ServiceThatIgnoresStopIsMarkedThenLeftOver) {
  ASSERT_FALSE(InstallForeignVNC(0, /*ignoreStop=*/true));
  const auto start = std::chrono::steady_clock::now();
  ServiceRemoval first = removeService("uvnc_service", kQuick);
  EXPECT_TRUE(first.existed);
  EXPECT_FALSE(first.err) << first.err.Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);  // all the polls were waited
  // Its process runs on, so the service stays until it ends; deleting it
  // again fails, and a removal that finds something else names it.
  ASSERT_EQ(ServiceState("uvnc_service"), static_cast<DWORD>(SERVICE_RUNNING));
  const std::string other = vncDir + "-other";
  ASSERT_FALSE(win::CreateDirs(win::Wide(other)));
  target t{.label = "VNC", .services = {"uvnc_service"}, .dirs = {other}};
  MachineSystem sys(kQuick);
  Lines lines;
  EXPECT_EQ(t.remove(sys, Collect(lines), kQuick), (Verdict{false, "осталось: служба uvnc_service"}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("VNC: удалить службу uvnc_service: ")) << lines[0];
  EXPECT_EQ(lines[1], "VNC: удалена папка " + other);
}

TEST_F(Removal, OldAgentByItsOwnCommandFirst) {
  ASSERT_FALSE(InstallAgent(kClassicPackage));
  ASSERT_TRUE(WaitForState("Zabbix Agent", SERVICE_RUNNING));
  Lines lines;
  EXPECT_EQ(RemoveZabbix(Collect(lines)), (Verdict{true, "снят"}));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 3),
            (Lines{"Zabbix-агент: снимаю штатной командой",
                   "Zabbix-агент: stand-in zabbix_agentd: service [Zabbix Agent] uninstalled successfully",
                   "Zabbix-агент: снимаю «Zabbix Agent (stand-in)»"}));
  for (const std::string& l : lines) EXPECT_EQ(l.find("ошибк"), std::string::npos) << l;
  EXPECT_EQ(ServiceState("Zabbix Agent"), 0u);
  EXPECT_FALSE(DirExists(ProgramFiles("Zabbix Agent")));
}

TEST_F(Removal, Agent2WithItsServiceRunning) {
  ASSERT_FALSE(InstallAgent(kAgent2Package));
  ASSERT_TRUE(WaitForState("Zabbix Agent 2", SERVICE_RUNNING));
  Lines lines;
  EXPECT_EQ(RemoveZabbix(Collect(lines)), (Verdict{true, "снят"}));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Zabbix-агент: снимаю «Zabbix Agent 2 (stand-in)»");
  for (const std::string& l : lines) EXPECT_EQ(l.find("ошибк"), std::string::npos) << l;
  EXPECT_EQ(ServiceState("Zabbix Agent 2"), 0u);
  EXPECT_TRUE(WaitGone(ProgramFiles("Zabbix Agent 2")));
}

}  // namespace
