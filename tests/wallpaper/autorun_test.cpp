// The logon autorun and giving users their wallpaper back, under Wine's
// registry: the current user's hive is S-1-5-21-0-0-0-1000, and other
// "users" are hives made for the test under HKEY_USERS (Wine lets a process
// create them there; Windows would need the hive files loaded).
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "wallpaper/stamp.h"
#include "wallpaper/wallpaper.h"
#include "win/files.h"
#include "win/handle.h"
#include "win/registry.h"
#include "win/wide.h"
#include "wine_probe.h"

using namespace velmo;
using namespace velmo::wallpaper;
using velmo::win::RegKey;

namespace {

using Messages = std::vector<std::string>;

const wchar_t kOther[] = L"S-1-5-21-7-7-7-1001";         // stamped, had no wallpaper
const wchar_t kOtherClasses[] = L"S-1-5-21-7-7-7-1001_Classes";
const wchar_t kNoDesktop[] = L"S-1-5-21-7-7-7-1002";      // stamped, desktop key missing
const wchar_t kDefault[] = L".DEFAULT";
const wchar_t kService[] = L"S-1-5-18";                    // never stamped

std::wstring ExeDir() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring p(buf, n);
  return p.substr(0, p.find_last_of(L'\\'));
}

void Put(HKEY root, const std::wstring& key, const wchar_t* name, const std::string& value) {
  auto k = RegKey::Create(root, key, KEY_SET_VALUE);
  ASSERT_TRUE(k.ok()) << win::Narrow(key) << ": " << k.error().Message();
  ASSERT_FALSE(k->WriteString(name, value));
}
std::string Get(HKEY root, const std::wstring& key, const wchar_t* name) {
  auto k = RegKey::Open(root, key, KEY_QUERY_VALUE);
  if (!k.ok()) return "<no key>";
  return k->ReadString(name).value_or("<absent>");
}
bool KeyExists(HKEY root, const std::wstring& key) { return RegKey::Open(root, key, KEY_QUERY_VALUE).ok(); }
std::wstring UserKey(const std::wstring& sid) { return sid + L"\\" + kUserKey; }

class AutorunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    dir_ = win::JoinPath(tmp, L"velmo restore " + std::to_wstring(GetCurrentProcessId()));
    ASSERT_FALSE(win::CreateDirs(dir_));
    savedLocal_ = win::GetEnv(L"LOCALAPPDATA");
    SetEnvironmentVariableW(L"LOCALAPPDATA", win::JoinPath(dir_, L"Local").c_str());
    Clean();
  }
  void TearDown() override {
    Clean();
    SetEnvironmentVariableW(L"LOCALAPPDATA", savedLocal_.c_str());
  }
  static void Clean() {
    (void)RegKey::DeleteTree(HKEY_CURRENT_USER, kUserKey);
    for (const wchar_t* hive : {kOther, kOtherClasses, kNoDesktop}) (void)RegKey::DeleteTree(HKEY_USERS, hive);
    (void)RegKey::DeleteTree(HKEY_USERS, UserKey(kDefault));
    if (auto run = RegKey::Open(HKEY_LOCAL_MACHINE, kRunKey, KEY_SET_VALUE); run.ok()) (void)run->DeleteValue(kRunValue);
    (void)setWallpaper(L"");
  }
  std::wstring dir_, savedLocal_;
};

TEST_F(AutorunTest, CurrentUserSIDIsTheHiveThatHoldsHKCU) {
  auto sid = currentUserSID();
  ASSERT_TRUE(sid.ok()) << sid.error().Message();
  EXPECT_EQ(sid->substr(0, 6), L"S-1-5-");
  Put(HKEY_CURRENT_USER, kUserKey, L"Probe", "here");
  EXPECT_EQ(Get(HKEY_USERS, UserKey(*sid), L"Probe"), "here");
}

