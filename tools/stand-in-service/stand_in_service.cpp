// A Windows service for the stand-in tool packages: it reports RUNNING,
// counts its starts in the registry (so a test can tell that a restart
// really happened), and stops when asked. It does nothing else.
//
//   HKLM\SOFTWARE\Velmo Stand-in\Services\<service name>  "Starts" (REG_DWORD)
//                                                       "IgnoreStop" (REG_DWORD, 1: a stop is not obeyed)
#include <windows.h>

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

SERVICE_STATUS_HANDLE g_status = nullptr;
HANDLE g_stop = nullptr;  // owned by ServiceMain

void report(DWORD state, DWORD exit_code = NO_ERROR) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  s.dwWin32ExitCode = exit_code;
  s.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 3000;
  SetServiceStatus(g_status, &s);
}

std::wstring g_name;

bool ignoresStop() {
  auto key = RegKey::Open(HKEY_LOCAL_MACHINE, kServicesKey + g_name, KEY_QUERY_VALUE, KEY_WOW64_64KEY);
  return key && key->ReadDword(L"IgnoreStop").value_or(0) != 0;
}

DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
  switch (code) {
    case SERVICE_CONTROL_STOP:
      if (ignoresStop()) return NO_ERROR;
      [[fallthrough]];
    case SERVICE_CONTROL_SHUTDOWN:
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
  WaitForSingleObject(stop.get(), static_cast<DWORD>(std::chrono::milliseconds(kLifetime).count()));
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
