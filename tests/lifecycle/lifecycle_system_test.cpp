// The lifecycle's machine under Wine, in process: the Programs and Features
// entry written and rewritten, and the program folder emptied around the
// files a tool still runs from and the files that are in use.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "lifecycle/entry.h"
#include "lifecycle/system.h"
#include "win/error.h"
#include "win/files.h"
#include "win/handle.h"
#include "win/registry.h"
#include "win/wide.h"

namespace velmo::lifecycle {
namespace {

constexpr wchar_t kSessionManager[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr auto kProgramWait = std::chrono::seconds(20);
// Long enough for a started program to have mapped its file.
constexpr auto kStartPause = std::chrono::milliseconds(1500);

std::wstring LinuxPath(const char* path) {
  std::wstring p = L"Z:" + win::Wide(path);
  for (wchar_t& c : p) {
    if (c == L'/') c = L'\\';
  }
  return p;
}

std::vector<std::wstring> Names(const std::wstring& dir) {
  std::vector<std::wstring> out;
  WIN32_FIND_DATAW fd;
  win::FindHandle find(FindFirstFileW(win::JoinPath(dir, L"*").c_str(), &fd));
  if (!find) return out;
  do {
    const std::wstring name = fd.cFileName;
    if (name != L"." && name != L"..") out.push_back(name);
  } while (FindNextFileW(find.get(), &fd));
  std::sort(out.begin(), out.end());
  return out;
}

std::wstring PendingText() {
  auto key = win::RegKey::Open(HKEY_LOCAL_MACHINE, kSessionManager, KEY_QUERY_VALUE, KEY_WOW64_64KEY);
  if (!key) return L"";
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key->get(), L"PendingFileRenameOperations", nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
    return L"";
  }
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  RegQueryValueExW(key->get(), L"PendingFileRenameOperations", nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                   &size);
  buf.resize(size / sizeof(wchar_t));
  for (wchar_t& c : buf) {
    if (c == L'\0') c = L'|';
  }
  return L"|" + buf;
}

// A program folder under a Program Files of the test's own.
class ProgramFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, tmp), 0u);
    root_ = win::JoinPath(tmp, L"velmo-lifecycle-test");
    dir_ = win::JoinPath(root_, L"Velmo");
    agent_ = win::JoinPath(dir_, L"velmo-agent.exe");
    ASSERT_FALSE(win::CreateDirs(dir_));
    old_ = win::GetEnv(L"ProgramFiles");
    SetEnvironmentVariableW(L"ProgramFiles", root_.c_str());
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"ProgramFiles", old_.c_str());
    (void)win::RegKey::DeleteTree(HKEY_LOCAL_MACHINE, win::Wide(kEntryKey), KEY_WOW64_64KEY);
    for (const std::wstring& n : Names(dir_)) DeleteFileW(win::JoinPath(dir_, n).c_str());
    RemoveDirectoryW(dir_.c_str());
    RemoveDirectoryW(root_.c_str());
  }
  void Put(const wchar_t* name, size_t bytes) { ASSERT_FALSE(win::WriteFile(win::JoinPath(dir_, name), std::string(bytes, 'x'))); }

  std::wstring root_, dir_, agent_, old_;
};

TEST_F(ProgramFolder, TheEntryIsWrittenAndAReEnrolmentRewritesIt) {
  ASSERT_TRUE(CopyFileW(LinuxPath(VELMO_AGENT_EXE).c_str(), agent_.c_str(), FALSE)) << win::LastError().Message();
  Put(L"velmo.bgi", 2048);
  Put(L"velmo-agent-removed-00000000000000aa.exe", 1 << 20);  // leaving at the restart: not counted
  const uint64_t agentBytes = win::ReadFile(agent_).value_or("").size();
  ASSERT_FALSE(RegisterEntry(win::Narrow(agent_)));

  auto key = win::RegKey::Open(HKEY_LOCAL_MACHINE, win::Wide(kEntryKey), KEY_QUERY_VALUE, KEY_WOW64_64KEY);
  ASSERT_TRUE(key.ok());
  for (const EntryValue& v : EntryValues(win::Narrow(dir_), win::Narrow(agent_), VELMO_EXPECTED_VERSION,
                                         agentBytes + 2048)) {
    SCOPED_TRACE(v.name);
    if (v.type == EntryValue::Type::Text) {
      EXPECT_EQ(key->ReadString(win::Wide(v.name)).value_or("<none>"), v.text);
    } else {
      EXPECT_EQ(key->ReadDword(win::Wide(v.name)).value_or(0xDEAD), v.number);
    }
  }
  EXPECT_EQ(key->ReadString(L"DisplayVersion").value_or(""), VELMO_EXPECTED_VERSION);
  EXPECT_FALSE(win::RegKey::Open(HKEY_LOCAL_MACHINE, win::Wide(kEntryKey), KEY_QUERY_VALUE, KEY_WOW64_32KEY).ok());

  // Another agent without a version resource: the old version goes, the size follows.
  Put(L"velmo-agent.exe", 5000);
  ASSERT_FALSE(RegisterEntry(win::Narrow(agent_)));
  EXPECT_FALSE(key->ReadString(L"DisplayVersion").ok());
  EXPECT_EQ(key->ReadDword(L"EstimatedSize").value_or(0), KiB(5000 + 2048));
}

