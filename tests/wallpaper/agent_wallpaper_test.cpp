// velmo-agent.exe wallpaper, as Windows starts it from the Run key at logon:
// it stamps the number the wizard left in ProgramData\Velmo\number.txt on the
// wallpaper of the user who runs it. The Application event log takes the
// error too, but Wine records nothing there; the exit code and the standard
// error are asserted.
#include <gtest/gtest.h>

#include "config/config.h"

#include <windows.h>

#include <string>

#include "wallpaper/stamp.h"
#include "win/files.h"
#include "win/handle.h"
#include "win/registry.h"
#include "win/wide.h"

using namespace velmo;
using namespace velmo::wallpaper;

namespace {

constexpr DWORD kAgentLimitMs = 30000;

std::wstring ExeDir() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring p(buf, n);
  return p.substr(0, p.find_last_of(L'\\'));
}

struct Outcome {
  DWORD exit = 0xFFFFFFFF;
  std::string err;
};

class AgentWallpaperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    dir_ = win::JoinPath(tmp, L"velmo agent wp " + std::to_wstring(GetCurrentProcessId()));
    // The agent reads the system's ProgramData, whatever the variable says.
    ASSERT_FALSE(win::CreateDirs(config::DataDir()));
    for (const wchar_t* name : {L"ProgramData", L"LOCALAPPDATA"}) saved_.push_back(win::GetEnv(name));
    SetEnvironmentVariableW(L"ProgramData", win::JoinPath(dir_, L"data").c_str());
    SetEnvironmentVariableW(L"LOCALAPPDATA", win::JoinPath(dir_, L"local").c_str());
    Clean();
  }
  void TearDown() override {
    Clean();
    SetEnvironmentVariableW(L"ProgramData", saved_[0].c_str());
    SetEnvironmentVariableW(L"LOCALAPPDATA", saved_[1].c_str());
  }
  void Clean() const {
    DeleteFileW(NumberFile().c_str());
    (void)win::RegKey::DeleteTree(HKEY_CURRENT_USER, kUserKey);
    (void)setWallpaper(L"");
  }
  std::wstring NumberFile() const { return win::JoinPath(config::DataDir(), L"number.txt"); }

  // Starts the agent with "wallpaper" (it inherits this process's
  // environment) and waits for it.
  Outcome RunAgent() const {
    const std::wstring agent = win::JoinPath(ExeDir(), L"..\\..\\agent\\velmo-agent.exe");
    const std::wstring errPath = win::JoinPath(dir_, L"stderr.txt");
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    win::Handle errFile(CreateFileW(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdError = errFile.get();
    si.hStdOutput = errFile.get();
    PROCESS_INFORMATION pi{};
    std::wstring line = L"\"" + agent + L"\" wallpaper";
    Outcome out;
    if (!CreateProcessW(agent.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
      out.err = "CreateProcess " + std::to_string(GetLastError());
      return out;
    }
    win::Handle process(pi.hProcess), thread(pi.hThread);
    EXPECT_EQ(WaitForSingleObject(process.get(), kAgentLimitMs), WAIT_OBJECT_0);
    GetExitCodeProcess(process.get(), &out.exit);
    errFile.reset();
    out.err = win::ReadFile(errPath).value_or("");
    return out;
  }

  std::wstring dir_;
  std::vector<std::wstring> saved_;
};

TEST_F(AgentWallpaperTest, StampsTheSavedNumberForTheUserWhoRunsIt) {
  ASSERT_FALSE(win::WriteFile(NumberFile(), "ПК-0099\r\n"));
  Outcome out = RunAgent();
  EXPECT_EQ(out.exit, 0u) << out.err;
  const std::wstring stamped = win::JoinPath(dir_, L"local\\Velmo\\wallpaper.jpg");
  EXPECT_EQ(currentWallpaper(), stamped);
  auto pic = decodeFile(stamped);
  ASSERT_TRUE(pic.ok()) << pic.error().Message();
  EXPECT_EQ(pic->width, screenSize().width);
}

TEST_F(AgentWallpaperTest, FailuresExitNonZeroWithTheError) {
  Outcome out = RunAgent();  // no number.txt
  EXPECT_NE(out.exit, 0u);
  EXPECT_NE(out.err.find("номер компьютера"), std::string::npos) << out.err;

  ASSERT_FALSE(win::WriteFile(NumberFile(), "ПК-0099\r\n"));
  SetEnvironmentVariableW(L"LOCALAPPDATA", L"");
  out = RunAgent();
  EXPECT_NE(out.exit, 0u);
  EXPECT_NE(out.err.find("не найден LOCALAPPDATA"), std::string::npos) << out.err;
  EXPECT_EQ(currentWallpaper(), L"");
}

TEST_F(AgentWallpaperTest, ANumberFileLongerThanANumberIsNotDrawn) {
  ASSERT_FALSE(win::WriteFile(NumberFile(), std::string(config::kNumberFileLimit + 1, '7')));
  Outcome out = RunAgent();
  EXPECT_NE(out.exit, 0u);
  EXPECT_NE(out.err.find("длиннее 256 байт — это не номер"), std::string::npos) << out.err;
  EXPECT_EQ(currentWallpaper(), L"");
  // Exactly at the limit is still read (and trimmed).
  ASSERT_FALSE(win::WriteFile(NumberFile(), std::string(config::kNumberFileLimit - 2, '7') + "\r\n"));
  EXPECT_EQ(config::ReadNumberFile().value_or("").size(), config::kNumberFileLimit);
}

}  // namespace
