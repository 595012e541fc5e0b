// Foreign and monitoring stand-ins on the test machine (Wine tests): put a
// foreign VNC server or an old agent on it, and take everything they and
// the deployment leave away again. The programs' and packages' places come
// from the environment the test's CMake sets:
//   VELMO_STANDIN_FOREIGN     tools/stand-in-foreign's program
//   VELMO_STANDIN_SERVICE     tools/stand-in-service's program
//   VELMO_STANDIN_MONITORING  the folder of tools/stand-in-monitoring's packages
#pragma once

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/format.h"
#include "win/files.h"
#include "win/handle.h"
#include "win/registry.h"
#include "win/wide.h"
#include "winapps/system.h"

namespace velmo::standin {

inline constexpr auto kSetupLimit = std::chrono::minutes(2);
inline constexpr auto kServiceWait = std::chrono::seconds(30);
inline constexpr auto kServicePoll = std::chrono::milliseconds(100);

// The stand-in agent packages and their product codes.
inline constexpr char kAgent2Package[] = "velmo-standin-zabbix-agent2.msi";
inline constexpr char kAgent2Code[] = "{5E0C8F3A-7B21-4D6E-9A84-1F2B3C4D5E71}";
inline constexpr char kClassicPackage[] = "velmo-standin-zabbix-classic.msi";
inline constexpr char kClassicCode[] = "{5E0C8F3A-7B21-4D6E-9A84-1F2B3C4D5E72}";
inline constexpr char kNoServicePackage[] = "velmo-standin-zabbix-noservice.msi";
inline constexpr char kNoServiceCode[] = "{5E0C8F3A-7B21-4D6E-9A84-1F2B3C4D5E73}";

inline constexpr wchar_t kStandInKey[] = L"SOFTWARE\\Velmo Stand-in";
inline constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

inline std::string EnvPath(const wchar_t* name) { return win::Narrow(win::GetEnv(name)); }

inline std::string MonitoringPackage(const char* file) {
  return win::Narrow(win::JoinPath(win::GetEnv(L"VELMO_STANDIN_MONITORING"), win::Wide(file)));
}

inline std::string ProgramFiles(const std::string& name) {
  std::wstring root = win::GetEnv(L"ProgramFiles");
  if (root.empty()) root = L"C:\\Program Files";
  return win::Narrow(win::JoinPath(root, win::Wide(name)));
}

using win::ServiceHandle;

inline ServiceHandle OpenStandInService(const std::string& name, DWORD access) {
  ServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return ServiceHandle();
  return ServiceHandle(OpenServiceW(scm.get(), win::Wide(name).c_str(), access));
}

// The service's state; 0 when there is no such service.
inline DWORD ServiceState(const std::string& name) {
  ServiceHandle s = OpenStandInService(name, SERVICE_QUERY_STATUS);
  SERVICE_STATUS st{};
  if (!s || !QueryServiceStatus(s.get(), &st)) return 0;
  return st.dwCurrentState;
}

inline DWORD ServicePid(const std::string& name) {
  ServiceHandle s = OpenStandInService(name, SERVICE_QUERY_STATUS);
  SERVICE_STATUS_PROCESS st{};
  DWORD needed = 0;
  if (!s || !QueryServiceStatusEx(s.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed)) {
    return 0;
  }
  return st.dwProcessId;
}

inline bool WaitForState(const std::string& name, DWORD state) {
  const auto end = std::chrono::steady_clock::now() + kServiceWait;
  while (std::chrono::steady_clock::now() < end) {
    if (ServiceState(name) == state) return true;
    std::this_thread::sleep_for(kServicePoll);
  }
  return false;
}

// How often the stand-in service has been started under this name.
inline uint32_t Starts(const std::string& service) {
  auto key = win::RegKey::Open(HKEY_LOCAL_MACHINE, std::wstring(kStandInKey) + L"\\Services\\" + win::Wide(service),
                               KEY_QUERY_VALUE, KEY_WOW64_64KEY);
  return key ? key->ReadDword(L"Starts").value_or(0) : 0;
}

inline bool DirExists(const std::string& path) {
  const DWORD a = GetFileAttributesW(win::Wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// A stand-in knob: HKLM\SOFTWARE\Velmo Stand-in\<sub>, 64-bit view.
inline void SetKnob(const std::wstring& sub, const wchar_t* name, uint32_t value) {
  auto key = win::RegKey::Create(HKEY_LOCAL_MACHINE, std::wstring(kStandInKey) + L"\\" + sub, KEY_SET_VALUE,
                                 KEY_WOW64_64KEY);
  if (key) (void)key->WriteDword(name, value);
}

// The foreign VNC server: "UltraVNC" under Program Files, its running
// service "uvnc_service" and its Uninstall entry, with the uninstaller's
// exit code and a service that does not obey Stop when asked for.
inline Error InstallForeignVNC(uint32_t uninstallerExit = 0, bool ignoreStop = false) {
  std::vector<std::string> args{"install-vnc", EnvPath(L"VELMO_STANDIN_SERVICE"), "--exit",
                                std::to_string(uninstallerExit)};
  if (ignoreStop) args.push_back("--ignore-stop");
  winapps::RunResult r = winapps::Run(kSetupLimit, EnvPath(L"VELMO_STANDIN_FOREIGN"), args);
  if (r.Err) return Errorf("install-vnc: %w (%s)", r.Err, r.Output);
  return Error();
}

// An agent installed from a stand-in package through msiexec: the classic
// one is also the "old agent" that a deployment finds and removes.
inline Error InstallAgent(const char* package) {
  winapps::RunResult r =
      winapps::Run(kSetupLimit, "msiexec.exe", {"/i", MonitoringPackage(package), "/quiet", "/norestart"});
  if (r.Err) return Errorf("msiexec %s: %w", package, r.Err);
  return Error();
}

// Stops and deletes a service whatever it does, ending its process when it
// will not stop.
inline void DropService(const std::string& name) {
  if (ServiceState(name) == 0) return;
  SetKnob(L"Services\\" + win::Wide(name), L"IgnoreStop", 0);
  ServiceHandle s = OpenStandInService(name, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
  if (!s) return;
  SERVICE_STATUS st{};
  ControlService(s.get(), SERVICE_CONTROL_STOP, &st);
  if (!WaitForState(name, SERVICE_STOPPED)) {
    if (const DWORD pid = ServicePid(name)) {
      win::Handle p(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
      if (p) {
        TerminateProcess(p.get(), 1);
        WaitForSingleObject(p.get(), 5000);
      }
    }
  }
  DeleteService(s.get());
}

inline void DeleteFolder(const std::string& dir) {
  winapps::RunResult r = winapps::Run(kSetupLimit, "cmd.exe", {"/c", "rmdir", "/s", "/q", dir});
  (void)r;
}

// Takes away everything the foreign and monitoring stand-ins and the
// deployment of the agent and smartmontools leave on the machine.
inline void ClearMonitoringAndForeign() {
  for (const char* s : {"uvnc_service", "Zabbix Agent", "Zabbix Agent 2", "VelmoStandInNotAnAgent"}) DropService(s);
  for (const char* code : {kAgent2Code, kClassicCode, kNoServiceCode}) {
    if (!win::RegKey::Open(HKEY_LOCAL_MACHINE, kUninstallKey + win::Wide(code), KEY_QUERY_VALUE, KEY_WOW64_64KEY)) {
      continue;
    }
    winapps::RunResult r = winapps::Run(kSetupLimit, "msiexec.exe", {"/x", code, "/qn", "/norestart"});
    (void)r;
  }
  for (const char* dir : {"UltraVNC", "Zabbix Agent", "Zabbix Agent 2", "smartmontools"}) {
    if (DirExists(ProgramFiles(dir))) DeleteFolder(ProgramFiles(dir));
  }
  for (const wchar_t* entry : {L"VelmoStandIn-UltraVNC", L"VelmoStandIn-smartmontools"}) {
    (void)win::RegKey::DeleteTree(HKEY_LOCAL_MACHINE, kUninstallKey + std::wstring(entry), KEY_WOW64_64KEY);
  }
  for (const wchar_t* sub : {L"Foreign", L"Smartctl", L"Packages\\ZabbixAgent2", L"Packages\\ZabbixAgent",
                             L"Packages\\ZabbixNoService"}) {
    (void)win::RegKey::DeleteTree(HKEY_LOCAL_MACHINE, std::wstring(kStandInKey) + L"\\" + sub, KEY_WOW64_64KEY);
  }
  for (const char* s : {"uvnc_service", "Zabbix Agent", "Zabbix Agent 2"}) {
    (void)win::RegKey::DeleteTree(HKEY_LOCAL_MACHINE, std::wstring(kStandInKey) + L"\\Services\\" + win::Wide(s),
                                  KEY_WOW64_64KEY);
  }
}

}  // namespace velmo::standin
