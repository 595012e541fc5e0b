// Foreign products for the removal tests: programs of our own that a test
// or a demo script puts on the machine, so that the wizard has something of
// each kind to remove. What a copy of this program does depends on its file
// name:
//
//   unins000.exe [/standin=P] ...   a VNC server's uninstaller: records its
//       arguments, deletes product P's Uninstall entry (and leaves the
//       service and the folder, as careless uninstallers do), exits with
//       P's "ExitCode" knob (0 unless set; 1605 and 3010 are worth a test)
//   zabbix_agentd.exe --uninstall   the classic agent's own removal: stops
//       and deletes the "Zabbix Agent" service; its "ExitCode" knob makes it
//       fail instead
//   any other name:
//     install-vnc SERVICE_EXE [--exit N] [--ignore-stop]
//       installs the stand-in VNC server: "UltraVNC" under Program Files with
//       unins000.exe and the service program SERVICE_EXE as winvnc.exe, the
//       running service "uvnc_service", and its Uninstall entry (64-bit view)
//
// Knobs and records: HKLM\SOFTWARE\Velmo Stand-in\Foreign\<P> ("ExitCode",
// "Args"); the service's "IgnoreStop" is the stand-in service's own knob.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <string>
#include <thread>
#include <vector>

#include "win/files.h"
#include "win/handle.h"
#include "win/registry.h"
#include "win/wide.h"

namespace {

using velmo::win::RegKey;

constexpr wchar_t kForeignKey[] = L"SOFTWARE\\Velmo Stand-in\\Foreign\\";
constexpr wchar_t kServicesKey[] = L"SOFTWARE\\Velmo Stand-in\\Services\\";
constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr wchar_t kVNCProduct[] = L"UltraVNC";
constexpr wchar_t kVNCEntry[] = L"VelmoStandIn-UltraVNC";
constexpr wchar_t kVNCService[] = L"uvnc_service";
constexpr wchar_t kAgentService[] = L"Zabbix Agent";
constexpr wchar_t kAgentdKnobs[] = L"zabbix_agentd";
// Bounds of the service waits: start and stop take well under a second.
constexpr auto kServiceWait = std::chrono::seconds(20);
constexpr auto kServicePoll = std::chrono::milliseconds(100);

struct ServiceTraits {
  using Type = SC_HANDLE;
  static Type Empty() { return nullptr; }
  static bool Valid(Type h) { return h != nullptr; }
  static void Close(Type h) { CloseServiceHandle(h); }
};
using ServiceHandle = velmo::win::UniqueHandle<ServiceTraits>;

std::wstring selfPath() {
  wchar_t buf[MAX_PATH * 2];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 2);
  return std::wstring(buf, n);
}

std::wstring lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(towlower(c));
  return s;
}

std::wstring baseName(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return lower(slash == std::wstring::npos ? path : path.substr(slash + 1));
}

uint32_t knob(const std::wstring& product, const wchar_t* name) {
  auto key = RegKey::Open(HKEY_LOCAL_MACHINE, kForeignKey + product, KEY_QUERY_VALUE, KEY_WOW64_64KEY);
  return key ? key->ReadDword(name).value_or(0) : 0;
}

bool waitState(SC_HANDLE service, DWORD state) {
  const auto end = std::chrono::steady_clock::now() + kServiceWait;
  while (std::chrono::steady_clock::now() < end) {
    SERVICE_STATUS s{};
    if (QueryServiceStatus(service, &s) && s.dwCurrentState == state) return true;
    std::this_thread::sleep_for(kServicePoll);
  }
  return false;
}

int uninstaller(int argc, wchar_t** argv) {
  std::wstring product, args;
  for (int i = 1; i < argc; ++i) {
    const std::wstring a = argv[i];
    if (a.rfind(L"/standin=", 0) == 0) product = a.substr(9);
    if (!args.empty()) args += L" | ";
    args += a;
  }
  if (product.empty()) {
    std::fprintf(stderr, "stand-in uninstaller: no /standin= product\n");
    return 2;
  }
  if (auto key = RegKey::Create(HKEY_LOCAL_MACHINE, kForeignKey + product, KEY_SET_VALUE, KEY_WOW64_64KEY)) {
    (void)key->WriteString(L"Args", velmo::win::Narrow(args));
  }
  (void)RegKey::DeleteTree(HKEY_LOCAL_MACHINE, kUninstallKey + std::wstring(L"VelmoStandIn-") + product,
                           KEY_WOW64_64KEY);
  const uint32_t code = knob(product, L"ExitCode");
  if (code != 0) std::printf("stand-in uninstaller: ending with %u as told\n", code);
  return static_cast<int>(code);
}

