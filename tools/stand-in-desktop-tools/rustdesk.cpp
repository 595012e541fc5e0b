// A stand-in for the RustDesk client, as much of it as the deployment uses:
//
//   rustdesk.exe --get-id          prints the client's ID on the first line
//   rustdesk.exe --password TEXT   sets the permanent password
//   rustdesk.exe --service         the "RustDesk" service: at each start it
//                                  reads RustDesk2.toml from the LocalService
//                                  profile
//
// What it did goes to HKLM\SOFTWARE\Velmo Stand-in\RustDesk (64-bit view):
// "Password" (the password set), "Starts" (REG_DWORD, service starts) and
// "Server" (rendezvous_server of the file the service read, or "<none>").
//
// Knobs for the failure paths, read from the environment:
//   VELMO_STANDIN_RUSTDESK_ID        the answer to --get-id instead of the ID
//                                    ("fail": exit code 1 and no answer)
//   VELMO_STANDIN_RUSTDESK_PASSWORD  "fail": the password is refused with
//                                    exit code 5, echoing it as it goes
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "win/files.h"
#include "win/handle.h"
#include "win/registry.h"
#include "win/wide.h"

namespace {

using velmo::win::RegKey;

// The ID a healthy client answers, followed by a blank line as the real
// client's output may be.
constexpr char kID[] = "517263849\n\n";
// A service left behind by an aborted test run must not live on forever.
constexpr std::chrono::hours kLifetime{1};
constexpr wchar_t kRecordKey[] = L"SOFTWARE\\Velmo Stand-in\\RustDesk";
constexpr wchar_t kService[] = L"RustDesk";

SERVICE_STATUS_HANDLE g_status = nullptr;
HANDLE g_stop = nullptr;

velmo::Result<RegKey> record() {
  return RegKey::Create(HKEY_LOCAL_MACHINE, kRecordKey, KEY_QUERY_VALUE | KEY_SET_VALUE, KEY_WOW64_64KEY);
}

std::wstring env(const wchar_t* name) { return velmo::win::GetEnv(name); }

int getID() {
  if (GetEnvironmentVariableW(L"VELMO_STANDIN_RUSTDESK_ID", nullptr, 0) == 0 &&
      GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
    std::fputs(kID, stdout);
    return 0;
  }
  const std::string answer = velmo::win::Narrow(env(L"VELMO_STANDIN_RUSTDESK_ID"));
  if (answer == "fail") {
    std::fputs("the client is not running\n", stderr);
    return 1;
  }
  std::printf("%s\n", answer.c_str());
  return 0;
}

int setPassword(const std::wstring& password) {
  if (env(L"VELMO_STANDIN_RUSTDESK_PASSWORD") == L"fail") {
    // A careless client echoes what it refused: the caller must not pass it on.
    std::printf("refused password %s\n", velmo::win::Narrow(password).c_str());
    return 5;
  }
  auto key = record();
  if (!key || key->WriteString(L"Password", velmo::win::Narrow(password))) return 3;
  std::puts("Done!");
  return 0;
}

// The rendezvous_server value of the service profile's settings file.
std::string readServer() {
  const std::wstring file = env(L"SystemRoot") +
                            L"\\ServiceProfiles\\LocalService\\AppData\\Roaming\\RustDesk\\config\\RustDesk2.toml";
  auto content = velmo::win::ReadFile(file);
  if (!content) return "<none>";
  const std::string prefix = "rendezvous_server = '";
  if (content->rfind(prefix, 0) != 0) return "<unreadable>";
  const size_t end = content->find('\'', prefix.size());
  return end == std::string::npos ? "<unreadable>" : content->substr(prefix.size(), end - prefix.size());
}

void report(DWORD state) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  s.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 3000;
  SetServiceStatus(g_status, &s);
}

DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
  if (code == SERVICE_CONTROL_STOP || code == SERVICE_CONTROL_SHUTDOWN) {
    report(SERVICE_STOP_PENDING);
    SetEvent(g_stop);
    return NO_ERROR;
  }
  return code == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  g_status = RegisterServiceCtrlHandlerExW(kService, control, nullptr);
  if (g_status == nullptr) return;
  velmo::win::Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop) return;
  g_stop = stop.get();
  report(SERVICE_START_PENDING);
  if (auto key = record()) {
    (void)key->WriteDword(L"Starts", key->ReadDword(L"Starts").value_or(0) + 1);
    (void)key->WriteString(L"Server", readServer());
  }
  report(SERVICE_RUNNING);
  WaitForSingleObject(stop.get(), static_cast<DWORD>(std::chrono::milliseconds(kLifetime).count()));
  report(SERVICE_STOPPED);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // The service's command line comes unquoted from the package, so its path
  // may arrive in pieces: only the last argument counts for it.
  const std::wstring last = argc > 1 ? argv[argc - 1] : L"";
  if (argc == 2 && last == L"--get-id") return getID();
  if (argc == 3 && std::wstring(argv[1]) == L"--password") return setPassword(argv[2]);
  if (last == L"--service") {
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(kService), serviceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
  }
  std::fputs("usage: rustdesk.exe --get-id | --password TEXT | --service\n", stderr);
  return 2;
}