TEST_F(ProgramFolder, FilesGoButThoseOfAToolThatStays) {
  Put(L"velmo-agent.exe", 100);
  Put(L"velmo-agent.exe.new", 100);
  Put(L"velmo-agent-removed-0000000000000001.exe", 100);
  Put(L"Bginfo64.exe", 100);
  Put(L"velmo.bgi", 100);
  SetFileAttributesW(win::JoinPath(dir_, L"velmo-agent.exe").c_str(), FILE_ATTRIBUTE_READONLY);
  ThisMachine machine(Waits{.fileAttempts = 2, .filePause = std::chrono::milliseconds(10)});
  FilesOutcome out = machine.RemoveFiles({"Bginfo64.exe", "velmo.bgi"});
  EXPECT_FALSE(out.err) << out.err.Message();
  EXPECT_TRUE(out.later.empty());
  EXPECT_EQ(Names(dir_), (std::vector<std::wstring>{L"Bginfo64.exe", L"velmo.bgi"}));

  // Nothing kept: the folder goes too.
  out = machine.RemoveFiles({});
  EXPECT_FALSE(out.err);
  EXPECT_EQ(GetFileAttributesW(dir_.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(ProgramFolder, AFileInUseIsLeftForTheRestartUnderAnotherName) {
  // A running program holds its file: the agent itself, in service mode
  // outside the service manager, which Wine lets wait about ten seconds
  // before it fails (no window, so no desktop process outlives the test).
  ASSERT_TRUE(CopyFileW(LinuxPath(VELMO_AGENT_EXE).c_str(), agent_.c_str(), FALSE));
  STARTUPINFOW si{sizeof si};
  PROCESS_INFORMATION pi{};
  std::wstring line = L"\"" + agent_ + L"\" service";
  ASSERT_TRUE(CreateProcessW(agent_.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                             &si, &pi));
  win::Handle process(pi.hProcess), thread(pi.hThread);
  Sleep(static_cast<DWORD>(std::chrono::milliseconds(kStartPause).count()));
  if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) {
    GTEST_SKIP() << "the agent outside the service manager ended at once: nothing holds its file";
  }

  ThisMachine machine(Waits{.fileAttempts = 2, .filePause = std::chrono::milliseconds(10)});
  FilesOutcome out = machine.RemoveFiles({});
  TerminateProcess(process.get(), 1);
  WaitForSingleObject(process.get(), static_cast<DWORD>(std::chrono::milliseconds(kProgramWait).count()));
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_FALSE(win::FileExists(agent_));
  const std::wstring pending = PendingText();
  // Never the agent's own path: a new agent there would go at the restart.
  EXPECT_EQ(pending.find(L"|\\??\\" + agent_ + L"|"), std::wstring::npos);
  if (out.later.empty()) {
    // Wine lets a running program's file be deleted outright.
    GTEST_SKIP() << "the platform deleted the running program's file at once";
  }
  ASSERT_EQ(out.later.size(), 2u);
  const std::wstring aside = win::Wide(out.later[0]);
  EXPECT_TRUE(aside.starts_with(dir_ + L"\\velmo-agent-removed-")) << out.later[0];
  EXPECT_TRUE(win::FileExists(aside));
  EXPECT_EQ(out.later[1], win::Narrow(dir_));
  EXPECT_NE(pending.find(L"|\\??\\" + aside + L"||"), std::wstring::npos);
  EXPECT_NE(pending.find(L"|\\??\\" + dir_ + L"||"), std::wstring::npos);
}

TEST_F(ProgramFolder, AFileThatCanNeitherGoNorMoveIsNamedAndNeverScheduled) {
  Put(L"velmo-agent.exe", 100);
  // Open without delete sharing: neither a delete nor a rename gets through.
  win::Handle held(CreateFileW(agent_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held);
  ThisMachine machine(Waits{.fileAttempts = 2, .filePause = std::chrono::milliseconds(10)});
  const FilesOutcome out = machine.RemoveFiles({});
  ASSERT_TRUE(out.err);
  EXPECT_NE(out.err.Message().find(win::Narrow(agent_)), std::string::npos) << out.err.Message();
  EXPECT_TRUE(out.later.empty());
  EXPECT_EQ(PendingText().find(L"|\\??\\" + agent_ + L"|"), std::wstring::npos);
  EXPECT_TRUE(win::FileExists(agent_));
}

}  // namespace
}  // namespace velmo::lifecycle