int agentd(int argc, wchar_t** argv) {
  if (argc < 2 || std::wstring(argv[1]) != L"--uninstall") {
    std::fprintf(stderr, "stand-in zabbix_agentd: only --uninstall is known\n");
    return 1;
  }
  if (const uint32_t code = knob(kAgentdKnobs, L"ExitCode")) {
    std::printf("stand-in zabbix_agentd: cannot uninstall service [Zabbix Agent] (told to fail)\n");
    return static_cast<int>(code);
  }
  ServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ServiceHandle s(scm ? OpenServiceW(scm.get(), kAgentService, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE) : nullptr);
  if (!s) {
    std::printf("stand-in zabbix_agentd: service [Zabbix Agent] is not installed\n");
    return 1;
  }
  SERVICE_STATUS st{};
  if (ControlService(s.get(), SERVICE_CONTROL_STOP, &st)) waitState(s.get(), SERVICE_STOPPED);
  if (!DeleteService(s.get())) {
    std::printf("stand-in zabbix_agentd: cannot delete service [Zabbix Agent]: %lu\n", GetLastError());
    return 1;
  }
  std::printf("stand-in zabbix_agentd: service [Zabbix Agent] uninstalled successfully\r\nsecond line\r\n");
  return 0;
}

int fail(const char* what) {
  std::fprintf(stderr, "stand-in-foreign: %s: error %lu\n", what, GetLastError());
  return 1;
}

int installVNC(const std::vector<std::wstring>& args) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: stand-in-foreign install-vnc SERVICE_EXE [--exit N] [--ignore-stop]\n");
    return 2;
  }
  const std::wstring serviceExe = args[0];
  uint32_t exitCode = 0;
  bool ignoreStop = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == L"--exit" && i + 1 < args.size()) {
      exitCode = static_cast<uint32_t>(std::wcstoul(args[++i].c_str(), nullptr, 10));
    }
    if (args[i] == L"--ignore-stop") ignoreStop = true;
  }
  std::wstring root = velmo::win::GetEnv(L"ProgramFiles");
  if (root.empty()) root = L"C:\\Program Files";
  const std::wstring dir = velmo::win::JoinPath(root, kVNCProduct);
  if (velmo::win::CreateDirs(dir)) return fail("folder");
  const std::wstring unins = velmo::win::JoinPath(dir, L"unins000.exe");
  const std::wstring server = velmo::win::JoinPath(dir, L"winvnc.exe");
  if (!CopyFileW(selfPath().c_str(), unins.c_str(), FALSE)) return fail("copy uninstaller");
  if (!CopyFileW(serviceExe.c_str(), server.c_str(), FALSE)) return fail("copy service program");

  auto knobs = RegKey::Create(HKEY_LOCAL_MACHINE, kForeignKey + std::wstring(kVNCProduct), KEY_SET_VALUE, KEY_WOW64_64KEY);
  if (!knobs || knobs->WriteDword(L"ExitCode", exitCode)) return fail("knobs");
  (void)knobs->DeleteValue(L"Args");  // what an earlier uninstaller recorded
  auto svcKnobs = RegKey::Create(HKEY_LOCAL_MACHINE, kServicesKey + std::wstring(kVNCService), KEY_SET_VALUE,
                                 KEY_WOW64_64KEY);
  if (!svcKnobs || svcKnobs->WriteDword(L"IgnoreStop", ignoreStop ? 1 : 0)) return fail("service knob");

  auto entry = RegKey::Create(HKEY_LOCAL_MACHINE, kUninstallKey + std::wstring(kVNCEntry), KEY_SET_VALUE,
                              KEY_WOW64_64KEY);
  if (!entry) return fail("uninstall entry");
  const std::string d = velmo::win::Narrow(dir);
  if (entry->WriteString(L"DisplayName", "UltraVNC (stand-in)") || entry->WriteString(L"DisplayVersion", "1.4.3.6") ||
      entry->WriteString(L"Publisher", "uvnc bvba") ||
      entry->WriteString(L"UninstallString", "\"" + d + "\\unins000.exe\" /standin=UltraVNC") ||
      entry->WriteString(L"InstallLocation", d)) {
    return fail("uninstall entry values");
  }

  ServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!scm) return fail("service manager");
  const std::wstring image = L"\"" + server + L"\"";
  ServiceHandle s(CreateServiceW(scm.get(), kVNCService, L"UltraVNC Server (stand-in)",
                                 SERVICE_START | SERVICE_QUERY_STATUS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                 SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!s) return fail("create service");
  if (!StartServiceW(s.get(), 0, nullptr)) return fail("start service");
  if (!waitState(s.get(), SERVICE_RUNNING)) return fail("service running");
  std::printf("stand-in VNC server installed in %s\n", d.c_str());
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring self = baseName(selfPath());
  if (self.rfind(L"unins", 0) == 0) return uninstaller(argc, argv);
  if (self.rfind(L"zabbix_agentd", 0) == 0) return agentd(argc, argv);
  std::vector<std::wstring> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == L"install-vnc") return installVNC({args.begin() + 1, args.end()});
  std::fprintf(stderr, "usage: stand-in-foreign install-vnc SERVICE_EXE [--exit N] [--ignore-stop]\n");
  return 2;
}
