// The browser world of the sign-in tests under Wine: copies of the stand-in
// browser under known browsers' names, the registry places a browser is
// found through, and what each copy recorded. Everything is put back after
// each test.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "win/files.h"
#include "win/handle.h"
#include "win/registry.h"
#include "win/wide.h"

namespace velmo::testing {

using namespace std::chrono_literals;

inline constexpr wchar_t kUserChoice[] =
    L"Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\https\\UserChoice";
inline constexpr wchar_t kClasses[] = L"Software\\Classes\\";
inline constexpr wchar_t kAppPaths[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
inline constexpr wchar_t kHttpsOpen[] = L"Software\\Classes\\https\\shell\\open\\command";
inline constexpr wchar_t kProgId[] = L"VelmoTestBrowserURL";
// A started browser writes its record at once; under Wine a cold start of a
// process takes up to a few seconds.
inline constexpr std::chrono::seconds kRecordWait{15};

// The stand-in browser built by this tree (a Linux path; Wine shows / as Z:).
inline std::wstring StandIn() {
  std::wstring p = L"Z:" + win::Wide(VELMO_STANDIN_BROWSER);
  for (wchar_t& c : p) {
    if (c == L'/') c = L'\\';
  }
  return p;
}

// The arguments a browser copy was started with (its first record line),
// without the program; empty when it never started within `wait`.
inline std::vector<std::string> StartedWith(const std::wstring& exe, std::chrono::milliseconds wait = kRecordWait) {
  const std::wstring log = exe + L".log";
  const auto end = std::chrono::steady_clock::now() + wait;
  while (!win::FileExists(log) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
  auto text = win::ReadFile(log);
  if (!text.ok() || text->empty()) return {};
  const std::string first = text->substr(0, text->find('\n'));
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(win::Wide(first).c_str(), &argc);
  if (argv == nullptr) return {};
  win::LocalMem owner(argv);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(win::Narrow(argv[i]));
  return args;
}

// All record lines of a copy ("#fetch ..." lines included).
inline std::string Record(const std::wstring& exe) { return win::ReadFile(exe + L".log").value_or(""); }

class BrowserWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = win::GetEnv(L"PATH");
    auto open = win::RegKey::Open(HKEY_LOCAL_MACHINE, kHttpsOpen, KEY_QUERY_VALUE, KEY_WOW64_64KEY);
    if (open.ok()) shell_open_ = open->ReadString(L"").value_or("");
    Clean();
    root_ = win::JoinPath(win::GetEnv(L"TEMP"), L"velmo-signin-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                                    std::to_wstring(++serial_));
    ASSERT_FALSE(win::CreateDirs(root_));
  }

  void TearDown() override {
    SetEnvironmentVariableW(L"PATH", path_.c_str());
    Clean();
    if (shell_open_.empty()) {
      (void)win::RegKey::DeleteTree(HKEY_LOCAL_MACHINE, kHttpsOpen, KEY_WOW64_64KEY);
    } else if (auto open = win::RegKey::Create(HKEY_LOCAL_MACHINE, kHttpsOpen, KEY_SET_VALUE, KEY_WOW64_64KEY)) {
      (void)open->WriteString(L"", shell_open_);
    }
  }

  // A copy of the stand-in named `name` in the folder `dir` under this test's root.
  std::wstring Browser(const std::wstring& dir, const std::wstring& name) {
    const std::wstring folder = win::JoinPath(root_, dir);
    EXPECT_FALSE(win::CreateDirs(folder));
    const std::wstring exe = win::JoinPath(folder, name);
    EXPECT_TRUE(CopyFileW(StandIn().c_str(), exe.c_str(), FALSE)) << win::Narrow(StandIn());
    DeleteFileW((exe + L".log").c_str());
    return exe;
  }

  // The user's default https browser, by UserChoice and a class registered
  // machine-wide (Wine does not merge per-user classes into HKCR).
  void SetDefault(const std::string& command) {
    auto choice = win::RegKey::Create(HKEY_CURRENT_USER, kUserChoice, KEY_SET_VALUE);
    ASSERT_TRUE(choice.ok());
    ASSERT_FALSE(choice->WriteString(L"ProgId", win::Narrow(kProgId)));
    auto cls = win::RegKey::Create(HKEY_LOCAL_MACHINE, std::wstring(kClasses) + kProgId + L"\\shell\\open\\command",
                                   KEY_SET_VALUE, KEY_WOW64_64KEY);
    ASSERT_TRUE(cls.ok());
    ASSERT_FALSE(cls->WriteString(L"", command));
  }

  static void AppPath(const std::wstring& name, const std::string& value, REGSAM view = KEY_WOW64_64KEY) {
    auto k = win::RegKey::Create(HKEY_LOCAL_MACHINE, kAppPaths + name, KEY_SET_VALUE, view);
    ASSERT_TRUE(k.ok());
    ASSERT_FALSE(k->WriteString(L"", value));
  }

  void PrependPath(const std::wstring& dir) {
    SetEnvironmentVariableW(L"PATH", (dir + L";" + path_).c_str());
  }

  // The shell's own https handler: what a plain open lands in.
  static void SetShellOpen(const std::string& command) {
    auto open = win::RegKey::Create(HKEY_LOCAL_MACHINE, kHttpsOpen, KEY_SET_VALUE, KEY_WOW64_64KEY);
    ASSERT_TRUE(open.ok());
    ASSERT_FALSE(open->WriteString(L"", command));
  }

  static void Clean() {
    (void)win::RegKey::DeleteTree(HKEY_CURRENT_USER, kUserChoice);
    (void)win::RegKey::DeleteTree(HKEY_LOCAL_MACHINE, std::wstring(kClasses) + kProgId, KEY_WOW64_64KEY);
    for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
      for (std::wstring_view base : {L"chrome", L"msedge", L"firefox", L"browser", L"vivaldi", L"brave", L"opera"}) {
        (void)win::RegKey::DeleteTree(HKEY_LOCAL_MACHINE, kAppPaths + std::wstring(base) + L".exe", view);
      }
    }
  }

  std::wstring root_;

 private:
  std::wstring path_;
  std::string shell_open_;
  static inline int serial_ = 0;
};

}  // namespace velmo::testing
