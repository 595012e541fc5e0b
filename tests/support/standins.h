// Stand-ins on the test machine (Wine tests), whatever they stand in for:
// their services, the knobs that steer them and the records they leave in
// HKLM\SOFTWARE\Velmo Stand-in, products taken off again, folders and the
// Run key. foreign_standins.h and desktop_standins.h build on these.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "win/files.h"
#include "win/handle.h"
#include "win/registry.h"
#include "win/wide.h"
#include "winapps/system.h"

namespace velmo::standin {

inline constexpr auto kSetupLimit = std::chrono::minutes(2);
inline constexpr auto kServiceWait = std::chrono::seconds(30);
inline constexpr auto kServicePoll = std::chrono::milliseconds(100);
// How long a service's process is given to end once it is terminated.
inline constexpr DWORD kKillWaitMs = 5000;

inline constexpr wchar_t kStandInKey[] = L"SOFTWARE\\Velmo Stand-in";
inline constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
// The machine-wide Run key, where BGInfo and the wallpaper number start from.
inline constexpr wchar_t kRunKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

inline std::string EnvPath(const wchar_t* name) { return win::Narrow(win::GetEnv(name)); }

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

// How often a stand-in counted itself started, under <key> of the stand-ins'
// own key (a program's, or "Services\<name>" for a service).
inline uint32_t Counted(const std::wstring& key) {
  auto k = win::RegKey::Open(HKEY_LOCAL_MACHINE, std::wstring(kStandInKey) + L"\\" + key, KEY_QUERY_VALUE,
                             KEY_WOW64_64KEY);
  return k ? k->ReadDword(L"Starts").value_or(0) : 0;
}

// How often the stand-in service has been started under this name.
inline uint32_t Starts(const std::string& service) { return Counted(L"Services\\" + win::Wide(service)); }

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
        WaitForSingleObject(p.get(), kKillWaitMs);
      }
    }
  }
  DeleteService(s.get());
}

inline void DeleteFolder(const std::string& dir) {
  winapps::RunResult r = winapps::Run(kSetupLimit, "cmd.exe", {"/c", "rmdir", "/s", "/q", dir});
  (void)r;
}

// What a stand-in wrote under HKLM\SOFTWARE\Velmo Stand-in\<key> (64-bit
// view): a package's properties, a program's arguments and settings.
inline std::string Recorded(const std::wstring& key, const wchar_t* value) {
  auto k = win::RegKey::Open(HKEY_LOCAL_MACHINE, std::wstring(kStandInKey) + L"\\" + key, KEY_QUERY_VALUE,
                             KEY_WOW64_64KEY);
  if (!k) return "<no key>";
  return k->ReadString(value).value_or("<no value>");
}

// A value of the machine-wide Run key.
inline std::string RunValue(const wchar_t* name) {
  auto run = win::RegKey::Open(HKEY_LOCAL_MACHINE, kRunKey, KEY_QUERY_VALUE);
  return run ? run->ReadString(name).value_or("<none>") : "<no key>";
}

// Takes a stand-in product off the machine by its product code. Its service,
// when it has one, is stopped and waited for first: Wine's msiexec does not
// wait for it.
inline void RemoveProduct(const char* code, const char* service = nullptr) {
  if (service != nullptr && ServiceState(service) != 0) {
    winapps::RunResult stop = winapps::Run(kSetupLimit, "sc.exe", {"stop", service});
    (void)stop;
    WaitForState(service, SERVICE_STOPPED);
  }
  winapps::RunResult r = winapps::Run(kSetupLimit, "msiexec.exe", {"/x", code, "/qn", "/norestart"});
  (void)r;
}

}  // namespace velmo::standin