TEST_F(AutorunTest, RestoreGivesEveryStampedHiveItsWallpaperBackOnce) {
  // The current user: stamped over a picture of their own, with the autorun.
  const std::wstring original = win::JoinPath(dir_, L"my picture.bmp");
  ASSERT_FALSE(win::WriteFile(original, "not decoded here"));
  ASSERT_FALSE(setWallpaper(original));
  ASSERT_FALSE(Autorun("C:\\Program Files\\Velmo\\velmo-agent.exe"));
  ASSERT_FALSE(Apply("14"));
  auto stamped = stampedPath();
  ASSERT_TRUE(stamped.ok());
  ASSERT_EQ(currentWallpaper(), *stamped);
  auto me = currentUserSID();
  ASSERT_TRUE(me.ok());

  // Other hives: one restored (it had no wallpaper), one that cannot be
  // restored, and names that are not user hives.
  const std::string stampedText = win::Narrow(*stamped);
  Put(HKEY_USERS, UserKey(kOther), kOriginalValue, "");
  Put(HKEY_USERS, std::wstring(kOther) + L"\\Control Panel\\Desktop", L"Wallpaper", stampedText);
  Put(HKEY_USERS, UserKey(kNoDesktop), kOriginalValue, "D:\\x.jpg");
  Put(HKEY_USERS, UserKey(kOtherClasses), kOriginalValue, "D:\\y.jpg");
  Put(HKEY_USERS, UserKey(kDefault), kOriginalValue, "D:\\z.jpg");
  ASSERT_FALSE(KeyExists(HKEY_USERS, UserKey(kService)));

  EXPECT_EQ(Restore(), (Messages{"автозапуск надписи на обоях убран", "обои возвращены (2 польз.)"}));

  // The current user sees the old picture at once and in the hive.
  EXPECT_EQ(currentWallpaper(), original);
  EXPECT_EQ(Get(HKEY_USERS, *me + L"\\Control Panel\\Desktop", L"Wallpaper"), win::Narrow(original));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kUserKey));
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, kRunKey, kRunValue), "<absent>");
  // The other user gets back the empty wallpaper they had.
  EXPECT_EQ(Get(HKEY_USERS, std::wstring(kOther) + L"\\Control Panel\\Desktop", L"Wallpaper"), "");
  EXPECT_FALSE(KeyExists(HKEY_USERS, UserKey(kOther)));
  // Not restored: the record stays for a later attempt; skipped names untouched.
  EXPECT_EQ(Get(HKEY_USERS, UserKey(kNoDesktop), kOriginalValue), "D:\\x.jpg");
  EXPECT_EQ(Get(HKEY_USERS, UserKey(kOtherClasses), kOriginalValue), "D:\\y.jpg");
  EXPECT_EQ(Get(HKEY_USERS, UserKey(kDefault), kOriginalValue), "D:\\z.jpg");
  // The stamped file itself is left in place.
  EXPECT_TRUE(win::FileExists(*stamped));

  // Nothing left to do the second time, except the hive that still cannot be.
  (void)RegKey::DeleteTree(HKEY_USERS, kNoDesktop);
  EXPECT_EQ(Restore(), Messages{});
}

TEST_F(AutorunTest, RestoreWithNothingStampedSaysNothing) { EXPECT_EQ(Restore(), Messages{}); }

// Starts `command_line` as Windows starts a Run entry (no separate program
// name) and returns what the child printed.
std::string StartLikeTheShell(const std::wstring& command_line, const std::wstring& out) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  win::Handle file(CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr));
  EXPECT_TRUE(file.valid());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = file.get();
  si.hStdError = file.get();
  PROCESS_INFORMATION pi{};
  std::wstring line = command_line;
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    return "<CreateProcess failed " + std::to_string(GetLastError()) + ">";
  }
  win::Handle process(pi.hProcess), thread(pi.hThread);
  EXPECT_EQ(WaitForSingleObject(process.get(), 20000), WAIT_OBJECT_0);
  file.reset();
  return win::ReadFile(out).value_or("<unreadable>");
}

TEST_F(AutorunTest, AutorunQuotesAPathWithBlanksSoTheAgentStartsWithOneArgument) {
  const std::wstring folder = win::JoinPath(dir_, L"Program Files\\Velmo Agent");
  ASSERT_FALSE(win::CreateDirs(folder));
  const std::wstring agent = win::JoinPath(folder, L"velmo agent.exe");
  ASSERT_TRUE(CopyFileW(win::JoinPath(ExeDir(), L"..\\winapps\\print-args.exe").c_str(), agent.c_str(), FALSE));

  Put(HKEY_LOCAL_MACHINE, kRunKey, kRunValue, "old");
  ASSERT_FALSE(Autorun(win::Narrow(agent)));
  const std::string value = Get(HKEY_LOCAL_MACHINE, kRunKey, kRunValue);
  EXPECT_EQ(value, "\"" + win::Narrow(agent) + "\" wallpaper");
  EXPECT_EQ(StartLikeTheShell(win::Wide(value), win::JoinPath(dir_, L"args.txt")), "[wallpaper]\n");
}

}  // namespace
