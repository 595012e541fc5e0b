// Tests assert some platform behaviour only where the platform keeps it.
#pragma once

#include <windows.h>

inline bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
