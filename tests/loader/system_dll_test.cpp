#include <gtest/gtest.h>

#include <windows.h>
#include <winhttp.h>

#include <string>

#include "win/system_dll.h"

namespace {

std::wstring ModulePath(HMODULE m) {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(m, buf, MAX_PATH);
  return std::wstring(buf, n);
}

std::wstring SystemFolder() {
  wchar_t buf[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return std::wstring(buf, n);
}

bool StartsWithNoCase(const std::wstring& s, const std::wstring& prefix) {
  return s.size() >= prefix.size() &&
         CompareStringOrdinal(s.c_str(), static_cast<int>(prefix.size()), prefix.c_str(),
                              static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
}

// One test, in this order: the search restriction is for the whole process.
TEST(SystemDll, LoadsFromTheSystemFolderOnly) {
  // A delay-loaded DLL is not there until its first call, then comes from
  // the system folder.
  ASSERT_EQ(GetModuleHandleW(L"winhttp.dll"), nullptr) << "winhttp.dll was imported at start";
  EXPECT_TRUE(WinHttpCheckPlatform());
  HMODULE winhttp = GetModuleHandleW(L"winhttp.dll");
  ASSERT_NE(winhttp, nullptr);
  EXPECT_TRUE(StartsWithNoCase(ModulePath(winhttp), SystemFolder() + L"\\")) << ModulePath(winhttp).c_str();

  // A system DLL by name comes from the system folder.
  HMODULE version = velmo::win::LoadSystemLibrary(L"version.dll");
  ASSERT_NE(version, nullptr);
  EXPECT_TRUE(StartsWithNoCase(ModulePath(version), SystemFolder() + L"\\"));
  FreeLibrary(version);

  // A DLL next to the program: a plain load takes it, ours never does ...
  HMODULE planted = LoadLibraryW(L"velmo-planted.dll");
  ASSERT_NE(planted, nullptr) << "the planted DLL is missing next to the test, so nothing is shown";
  FreeLibrary(planted);
  EXPECT_EQ(velmo::win::LoadSystemLibrary(L"velmo-planted.dll"), nullptr);

  // ... and after the restriction at entry, neither does a plain one.
  ASSERT_TRUE(velmo::win::RestrictDllSearchToSystem()) << GetLastError();
  EXPECT_EQ(LoadLibraryW(L"velmo-planted.dll"), nullptr);
}

}  // namespace
