// The whole deployment on a machine, under Wine: a plan with every tool on
// a machine that has a foreign VNC server and an old Zabbix agent, through
// the driver the install sequence calls, with every stand-in served by
// velmo-sim and installed by the real msiexec. Once with every replace box
// ticked, once with the boxes cleared.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "collect.h"
#include "core/format.h"
#include "deploy/bginfo/bginfo.h"
#include "deploy/rustdesk/rustdesk.h"
#include "deploy/system.h"
#include "deploy/vnc/vnc.h"
#include "deploy_plans.h"
#include "desktop_standins.h"
#include "foreign_standins.h"
#include "sim_control.h"
#include "win/files.h"
#include "win/registry.h"
#include "win/wide.h"

using namespace velmo;
using namespace velmo::deploy;
using namespace velmo::standin;
using velmo::testing::Collect;
using velmo::testing::SimURL;
using Lines = std::vector<std::string>;

namespace {

const char kRustDeskPassword[] = "rd-Accept 4nce";
const char kVNCPassword[] = "vnc-acc8";

bool Has(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Every stand-in product and what the deployment leaves, off the machine.
void ClearAll() {
  ClearMonitoringAndForeign();
  for (const char* s : {kRustDeskService, kVNCService}) DropService(s);
  ClearDesktopTools();
}

plan::Deploy Everything() {
  using namespace velmo::testing;
  plan::Deploy p = WithMonitoring(WithBGInfo(WithVNC(WithRustDesk({}, kRustDeskPassword), 0, kVNCPassword)));
  p.RustDeskRelay = "relay.velmo.test";
  p.RustDeskAPI = "https://rd.velmo.test:21114";
  return p;
}

class Deployment : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(SimURL().empty()) << "VELMO_SIM_URL is not set";
    ASSERT_FALSE(win::GetEnv(L"VELMO_STANDIN_MONITORING").empty()) << "VELMO_STANDIN_MONITORING is not set";
    ClearAll();
    // The foreign products, and the wallpaper number's autorun.
    Error vnc = InstallForeignVNC();
    ASSERT_FALSE(vnc) << vnc.Message();
    Error agent = InstallAgent(kClassicPackage);
    ASSERT_FALSE(agent) << agent.Message();
    auto run = win::RegKey::Create(HKEY_LOCAL_MACHINE, kRunKey, KEY_SET_VALUE);
    ASSERT_TRUE(run.ok());
    ASSERT_FALSE(run->WriteString(L"VelmoNumber", "\"C:\\Program Files\\Velmo\\velmo-agent.exe\" wallpaper"));
  }
  void TearDown() override { ClearAll(); }

