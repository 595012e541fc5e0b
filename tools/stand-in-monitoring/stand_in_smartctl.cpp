// The disk-health tool's stand-in, installer and tool in one program; what
// a copy does depends on its file name:
//
//   smartctl.exe --scan    prints one line per disk ("Disks" knob, 2 unless
//       set); the "ScanExit" knob makes it fail with that code instead
//   any other name, /S     the silent installer: copies itself as
//       bin\smartctl.exe into the folder (the "Dir" knob, or "smartmontools"
//       under Program Files) and registers the Uninstall entry (64-bit
//       view) with that folder in quotes. "InstallerExit" makes it fail with
//       that code; "NoSmartctl" leaves smartctl.exe out, as an antivirus
//       that took it would
//
// Knobs: HKLM\SOFTWARE\Velmo Stand-in\Smartctl (REG_DWORD, "Dir" REG_SZ).
#include <windows.h>

#include <cstdio>
#include <cwctype>
#include <string>

#include "win/files.h"
#include "win/registry.h"
#include "win/wide.h"

namespace {

using velmo::win::RegKey;

constexpr wchar_t kKnobs[] = L"SOFTWARE\\Velmo Stand-in\\Smartctl";
constexpr wchar_t kEntry[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VelmoStandIn-smartmontools";

uint32_t knob(const wchar_t* name) {
  auto key = RegKey::Open(HKEY_LOCAL_MACHINE, kKnobs, KEY_QUERY_VALUE, KEY_WOW64_64KEY);
  return key ? key->ReadDword(name).value_or(0) : 0;
}

std::wstring selfPath() {
  wchar_t buf[MAX_PATH * 2];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 2);
  return std::wstring(buf, n);
}

bool namedSmartctl() {
  std::wstring self = selfPath();
  const size_t slash = self.find_last_of(L"\\/");
  if (slash != std::wstring::npos) self = self.substr(slash + 1);
  for (wchar_t& c : self) c = static_cast<wchar_t>(towlower(c));
  return self.rfind(L"smartctl", 0) == 0;
}

int scan(int argc, wchar_t** argv) {
  if (argc < 2 || std::wstring(argv[1]) != L"--scan") {
    std::fprintf(stderr, "stand-in smartctl: only --scan is known\n");
    return 1;
  }
  if (const uint32_t code = knob(L"ScanExit")) {
    std::printf("stand-in smartctl: scan failed as told\r\nsecond line\r\n");
    return static_cast<int>(code);
  }
  auto key = RegKey::Open(HKEY_LOCAL_MACHINE, kKnobs, KEY_QUERY_VALUE, KEY_WOW64_64KEY);
  const uint32_t disks = key ? key->ReadDword(L"Disks").value_or(2) : 2;
  for (uint32_t i = 0; i < disks; ++i) {
    const char letter = static_cast<char>('a' + i % 26);
    std::printf("/dev/sd%c -d ata # /dev/sd%c, ATA device\r\n", letter, letter);
  }
  return 0;
}

int install(int argc, wchar_t** argv) {
  if (argc < 2 || std::wstring(argv[1]) != L"/S") {
    std::fprintf(stderr, "stand-in smartmontools installer: only the silent /S install is known\n");
    return 2;
  }
  if (const uint32_t code = knob(L"InstallerExit")) {
    std::printf("stand-in installer: failing as told\r\nsecond line\r\n");
    return static_cast<int>(code);
  }
  std::wstring dir;
  if (auto key = RegKey::Open(HKEY_LOCAL_MACHINE, kKnobs, KEY_QUERY_VALUE, KEY_WOW64_64KEY)) {
    dir = velmo::win::Wide(key->ReadString(L"Dir").value_or(""));
  }
  if (dir.empty()) {
    std::wstring root = velmo::win::GetEnv(L"ProgramFiles");
    if (root.empty()) root = L"C:\\Program Files";
    dir = velmo::win::JoinPath(root, L"smartmontools");
  }
  const std::wstring bin = velmo::win::JoinPath(dir, L"bin");
  if (velmo::win::CreateDirs(bin)) return 3;
  if (!knob(L"NoSmartctl") &&
      !CopyFileW(selfPath().c_str(), velmo::win::JoinPath(bin, L"smartctl.exe").c_str(), FALSE)) {
    return 4;
  }
  auto entry = RegKey::Create(HKEY_LOCAL_MACHINE, kEntry, KEY_SET_VALUE, KEY_WOW64_64KEY);
  if (!entry) return 5;
  const std::string d = velmo::win::Narrow(dir);
  if (entry->WriteString(L"DisplayName", "smartmontools (stand-in)") ||
      entry->WriteString(L"UninstallString", "\"" + d + "\\uninst-smartmontools.exe\"") ||
      entry->WriteString(L"InstallLocation", "\"" + d + "\"")) {
    return 6;
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) { return namedSmartctl() ? scan(argc, argv) : install(argc, argv); }
