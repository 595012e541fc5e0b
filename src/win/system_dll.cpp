#include "win/system_dll.h"

#include <delayimp.h>

#include <string>

namespace velmo::win {

HMODULE LoadSystemLibrary(const wchar_t* name) {
  HMODULE m = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (m != nullptr || GetLastError() != ERROR_INVALID_PARAMETER) return m;
  // A system without the search flags: the full path, with the DLL's own
  // dependencies searched from its folder first.
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return nullptr;
  const std::wstring path = std::wstring(dir, n) + L"\\" + name;
  return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

bool RestrictDllSearchToSystem() { return SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != FALSE; }

namespace {

// The delay-load helper asks here before it loads a DLL; whatever this
// returns is used. Returning null would let the helper fall back to a plain
// LoadLibrary, which searches the program's folder first, so a failure ends
// the call the way the helper itself reports a DLL it cannot load.
FARPROC WINAPI OnDelayLoad(unsigned note, PDelayLoadInfo info) {
  if (note != dliNotePreLoadLibrary) return nullptr;
  wchar_t name[MAX_PATH];
  const int n = MultiByteToWideChar(CP_ACP, 0, info->szDll, -1, name, MAX_PATH);
  HMODULE m = n > 0 ? LoadSystemLibrary(name) : nullptr;
  if (m == nullptr) {
    info->dwLastError = GetLastError();
    ULONG_PTR arg = reinterpret_cast<ULONG_PTR>(info);
    RaiseException(VcppException(ERROR_SEVERITY_ERROR, ERROR_MOD_NOT_FOUND), 0, 1, &arg);
  }
  return reinterpret_cast<FARPROC>(m);
}

}  // namespace

}  // namespace velmo::win

// Linked into every program that delay-loads (the build names this symbol as
// undefined, so the static library's object is always taken).
PfnDliHook __pfnDliNotifyHook2 = velmo::win::OnDelayLoad;
