// The RustDesk, TightVNC and BGInfo stand-ins (tools/stand-in-desktop-tools)
// on the test machine (Wine tests): their product codes, and each tool taken
// off again with everything its stand-in and the deployment leave behind.
#pragma once

#include <windows.h>

#include <string>

#include "deploy/bginfo/bginfo.h"
#include "deploy/rustdesk/rustdesk.h"
#include "deploy/vnc/vnc.h"
#include "standins.h"
#include "win/registry.h"
#include "win/wide.h"

namespace velmo::standin {

inline constexpr char kRustDeskCode[] = "{7A41C2D0-3B5E-4F6A-8C17-2D9E0B4A6F11}";
inline constexpr char kTightVNCCode[] = "{7A41C2D0-3B5E-4F6A-8C17-2D9E0B4A6F12}";

// RustDesk2.toml in the LocalService profile (under SystemRoot) and in the
// engineer's own (under APPDATA).
inline constexpr char kRustDeskServiceConfig[] =
    "\\ServiceProfiles\\LocalService\\AppData\\Roaming\\RustDesk\\config\\RustDesk2.toml";
inline constexpr char kRustDeskUserConfig[] = "\\RustDesk\\config\\RustDesk2.toml";

inline void ClearRustDesk() {
  RemoveProduct(kRustDeskCode, deploy::kRustDeskService);
  (void)win::RegKey::DeleteTree(HKEY_LOCAL_MACHINE, std::wstring(kStandInKey) + L"\\RustDesk", KEY_WOW64_64KEY);
  DeleteFileW(win::Wide(EnvPath(L"SystemRoot") + kRustDeskServiceConfig).c_str());
  DeleteFileW(win::Wide(EnvPath(L"APPDATA") + kRustDeskUserConfig).c_str());
}

inline void ClearTightVNC() {
  RemoveProduct(kTightVNCCode, deploy::kVNCService);
  for (const wchar_t* sub : {L"Services\\tvnserver", L"Packages\\TightVNC"}) {
    (void)win::RegKey::DeleteTree(HKEY_LOCAL_MACHINE, std::wstring(kStandInKey) + L"\\" + sub, KEY_WOW64_64KEY);
  }
}

// BGInfo's records, both Run values (its own and the wallpaper number's it
// replaces), and its files.
inline void ClearBGInfo() {
  (void)win::RegKey::DeleteTree(HKEY_LOCAL_MACHINE, std::wstring(kStandInKey) + L"\\BGInfo", KEY_WOW64_64KEY);
  if (auto run = win::RegKey::Open(HKEY_LOCAL_MACHINE, kRunKey, KEY_SET_VALUE)) {
    (void)run->DeleteValue(L"VelmoBGInfo");
    (void)run->DeleteValue(L"VelmoNumber");
  }
  const std::string dir = deploy::bginfoDir(EnvPath(L"ProgramFiles"));
  for (const char* file : {"\\Bginfo64.exe", "\\velmo.bgi"}) DeleteFileW(win::Wide(dir + file).c_str());
}

inline void ClearDesktopTools() {
  ClearRustDesk();
  ClearTightVNC();
  ClearBGInfo();
}

}  // namespace velmo::standin
