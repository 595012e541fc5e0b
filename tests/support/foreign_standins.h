// Foreign and monitoring stand-ins on the test machine (Wine tests): put a
// foreign VNC server or an old agent on it, and take everything they and
// the deployment leave away again. The programs' and packages' places come
// from the environment the test's CMake sets:
//   VELMO_STANDIN_FOREIGN     tools/stand-in-foreign's program
//   VELMO_STANDIN_SERVICE     tools/stand-in-service's program
//   VELMO_STANDIN_MONITORING  the folder of tools/stand-in-monitoring's packages
// The services, knobs and records they share with the other stand-ins are
// in standins.h.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "core/format.h"
#include "standins.h"
#include "win/registry.h"
#include "win/wide.h"
#include "winapps/system.h"

namespace velmo::standin {

// The stand-in agent packages and their product codes.
inline constexpr char kAgent2Package[] = "velmo-standin-zabbix-agent2.msi";
inline constexpr char kAgent2Code[] = "{5E0C8F3A-7B21-4D6E-9A84-1F2B3C4D5E71}";
inline constexpr char kClassicPackage[] = "velmo-standin-zabbix-classic.msi";
inline constexpr char kClassicCode[] = "{5E0C8F3A-7B21-4D6E-9A84-1F2B3C4D5E72}";
inline constexpr char kNoServicePackage[] = "velmo-standin-zabbix-noservice.msi";
inline constexpr char kNoServiceCode[] = "{5E0C8F3A-7B21-4D6E-9A84-1F2B3C4D5E73}";

inline std::string MonitoringPackage(const char* file) {
  return win::Narrow(win::JoinPath(win::GetEnv(L"VELMO_STANDIN_MONITORING"), win::Wide(file)));
}

// A stand-in's installation is a test's starting point, not what it checks.
// Under Wine it now and then fails at once right after the test removed the
// same product (msiexec, or a service process still exiting from the
// folder the next install writes to), so a failed one is tried once more
// after a pause.
inline constexpr int kSetupAttempts = 2;
inline constexpr DWORD kSetupRetryPauseMs = 3000;
template <typename F>
Error WithSecondTry(F install) {
  Error last;
  for (int attempt = 0; attempt < kSetupAttempts; ++attempt) {
    if (attempt > 0) ::Sleep(kSetupRetryPauseMs);
    last = install();
    if (!last) return Error();
  }
  return last;
}

// The foreign VNC server: "UltraVNC" under Program Files, its running
// service "uvnc_service" and its Uninstall entry, with the uninstaller's
// exit code and a service that does not obey Stop when asked for.
inline Error InstallForeignVNC(uint32_t uninstallerExit = 0, bool ignoreStop = false) {
  std::vector<std::string> args{"install-vnc", EnvPath(L"VELMO_STANDIN_SERVICE"), "--exit",
                                std::to_string(uninstallerExit)};
  if (ignoreStop) args.push_back("--ignore-stop");
  return WithSecondTry([&] {
    winapps::RunResult r = winapps::Run(kSetupLimit, EnvPath(L"VELMO_STANDIN_FOREIGN"), args);
    if (r.Err) return Errorf("install-vnc: %w (%s)", r.Err, r.Output);
    return Error();
  });
}

// An agent installed from a stand-in package through msiexec: the classic
// one is also the "old agent" that a deployment finds and removes.
inline Error InstallAgent(const char* package) {
  return WithSecondTry([&] {
    winapps::RunResult r =
        winapps::Run(kSetupLimit, "msiexec.exe", {"/i", MonitoringPackage(package), "/quiet", "/norestart"});
    if (r.Err) return Errorf("msiexec %s: %w", package, r.Err);
    return Error();
  });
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