  // No line of the report, and nothing the caller's log got, holds a password.
  static void ExpectNoSecret(const Lines& lines) {
    for (const char* secret : {kRustDeskPassword, kVNCPassword}) {
      for (const std::string& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
};

TEST_F(Deployment, EveryToolWithEveryReplaceBoxTicked) {
  const Found before = Detect();
  ASSERT_EQ(before.VNC.size(), 1u);
  ASSERT_FALSE(before.Zabbix.empty());

  Lines outer;
  const Decision decision{.TakeRustDesk = true, .ReplaceVNC = true, .ReplaceZabbix = true};
  api::DeployedRequest report = deploy::Run(decision, SimURL(), Collect(outer), Everything());

  EXPECT_TRUE(report.Failed.empty()) << ::testing::PrintToString(report.Log);
  EXPECT_EQ(report.Log, outer);
  ExpectNoSecret(report.Log);
  for (const std::string& line : report.Log) EXPECT_EQ(line.find("не полностью"), std::string::npos) << line;

  // RustDesk: its ID, the settings, the password.
  EXPECT_EQ(report.RustDeskID, "517263849");
  EXPECT_TRUE(Has(report.Log, "RustDesk: готов, ID 517263849"));
  EXPECT_EQ(Recorded(L"RustDesk", L"Password"), kRustDeskPassword);
  EXPECT_EQ(Recorded(L"RustDesk", L"Server"), "rd.velmo.test");

  // The foreign VNC server gone, TightVNC with the fifteen properties.
  EXPECT_TRUE(Has(report.Log, "VNC: снимаю найденный (" + before.VNC[0] + ")"));
  EXPECT_TRUE(Has(report.Log, "VNC: снята служба uvnc_service"));
  EXPECT_EQ(ServiceState("uvnc_service"), 0u);
  EXPECT_FALSE(DirExists(ProgramFiles("UltraVNC")));
  for (const std::string& property : vncProperties(Everything())) {
    const size_t eq = property.find('=');
    EXPECT_EQ(Recorded(L"Packages\\TightVNC", win::Wide(property.substr(0, eq)).c_str()), property.substr(eq + 1))
        << property;
  }
  EXPECT_EQ(Recorded(L"Packages\\TightVNC", L"VALUE_OF_RFBPORT"), "5900");
  EXPECT_TRUE(Has(report.Log, "VNC: готов, порт 5900"));
  EXPECT_TRUE(WaitForState(kVNCService, SERVICE_RUNNING));

  // BGInfo in place of the wallpaper number.
  const std::string dir = bginfoDir(EnvPath(L"ProgramFiles"));
  EXPECT_EQ(RunValue(L"VelmoBGInfo"), bginfoCommand(dir + "\\Bginfo64.exe", dir + "\\velmo.bgi"));
  EXPECT_EQ(RunValue(L"VelmoNumber"), "<none>");
  EXPECT_TRUE(win::FileExists(win::Wide(dir + "\\Bginfo64.exe")));
  EXPECT_TRUE(win::FileExists(win::Wide(dir + "\\velmo.bgi")));

  // smartmontools, then the old agent gone and agent 2 with its five
  // properties and the SMART block.
  EXPECT_TRUE(Has(report.Log, "smartmontools: готов"));
  EXPECT_TRUE(win::FileExists(win::Wide(ProgramFiles("smartmontools") + "\\bin\\smartctl.exe")));
  EXPECT_TRUE(Has(report.Log, "Zabbix-агент: снимаю найденный (" + before.Zabbix + ")"));
  EXPECT_EQ(ServiceState("Zabbix Agent"), 0u);
  EXPECT_EQ(Recorded(L"Packages\\ZabbixAgent2", L"SERVER"), "zbx1.velmo.test,zbx2.velmo.test");
  EXPECT_EQ(Recorded(L"Packages\\ZabbixAgent2", L"SERVERACTIVE"), "zbx1.velmo.test;zbx2.velmo.test");
  EXPECT_EQ(Recorded(L"Packages\\ZabbixAgent2", L"HOSTNAME"), "1042-BUH-01");
  EXPECT_EQ(Recorded(L"Packages\\ZabbixAgent2", L"ENABLEPATH"), "1");
  EXPECT_EQ(Recorded(L"Packages\\ZabbixAgent2", L"LISTENPORT"), "10050");
  const std::string conf =
      win::ReadFile(win::Wide(ProgramFiles("Zabbix Agent 2") + "\\zabbix_agent2.conf")).value_or("<none>");
  EXPECT_NE(conf.find("Plugins.Smart.Path=" + ProgramFiles("smartmontools") + "\\bin\\smartctl.exe\r\n"),
            std::string::npos)
      << conf;
  EXPECT_TRUE(Has(report.Log, "Zabbix-агент: готов, отчитывается на zbx1.velmo.test;zbx2.velmo.test"));
  EXPECT_TRUE(WaitForState("Zabbix Agent 2", SERVICE_RUNNING));

  // Both removals complete ("снят": no line about a partial one, above):
  // what is installed now is ours alone.
  const Found after = Detect();
  EXPECT_EQ(after.VNC, (Lines{"TightVNC 2.8.81"}));
  EXPECT_EQ(after.Zabbix.rfind("Zabbix Agent 2", 0), 0u) << after.Zabbix;
  EXPECT_EQ(after.RustDesk, "RustDesk 1.2.6");
}

TEST_F(Deployment, WithTheBoxesClearedTheForeignToolsStay) {
  const Found before = Detect();
  velmo::testing::Control("DELETE", "/_sim/requests");
  Lines outer;
  api::DeployedRequest report = deploy::Run(Decision{}, SimURL(), Collect(outer), Everything());

  EXPECT_EQ(report.Failed, (Lines{"vnc", "zabbix"}));
  EXPECT_TRUE(Has(report.Log, "VNC: НЕ ВСТАЛ — на машине уже есть " + before.VNC[0] + ", инженер оставил его как есть"));
  EXPECT_TRUE(
      Has(report.Log, "Zabbix-агент: НЕ ВСТАЛ — на машине уже есть " + before.Zabbix + ", инженер оставил его как есть"));
  ExpectNoSecret(report.Log);
  // Nothing removed, nothing of their kind installed.
  EXPECT_EQ(ServiceState("uvnc_service"), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_TRUE(DirExists(ProgramFiles("UltraVNC")));
  EXPECT_EQ(ServiceState("Zabbix Agent"), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(ServiceState(kVNCService), 0u);
  EXPECT_EQ(ServiceState("Zabbix Agent 2"), 0u);
  EXPECT_TRUE(velmo::testing::Logged("/files/tightvnc.msi").empty());
  EXPECT_TRUE(velmo::testing::Logged("/files/zabbix/agent2.msi").empty());
  // The other tools went on regardless.
  EXPECT_EQ(report.RustDeskID, "517263849");
  EXPECT_EQ(RunValue(L"VelmoNumber"), "<none>");
}

}  // namespace
