// A Windows service for the stand-in tool packages: it reports RUNNING,
// counts its starts in the registry (so a test can tell that a restart
// really happened), and stops when asked, unless a test told it to ignore
// stop requests. It does nothing else.
//
//   HKLM\SOFTWARE\Velmo Stand-in\Services\<service name>
//     "Starts"      (REG_DWORD) written: how often it started
//     "IgnoreStop"  (REG_DWORD) non-zero: a stop request is ignored for as long
//                   as the value stays so; once it is cleared, a request
//                   ignored before is honoured (some service managers
//                   refuse a second stop request while the first is open)
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "win/handle.h"
#include "win/registry.h"

namespace {

using velmo::win::Handle;
using velmo::win::RegKey;

// A stand-in left behind by an aborted test run must not live on forever.
constexpr std::chrono::hours kLifetime{1};
constexpr wchar_t kServicesKey[] = L"SOFTWARE\\Velmo Stand-in\\Services\\";
// How often an ignored stop request is looked at again.
constexpr std::chrono::milliseconds kIgnoredPoll{100};

SERVICE_STATUS_HANDLE g_status = nullptr;
HANDLE g_stop = nullptr;  // owned by ServiceMain
std::wstring g_name;
std::atomic<bool> g_stop_ignored{false};

void report(DWORD state, DWORD exit_code = NO_ERROR) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  s.dwWin32ExitCode = exit_code;
  s.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 3000;
  SetServiceStatus(g_status, &s);
}

bool ignoresStop() {
  auto key = RegKey::Open(HKEY_LOCAL_MACHINE, kServicesKey + g_name, KEY_QUERY_VALUE, KEY_WOW64_64KEY);
  return key && key->ReadDword(L"IgnoreStop").value_or(0) != 0;
}

DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
  switch (code) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      if (ignoresStop()) {
        g_stop_ignored = true;
        return NO_ERROR;
      }
      report(SERVICE_STOP_PENDING);
      SetEvent(g_stop);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void countStart(const std::wstring& name) {
  auto key = RegKey::Create(HKEY_LOCAL_MACHINE, kServicesKey + name, KEY_QUERY_VALUE | KEY_SET_VALUE,
                            KEY_WOW64_64KEY);
  if (!key) return;
  const uint32_t starts = key->ReadDword(L"Starts").value_or(0);
  (void)key->WriteDword(L"Starts", starts + 1);
}

void WINAPI serviceMain(DWORD argc, wchar_t** argv) {
  const std::wstring name = argc > 0 ? argv[0] : L"";
  g_name = name;
  g_status = RegisterServiceCtrlHandlerExW(name.c_str(), control, nullptr);
  if (g_status == nullptr) return;
  Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop) {
    report(SERVICE_STOPPED, GetLastError());
    return;
  }
  g_stop = stop.get();
  report(SERVICE_START_PENDING);
  countStart(name);
  report(SERVICE_RUNNING);
  const auto end = std::chrono::steady_clock::now() + kLifetime;
  while (std::chrono::steady_clock::now() < end &&
         WaitForSingleObject(stop.get(), static_cast<DWORD>(kIgnoredPoll.count())) == WAIT_TIMEOUT) {
    if (g_stop_ignored && !ignoresStop()) break;
  }
  report(SERVICE_STOPPED);
}

}  // namespace

int wmain() {
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(L""), serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    std::fprintf(stderr, "stand-in-service runs only as a Windows service\n");
    return 1;
  }
  return 0;
}
