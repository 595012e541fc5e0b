// The registry listing and the runner against Wine's registry and real
// child processes (cmd.exe, ping.exe, a helper that prints its argv).
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "win/files.h"
#include "win/process.h"
#include "win/registry.h"
#include "win/wide.h"
#include "core/text.h"
#include "winapps/system.h"

using namespace velmo;
using namespace std::chrono_literals;
using velmo::win::RegKey;
using velmo::winapps::Program;

namespace {

using Clock = std::chrono::steady_clock;

// Uninstall path under HKEY_LOCAL_MACHINE, ending in a backslash so that appending a subkey name
// gives its full path, e.g. kUninstall + L"VelmoTest-Both"; the same path is used in the 64-bit
// and the 32-bit registry views.
const wchar_t kUninstall[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
// Key prefix of every entry this file writes; Ours keeps only programs whose Key starts with it.
const char kPrefix[] = "VelmoTest-";

// Folder of the running test executable, where print-args.exe is looked for. GetModuleFileNameW
// with a null module gives the process's own path, and n is its length. Cutting at the last
// backslash turns, say, C:\t\tests.exe into C:\t.
std::wstring ExeDir() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring path(buf, n);
  return path.substr(0, path.find_last_of(L'\\'));
}

// A fresh folder under %TEMP% for one test.
std::wstring TempDir(const wchar_t* name) {
  // The folder name is fixed per test, so a later run gets the same path; the returned error must
  // be empty.
  std::wstring dir = win::JoinPath(win::GetEnv(L"TEMP"), std::wstring(L"velmo-winapps-") + name);
  EXPECT_FALSE(win::CreateDirs(dir));
  return dir;
}

// Waits up to `limit` for a file to appear.
bool AppearsWithin(const std::wstring& path, std::chrono::milliseconds limit) {
  // The deadline is fixed once and the loop polls every 100 ms, so a 5 s limit means about fifty
  // polls; the check after the loop catches a file that appeared during the last sleep.
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (win::FileExists(path)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return win::FileExists(path);
}

// Each test sees the same six entries under five subkey names. SetUp writes them across both
// registry views and TearDown deletes them.
class ListingTest : public ::testing::Test {
 protected:
  // One subkey to write: view picks the 64-bit or 32-bit registry, key is the subkey name under
  // kUninstall, and values are string values with their text given in UTF-8.
  struct Entry {
    REGSAM view;
    std::wstring key;
    std::vector<std::pair<std::wstring, std::string>> values;
  };

  void SetUp() override {
    // Cleanup also runs first, so keys left by an aborted earlier run do not carry stale values
    // into this one.
    Cleanup();
    // One key sits in both views with different commands, one has no uninstall command, one has no
    // DisplayName, one has only a quiet command, and one has every field with Cyrillic text; the
    // test expects the second and third to be dropped.
    const std::vector<Entry> entries = {
        {KEY_WOW64_64KEY, L"VelmoTest-Both", {{L"DisplayName", "Both Product"}, {L"UninstallString", "u64.exe"}}},
        {KEY_WOW64_32KEY, L"VelmoTest-Both", {{L"DisplayName", "Both Product"}, {L"UninstallString", "u32.exe"}}},
        {KEY_WOW64_64KEY, L"VelmoTest-NoCmd", {{L"DisplayName", "No Command"}, {L"Publisher", "Nobody"}}},
        {KEY_WOW64_64KEY, L"VelmoTest-NoName", {{L"UninstallString", "orphan.exe"}}},
        {KEY_WOW64_64KEY, L"VelmoTest-QuietOnly", {{L"DisplayName", "Quiet Only"}, {L"QuietUninstallString", "q.exe /S"}}},
        {KEY_WOW64_64KEY,
         L"VelmoTest-{FULL-1}",
         {{L"DisplayName", "Полный продукт"},
          {L"UninstallString", "MsiExec.exe /X{FULL-1}"},
          {L"Publisher", "ООО Вендор"}}},
    };
    for (const Entry& e : entries) {
      // kUninstall + e.key joins the array with the wide string; the subkey is created for writing
      // in the entry's view.
      auto k = RegKey::Create(HKEY_LOCAL_MACHINE, kUninstall + e.key, KEY_SET_VALUE, e.view);
      ASSERT_TRUE(k.ok()) << k.error().Message();
      // WriteString returns an error that is empty on success.
      for (const auto& [name, value] : e.values) ASSERT_FALSE(k->WriteString(name, value));
    }
    // Values of other types read as empty; expandable strings stay unexpanded.
    auto full = RegKey::Create(HKEY_LOCAL_MACHINE, std::wstring(kUninstall) + L"VelmoTest-{FULL-1}", KEY_SET_VALUE,
                               KEY_WOW64_64KEY);
    // The full entry is opened again to add values of types other than string, which WriteString
    // does not write.
    ASSERT_TRUE(full.ok());
    // DisplayVersion is written as a DWORD, and the listing test expects Version to come back
    // empty.
    ASSERT_FALSE(full->WriteDword(L"DisplayVersion", 7));
    const std::wstring dir = L"%ProgramFiles%\\Vendor";
    // The raw API is used to get the REG_EXPAND_SZ type. The size is in bytes and counts the
    // terminating null, so the 21-character text takes (21 + 1) * 2 = 44 bytes.
    ASSERT_EQ(RegSetValueExW(full->get(), L"InstallLocation", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(dir.c_str()),
                             static_cast<DWORD>((dir.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  void TearDown() override { Cleanup(); }

  static void Cleanup() {
    // Two views times five names gives ten deletions. Their results are dropped because a key may
    // be absent; for example, only VelmoTest-Both is written to the 32-bit view.
    for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
      for (const wchar_t* key : {L"VelmoTest-Both", L"VelmoTest-NoCmd", L"VelmoTest-NoName", L"VelmoTest-QuietOnly",
                                 L"VelmoTest-{FULL-1}"}) {
        (void)RegKey::DeleteTree(HKEY_LOCAL_MACHINE, kUninstall + std::wstring(key), view);
      }
    }
  }

  // Only this test's entries: the prefix has programs of its own.
  static std::vector<Program> Ours(const std::vector<Program>& all) {
    std::vector<Program> out;
    for (const Program& p : all) {
      // All()'s order is kept, so the indices in the test follow it.
      if (p.Key.starts_with(kPrefix)) out.push_back(p);
    }
    return out;
  }
};

TEST_F(ListingTest, BothViewsSixtyFourFirstIncompleteEntriesDropped) {
  // Expected order: the 64-bit view's entries in key-name order, then the 32-bit view's.
  // VelmoTest-Both therefore appears twice, told apart by its command, and with NoCmd and NoName
  // dropped four entries remain.
  const std::vector<Program> got = Ours(winapps::All());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Key, "VelmoTest-Both");
  EXPECT_EQ(got[0].Cmd, "u64.exe");
  EXPECT_EQ(got[1].Key, "VelmoTest-QuietOnly");
  EXPECT_EQ(got[1].Quiet, "q.exe /S");
  EXPECT_EQ(got[2].Key, "VelmoTest-{FULL-1}");
  EXPECT_EQ(got[3].Key, "VelmoTest-Both");
  EXPECT_EQ(got[3].Cmd, "u32.exe");

  // Cyrillic name and publisher come back as UTF-8, and Quiet stays empty because no
  // QuietUninstallString was written.
  const Program& full = got[2];
  EXPECT_EQ(full.Name, "Полный продукт");
  EXPECT_EQ(full.Vendor, "ООО Вендор");
  EXPECT_EQ(full.Version, "");  // a DWORD is not a text
  EXPECT_EQ(full.Dir, "%ProgramFiles%\\Vendor");
  EXPECT_EQ(full.Cmd, "MsiExec.exe /X{FULL-1}");
  EXPECT_EQ(full.Quiet, "");
}

// The cases show that stdout and stderr are merged in the order written and that surrounding
// blanks and the final line break are trimmed. Exit codes are carried as unsigned 32-bit values,
// so exit -1 reads as 0xFFFFFFFF.
TEST(Run, OutputOfBothStreamsInOrderWithExitCode) {
  struct Case {
    std::string script;
    std::string output;
    uint32_t code;
  } cases[] = {
      {"echo out&echo err 1>&2&exit 3", "out\r\nerr", 3},
      {"echo   padded   &exit 0", "padded", 0},
      {"exit 1605", "", 1605},
      {"exit -1", "", 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    winapps::RunResult r = winapps::Run(30s, "cmd.exe", {"/c", c.script});
    EXPECT_EQ(r.Output, c.output) << c.script;
    // Code zero must give no error at all; any other code must give an ExitError whose code and
    // "exit status N" text are checked.
    if (c.code == 0) {
      EXPECT_FALSE(r.Err) << c.script << ": " << r.Err.Message();
      continue;
    }
    ASSERT_NE(r.Err.As<winapps::ExitError>(), nullptr) << c.script << ": " << r.Err.Message();
    EXPECT_EQ(r.Err.As<winapps::ExitError>()->code, c.code);
    EXPECT_EQ(r.Err.Message(), "exit status " + std::to_string(c.code));
  }
}

TEST(Run, OutputIsUtf8WhateverTheChildWrote) {
  const std::wstring dir = TempDir(L"bytes");
  const std::wstring file = win::JoinPath(dir, L"out.txt");
  const std::string oem = "\x8f\xe0\xa8\xa2\xa5\xe2";  // "Привет" in code page 866
  // What the OEM code page of this system makes of those bytes.
  wchar_t wide[16];
  // The expected text comes through CP_OEMCP, so the test holds on any OEM code page and checks
  // the exact word only on 866; n is the number of UTF-16 units written, zero on failure.
  const int n = MultiByteToWideChar(CP_OEMCP, 0, oem.data(), static_cast<int>(oem.size()), wide, 16);
  ASSERT_GT(n, 0);
  const std::string from_oem = win::Narrow(std::wstring_view(wide, static_cast<size_t>(n)));
  if (GetOEMCP() == 866) {
    EXPECT_EQ(from_oem, "Привет");
  }
  struct Case {
    std::string bytes, want;
  } cases[] = {
      {oem, from_oem},
      {"Готово: ok", "Готово: ok"},  // already UTF-8: kept
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(win::WriteFile(file, c.bytes));
    // type copies the file's bytes to the pipe unchanged, so each case feeds Run's output decoding
    // a known byte string.
    winapps::RunResult r = winapps::Run(30s, "cmd.exe", {"/c", "type " + win::Narrow(file)});
    EXPECT_FALSE(r.Err) << r.Err.Message();
    EXPECT_EQ(r.Output, c.want);
    EXPECT_TRUE(text::IsUtf8(r.Output));
  }
}

// Each argument must reach the helper unchanged through Run's quoting. The list covers an empty
// argument, a tab, embedded quotes, trailing backslashes, a UNC path and Cyrillic text.
TEST(Run, ArgumentsReachTheChildExactly) {
  const std::vector<std::string> args = {
      "plain", "two words", "", "tab\there", R"(say "hi")", R"(C:\Program Files\X\)", R"(C:\dir\)",
      R"(a\"b)", R"(\\server\share\)", "кириллица с пробелом", R"(end\\)",
  };
  const std::string helper = win::Narrow(win::JoinPath(ExeDir(), L"print-args.exe"));
  winapps::RunResult r = winapps::Run(30s, helper, args);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  std::string want;
  for (const std::string& a : args) want += "[" + a + "]\n";
  // The helper prints each argument as [arg] on its own line, and Run drops the final line break,
  // so one is added back before comparing.
  EXPECT_EQ(r.Output + "\n", want);
}

TEST(Run, BareNamesComeFromPathNotTheCurrentFolder) {
  auto msiexec = win::FindOnPath(L"msiexec.exe");
  ASSERT_TRUE(msiexec.ok()) << msiexec.error().Message();
  // Compared ignoring case, because the found path's spelling of the system folder may differ in
  // case only.
  EXPECT_EQ(CompareStringOrdinal(msiexec->c_str(), -1, L"C:\\windows\\system32\\msiexec.exe", -1, TRUE), CSTR_EQUAL)
      << win::Narrow(*msiexec);
  auto cmd = win::FindOnPath(L"cmd");  // ".exe" is added to a name without extension
  ASSERT_TRUE(cmd.ok());
  EXPECT_TRUE(win::Narrow(*cmd).ends_with("cmd.exe"));

  // A same-named program in the current folder is not the one that runs.
  const std::wstring dir = TempDir(L"planted");
  // A copy of the argv printer named sc.exe sits in the current folder. If Run looked there first
  // for a bare name, the helper would run and print [query].
  ASSERT_TRUE(CopyFileW(win::JoinPath(ExeDir(), L"print-args.exe").c_str(), win::JoinPath(dir, L"sc.exe").c_str(), FALSE));
  wchar_t old[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, old);
  ASSERT_TRUE(SetCurrentDirectoryW(dir.c_str()));
  winapps::RunResult r = winapps::Run(30s, "sc.exe", {"query", "NoSuchServiceVelmo"});
  // The old folder is restored before the output is checked, so later tests do not run inside the
  // temp folder.
  SetCurrentDirectoryW(old);
  EXPECT_EQ(r.Output.find("[query]"), std::string::npos) << r.Output;
}

TEST(Run, APathFolderAheadOfTheSystemFolderIsNeverSearched) {
  // A folder a user can write to, first on PATH, with Windows' own names in it.
  const std::wstring dir = TempDir(L"planted-path");
  // The three copies sit in a folder placed first on PATH. Any output starting "[/" would mean one
  // of them ran and printed a switch.
  for (const wchar_t* name : {L"msiexec.exe", L"sc.exe", L"cmd.exe"}) {
    ASSERT_TRUE(CopyFileW(win::JoinPath(ExeDir(), L"print-args.exe").c_str(), win::JoinPath(dir, name).c_str(), FALSE));
  }
  const std::wstring path = win::GetEnv(L"PATH");
  ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", (dir + L";" + path).c_str()));
  winapps::RunResult sc = winapps::Run(30s, "sc.exe", {"query", "NoSuchServiceVelmo"});
  winapps::RunResult cmd = winapps::Run(30s, "cmd", {"/c", "echo system"});
  // RunLine takes the program separately from a complete command line.
  winapps::RunResult msi = winapps::RunLine(30s, "msiexec.exe", "msiexec.exe /x {00000000-0000-0000-0000-000000000000} /qn");
  // PATH is put back before the checks, so the planted folder does not stay first on PATH for
  // later tests.
  SetEnvironmentVariableW(L"PATH", path.c_str());
  for (const auto* r : {&sc, &cmd, &msi}) EXPECT_EQ(r->Output.find("[/"), std::string::npos) << r->Output;
  EXPECT_EQ(sc.Output.find("[query]"), std::string::npos) << sc.Output;
  EXPECT_EQ(cmd.Output, "system");
  EXPECT_EQ(winapps::ExitCode(msi.Err), 1605) << msi.Err.Message();  // the real msiexec: no such product
}

TEST(Run, MissingProgramIsAStartFailure) {
  // One bare name that is not found and one full path to a missing file. Both must fail to start
  // with no ExitError, and the message must name the program after "запустить ".
  for (const char* program : {"no-such-program-velmo.exe", "C:\\nowhere\\no-such-program-velmo.exe"}) {
    winapps::RunResult r = winapps::Run(10s, program, {});
    ASSERT_TRUE(r.Err) << program;
    EXPECT_EQ(r.Err.As<winapps::ExitError>(), nullptr);
    EXPECT_TRUE(r.Err.Message().starts_with("запустить " + std::string(program) + ": ")) << r.Err.Message();
  }
}

TEST(Run, OverrunningProgramIsKilledAtTheLimit) {
  const auto start = Clock::now();
  // ping -n 6 needs about five seconds, one per gap between echoes. The 2 s limit kills it, its
  // output is discarded, and the elapsed time must fall between the limit and twice the limit.
  winapps::RunResult r = winapps::Run(2s, "ping", {"-n", "6", "127.0.0.1"});
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.Err.Message(), "не уложился в 2s");
  EXPECT_EQ(r.Err.As<winapps::ExitError>(), nullptr);
  EXPECT_EQ(r.Output, "");
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 4s);
}

// A script that starts a grandchild sharing its output, which writes a marker
// after `seconds`.
std::wstring WriteScripts(const std::wstring& dir, int seconds, bool parent_waits) {
  // child.cmd waits about `seconds` through seconds+1 pings and then writes marker in its own
  // folder (%~dp0). parent.cmd starts it with start /b, which shares the parent's output handles,
  // and echoes "parent". When parent_waits is set, parent.cmd then stays up for about 29 more
  // seconds.
  const std::wstring child = win::JoinPath(dir, L"child.cmd");
  const std::wstring parent = win::JoinPath(dir, L"parent.cmd");
  EXPECT_FALSE(win::WriteFile(child, "@ping -n " + std::to_string(seconds + 1) +
                                         " 127.0.0.1 >nul\r\n@echo x> \"%~dp0marker\"\r\n"));
  std::string script = "@echo off\r\nstart /b cmd /c \"" + win::Narrow(child) + "\"\r\necho parent\r\n";
  if (parent_waits) script += "ping -n 30 127.0.0.1 >nul\r\n";
  EXPECT_FALSE(win::WriteFile(parent, script));
  // An old marker is deleted here so that it cannot satisfy a later check.
  DeleteFileW(win::JoinPath(dir, L"marker").c_str());
  return parent;
}

TEST(Run, TimeOutEndsTheWholeTree) {
  const std::wstring dir = TempDir(L"tree-killed");
  const std::wstring parent = WriteScripts(dir, 3, true);
  const auto start = Clock::now();
  // The parent would run far past the 1 s limit, and the grandchild would write its marker after
  // about 3 s, so the tree must be ended well under the 3 s bound.
  winapps::RunResult r = winapps::Run(1s, "cmd.exe", {"/c", win::Narrow(parent)});
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(r.Err.Message(), "не уложился в 1s");
  // The grandchild would have written its marker by now had it survived.
  EXPECT_FALSE(AppearsWithin(win::JoinPath(dir, L"marker"), 5s));
}

TEST(Run, GrandchildHoldingTheOutputDoesNotHoldTheCaller) {
  const std::wstring dir = TempDir(L"tree-left");
  // The grandchild keeps the pipe open for five seconds.
  const std::wstring parent = WriteScripts(dir, 5, false);
  const auto start = Clock::now();
  // The parent ends right after its echo, while the grandchild keeps the pipe open for five more
  // seconds. The bound allows for the script's run, win::kOutputDrain and one second of slack, so
  // Run must return without waiting for the pipe to close.
  winapps::RunResult r = winapps::Run(20s, "cmd.exe", {"/c", win::Narrow(parent)});
  EXPECT_LT(Clock::now() - start, 1s + win::kOutputDrain + 1s);
  EXPECT_FALSE(r.Err) << r.Err.Message();
  EXPECT_TRUE(r.Output.starts_with("parent")) << r.Output;
  // A program that ended in time keeps what it started running.
  EXPECT_TRUE(AppearsWithin(win::JoinPath(dir, L"marker"), 10s));
}

}  // namespace
