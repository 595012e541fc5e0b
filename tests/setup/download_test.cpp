// The agent download under Wine, over WinHTTP from velmo-sim: the installed
// agent is replaced only by a whole file, and every failure leaves it as it
// was, with no ".new" behind.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>

#include "setup/system.h"
#include "win/files.h"
#include "win/wide.h"

using namespace velmo;

namespace {

constexpr char kOld[] = "the agent that was here before";

class AgentDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("VELMO_SIM_URL");
    ASSERT_NE(url, nullptr) << "run through run-with-sim.sh";
    base_ = url;
    wchar_t temp[MAX_PATH + 1];
    root_ = std::wstring(temp, GetTempPathW(MAX_PATH + 1, temp)) + L"velmo-agent-download";
    saved_ = win::GetEnv(L"ProgramFiles");
    SetEnvironmentVariableW(L"ProgramFiles", root_.c_str());
    agent_ = setup::AgentPath();
  }
  void TearDown() override {
    DeleteFileW(win::Wide(agent_).c_str());
    DeleteFileW(win::Wide(agent_ + ".new").c_str());
    DeleteFileW(win::Wide(agent_ + ".old").c_str());
    RemoveDirectoryW(win::Wide(setup::Dir()).c_str());
    RemoveDirectoryW(root_.c_str());
    SetEnvironmentVariableW(L"ProgramFiles", saved_.c_str());
  }
  std::string Read(const std::string& path) { return win::ReadFile(win::Wide(path)).value_or("<missing>"); }

  std::string base_, agent_;
  std::wstring root_, saved_;
};

TEST_F(AgentDownload, PathsFollowProgramFiles) {
  EXPECT_EQ(setup::Dir(), win::Narrow(root_) + "\\Velmo");
  EXPECT_EQ(agent_, win::Narrow(root_) + "\\Velmo\\velmo-agent.exe");
  SetEnvironmentVariableW(L"ProgramFiles", L"");
  EXPECT_EQ(setup::AgentPath(), "C:\\Program Files\\Velmo\\velmo-agent.exe");
}

TEST_F(AgentDownload, AWholeFileLandsBesideTheOldAgentThenReplacesIt) {
  ASSERT_FALSE(win::CreateDirs(win::Wide(setup::Dir())));
  ASSERT_FALSE(win::WriteFile(win::Wide(agent_), kOld));
  ASSERT_FALSE(win::WriteFile(win::Wide(agent_ + ".new"), "left by a killed run"));
  Error err = setup::download(base_ + "/dist/velmo-agent.exe", agent_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Read(agent_), kOld);  // untouched until it is replaced
  std::string got = Read(agent_ + ".new");
  ASSERT_EQ(got.size(), setup::kAgentMinimum);
  for (size_t i = 0; i < got.size(); i += 4099) ASSERT_EQ(static_cast<uint8_t>(got[i]), i % 251) << i;
  ASSERT_FALSE(setup::replaceAgent(agent_ + ".new", agent_));
  EXPECT_EQ(Read(agent_), got);
  EXPECT_FALSE(win::FileExists(win::Wide(agent_ + ".new")));
}

TEST_F(AgentDownload, FailuresLeaveTheOldAgentAndNoNewFile) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {base_ + "/missing/dist/velmo-agent.exe", "сервер ответил 404 Not Found"},
      {base_ + "/short/dist/velmo-agent.exe", "скачалось всего 1048575 байт — это не агент"},
  };
  ASSERT_FALSE(win::CreateDirs(win::Wide(setup::Dir())));
  ASSERT_FALSE(win::WriteFile(win::Wide(agent_), kOld));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(setup::download(c.url, agent_).Message(), c.want);
    EXPECT_EQ(Read(agent_), kOld);
    EXPECT_FALSE(win::FileExists(win::Wide(agent_ + ".new")));
  }
}

// A re-run: the new agent waits beside the old one until the old service
// has stopped; the old file is kept until the new one runs, and comes back
// when a later step fails.
TEST_F(AgentDownload, TheNewAgentWaitsBesideTheOldOneWhichCanComeBack) {
  ASSERT_FALSE(win::CreateDirs(win::Wide(setup::Dir())));
  ASSERT_FALSE(win::WriteFile(win::Wide(agent_), kOld));
  const std::string pending = setup::pendingPath(agent_);
  Error err = setup::download(base_ + "/dist/velmo-agent.exe", agent_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Read(agent_), kOld);
  EXPECT_EQ(Read(pending).size(), setup::kAgentMinimum);

  ASSERT_FALSE(setup::replaceAgent(pending, agent_));
  EXPECT_EQ(Read(agent_).size(), setup::kAgentMinimum);
  EXPECT_EQ(Read(setup::backupPath(agent_)), kOld);
  EXPECT_FALSE(win::FileExists(win::Wide(pending)));

  ASSERT_FALSE(setup::restoreAgent(agent_));
  EXPECT_EQ(Read(agent_), kOld);
  EXPECT_FALSE(win::FileExists(win::Wide(setup::backupPath(agent_))));

  // Once the new one runs, the backup goes.
  ASSERT_FALSE(setup::download(base_ + "/dist/velmo-agent.exe", agent_));
  ASSERT_FALSE(setup::replaceAgent(pending, agent_));
  setup::dropBackup(agent_);
  EXPECT_FALSE(win::FileExists(win::Wide(setup::backupPath(agent_))));
  EXPECT_EQ(Read(agent_).size(), setup::kAgentMinimum);
  // Nothing to restore then: the agent stays as it is.
  ASSERT_FALSE(setup::restoreAgent(agent_));
  EXPECT_EQ(Read(agent_).size(), setup::kAgentMinimum);
}

TEST_F(AgentDownload, OnlyHttpsAndNothingIsCreatedOtherwise) {
  std::string plain = "http" + base_.substr(5) + "/dist/velmo-agent.exe";
  Error err = setup::download(plain, agent_);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(plain), std::string::npos) << err.Message();
  EXPECT_FALSE(win::FileExists(win::Wide(setup::Dir())));
}

}  // namespace
