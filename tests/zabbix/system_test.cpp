// The Zabbix agent and smartmontools on a machine, under Wine, with the
// stand-in packages and installer served by velmo-sim (a scenario this
// folder's CMake writes with the build's own files): the agent's properties
// and SMART block, the old agent removed first, the service check and
// restart, the disk report, and each failure path with its text.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "collect.h"
#include "core/format.h"
#include "deploy/download_system.h"
#include "deploy/system.h"
#include "deploy/zabbix/zabbix_system.h"
#include "deploy_plans.h"
#include "foreign_standins.h"
#include "win/files.h"
#include "win/registry.h"
#include "win/wide.h"

using namespace velmo;
using namespace velmo::deploy;
using namespace velmo::standin;
using velmo::testing::Collect;
using Lines = std::vector<std::string>;

namespace {

// Where the test smartmontools installer puts smartctl unless the Dir knob says otherwise; found
// paths and reportDisks are checked against it.
const char kSmartctlDefault[] = R"(C:\Program Files\smartmontools\bin\smartctl.exe)";
// The warning line reportDisks logs when smartctl lists no disks; it is a log line, not an error.
const char kNoDisks[] =
    "ВНИМАНИЕ: smartctl не нашёл ни одного диска. Так бывает на виртуальных машинах и за аппаратным RAID — "
    "тогда SMART в мониторинге останется пустым, и это не ошибка установки.";

// getenv returns null for an unset variable, which is read as empty here; SetUp stops the test on
// an empty server URL.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// What a stand-in agent package recorded of its properties.
std::string Recorded(const wchar_t* package, const wchar_t* value) {
  return standin::Recorded(std::wstring(L"Packages\\") + package, value);
}

void SetDirKnob(const std::string& dir) {
  // Sets the Dir knob for the test smartmontools installer in the 64-bit view;
  // SmartctlFoundThroughAQuotedInstallFolder then expects smartctl under <dir>\bin.
  auto key = win::RegKey::Create(HKEY_LOCAL_MACHINE, std::wstring(kStandInKey) + L"\\Smartctl", KEY_SET_VALUE,
                                 KEY_WOW64_64KEY);
  ASSERT_TRUE(key.ok());
  ASSERT_FALSE(key->WriteString(L"Dir", dir));
}

// Converts a UTF-8 path to UTF-16 for win::FileExists.
bool FileExists(const std::string& path) { return win::FileExists(win::Wide(path)); }

// Each test starts with the monitoring and foreign test state cleared and the C:\velmo-sm test
// folder gone, and TearDown clears them again. plan_ is the default monitoring plan. work_ is the
// download folder, checked for leftover installers after each install.
class Monitoring : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = Env("VELMO_SIM_URL");
    ASSERT_FALSE(base_.empty()) << "run through run-with-sim.sh";
    ASSERT_FALSE(win::GetEnv(L"VELMO_STANDIN_MONITORING").empty()) << "VELMO_STANDIN_MONITORING is not set";
    ClearMonitoringAndForeign();
    DeleteFolder(R"(C:\velmo-sm test)");
    // plan_ is rebuilt for every test, so edits to it stay within one test.
    plan_ = velmo::testing::WithMonitoring({});
    work_ = workDir().value_or("<error>");
  }
  void TearDown() override {
    ClearMonitoringAndForeign();
    DeleteFolder(R"(C:\velmo-sm test)");
  }
  // Both helpers pass the fixture's base URL and plan and collect every log line into lines for
  // exact comparison.
  Error InstallSmart(Lines& lines) { return installSmartmontools(base_, Collect(lines), plan_); }
  Error Install(const Found& found, const Decision& decision, Lines& lines) {
    return installZabbix(found, base_, plan_, decision, Collect(lines));
  }
  // An installer still in work_ under this name means the run did not delete its download.
  bool Leftover(const char* name) const { return FileExists(work_ + "\\" + name); }
  std::string Conf() const {
    return win::ReadFile(win::Wide(ProgramFiles("Zabbix Agent 2") + "\\zabbix_agent2.conf")).value_or("<none>");
  }

  std::string base_, work_;
  plan::Deploy plan_;
};

// --- smartmontools -----------------------------------------------------------

TEST_F(Monitoring, SmartmontoolsInstallsOnceThenIsFound) {
  // The first run downloads, checks the signature, installs and reports smartctl's path. The
  // second run finds the installed copy and logs only that, with no download.
  Lines lines;
  ASSERT_FALSE(InstallSmart(lines));
  EXPECT_EQ(lines, (Lines{"качаю " + base_ + "/files/smartmontools/setup.exe",
                          "smartmontools: подписан «" + std::string(velmo::testing::kTestPublisher) + "»", "smartmontools: ставлю",
                          std::string("smartmontools: встал, smartctl в ") + kSmartctlDefault}));
  EXPECT_FALSE(Leftover("velmo-smartmontools.exe"));
  EXPECT_EQ(smartctlPath(), kSmartctlDefault);

  lines.clear();
  ASSERT_FALSE(InstallSmart(lines));
  EXPECT_EQ(lines, Lines{std::string("smartmontools: уже стоит (") + kSmartctlDefault + ")"});
}

TEST_F(Monitoring, SmartmontoolsFailures) {
  // Each row clears the test state and then either sets a knob that makes the test installer fail
  // (value 7 gives exit status 7) or points at a download the server lacks. In every row the
  // downloaded installer must be gone afterwards.
  struct Case {
    const wchar_t* knob;
    const char* url;
    std::string want;
  } cases[] = {
      {L"InstallerExit", nullptr, "exit status 7 (stand-in installer: failing as told)"},
      {L"NoSmartctl", nullptr,
       "установщик отработал без ошибки, но smartctl.exe не найден (проверьте, не забрал ли его антивирус)"},
      {nullptr, "/files/smartmontools/missing.exe", "сервер ответил 404 Not Found на " + base_ +
                                                         "/files/smartmontools/missing.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ClearMonitoringAndForeign();
    if (c.knob) SetKnob(L"Smartctl", c.knob, 7);
    // plan_ is shared by all rows, so the URL is set again on each row, not only on the failing
    // one.
    plan_.SmartmontoolsURL = c.url ? c.url : "/files/smartmontools/setup.exe";
    Lines lines;
    Error err = InstallSmart(lines);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_FALSE(Leftover("velmo-smartmontools.exe"));
  }
}

TEST_F(Monitoring, SmartctlFoundThroughAQuotedInstallFolder) {
  // The install folder's name holds a blank, and smartctl must still be found under its bin
  // folder.
  SetDirKnob(R"(C:\velmo-sm test)");
  Lines lines;
  ASSERT_FALSE(InstallSmart(lines));
  EXPECT_EQ(smartctlPath(), R"(C:\velmo-sm test\bin\smartctl.exe)");
}

TEST_F(Monitoring, DiskReport) {
  // Knobs steer the test smartctl: Disks sets how many disks --scan lists, and ScanExit makes
  // --scan fail with that code. reportDisks returns nothing and turns each outcome, failure
  // included, into log lines.
  Lines lines;
  ASSERT_FALSE(InstallSmart(lines));
  struct Case {
    const wchar_t* knob;
    uint32_t value;
    Lines want;
  } cases[] = {
      {L"Disks", 2,
       {"smartctl видит дисков: 2", "    /dev/sda -d ata # /dev/sda, ATA device",
        "    /dev/sdb -d ata # /dev/sdb, ATA device"}},
      {L"Disks", 0, {kNoDisks}},
      {L"ScanExit", 2, {"ВНИМАНИЕ: smartctl --scan не отработал: exit status 2 (stand-in smartctl: scan failed as told)"}},
  };
  for (const Case& c : cases) {
    SetKnob(L"Smartctl", c.knob, c.value);
    lines.clear();
    reportDisks(kSmartctlDefault, Collect(lines));
    EXPECT_EQ(lines, c.want);
  }
}

// --- The agent -----------------------------------------------------------------

TEST_F(Monitoring, Agent2ReplacesTheOldAgentAndGetsSmart) {
  // The classic agent is installed first so that Detect finds an agent to replace, and a stale
  // SMART plugin file is planted.
  Lines lines;
  ASSERT_FALSE(InstallSmart(lines));
  ASSERT_FALSE(InstallAgent(kClassicPackage));  // the agent found on the machine
  const Found found = Detect();
  ASSERT_EQ(found.Zabbix, "Zabbix Agent (stand-in) 6.4.0");
  // A plugin file an earlier set-up left goes: the setting lives in the main file.
  const std::string plugins = ProgramFiles("Zabbix Agent 2") + "\\zabbix_agent2.d\\plugins.d";
  ASSERT_FALSE(win::CreateDirs(win::Wide(plugins)));
  ASSERT_FALSE(win::WriteFile(win::Wide(plugins + "\\velmo-smart.conf"), "Plugins.Smart.Path=C:\\old.exe\r\n"));

  lines.clear();
  // ReplaceZabbix allows the found agent to be removed.
  Error err = Install(found, Decision{.ReplaceZabbix = true}, lines);
  ASSERT_FALSE(err) << err.Message();

  // The package is down and checked before the found agent is touched.
  ASSERT_GE(lines.size(), 9u);
  EXPECT_EQ(lines[0], "качаю " + base_ + "/files/zabbix/agent2.msi");
  EXPECT_EQ(lines[1], "Zabbix-агент: подписан «" + std::string(velmo::testing::kTestPublisher) + "»");
  EXPECT_EQ(lines[2], "Zabbix-агент: снимаю найденный (Zabbix Agent (stand-in) 6.4.0)");
  EXPECT_EQ(lines[3], "Zabbix-агент: снимаю штатной командой");
  // The lines between removal and install vary, so only the first four and the last five are
  // compared.
  const Lines tail(lines.end() - 5, lines.end());
  EXPECT_EQ(tail, (Lines{"Zabbix-агент: ставлю, имя хоста 1042-BUH-01",
                         std::string("Zabbix-агент: SMART настроен на ") + kSmartctlDefault, "smartctl видит дисков: 2",
                         "    /dev/sda -d ata # /dev/sda, ATA device", "    /dev/sdb -d ata # /dev/sdb, ATA device"}));
  for (const std::string& l : lines) EXPECT_EQ(l.find("не полностью"), std::string::npos) << l;

  // The same two servers are recorded comma-joined for SERVER and semicolon-joined for
  // SERVERACTIVE.
  EXPECT_EQ(Recorded(L"ZabbixAgent2", L"SERVER"), "zbx1.velmo.test,zbx2.velmo.test");
  EXPECT_EQ(Recorded(L"ZabbixAgent2", L"SERVERACTIVE"), "zbx1.velmo.test;zbx2.velmo.test");
  EXPECT_EQ(Recorded(L"ZabbixAgent2", L"HOSTNAME"), "1042-BUH-01");
  EXPECT_EQ(Recorded(L"ZabbixAgent2", L"ENABLEPATH"), "1");
  EXPECT_EQ(Recorded(L"ZabbixAgent2", L"LISTENPORT"), "10050");
  // The installed configuration text is kept as it was, including its commented Plugins.Smart.Path
  // line, and the SMART setting is appended after a marked comment line.
  EXPECT_EQ(Conf(),
            "# Configuration of the stand-in monitoring agent 2 (velmo-setup tests).\r\nServer=127.0.0.1\r\n"
            "ServerActive=127.0.0.1\r\nHostname=stand-in\r\n# Plugins.Smart.Path=\r\n"
            "Include=.\\zabbix_agent2.d\\plugins.d\\*.conf\r\n\r\n"
            "### Поставлено Velmo: путь к smartctl для плагина SMART\r\n"
            "Plugins.Smart.Path=C:\\Program Files\\smartmontools\\bin\\smartctl.exe\r\n");
  EXPECT_FALSE(FileExists(plugins + "\\velmo-smart.conf"));
  // SMART changed the configuration: the running service was restarted.
  EXPECT_TRUE(WaitForState("Zabbix Agent 2", SERVICE_RUNNING));
  // Two starts: the one at install and the restart. ServiceState reports 0 for the replaced
  // classic agent.
  EXPECT_EQ(Starts("Zabbix Agent 2"), 2u);
  EXPECT_EQ(ServiceState("Zabbix Agent"), 0u);
  // The downloaded MSI is deleted after a successful install as well.
  EXPECT_FALSE(Leftover("velmo-zabbix-agent.msi"));
}

TEST_F(Monitoring, ClassicAgentWithSmartReportsDisksAndKeepsItsRunningService) {
  Lines lines;
  ASSERT_FALSE(InstallSmart(lines));
  // With the classic package the log warns that this agent has no SMART plugin, disks are still
  // reported, and no agent 2 configuration is written.
  plan_.ZabbixClassic = true;
  plan_.ZabbixMSIURL = "/files/zabbix/classic.msi";
  lines.clear();
  Error err = Install(Found{}, Decision{.ReplaceZabbix = true}, lines);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(lines, (Lines{"качаю " + base_ + "/files/zabbix/classic.msi",
                          "Zabbix-агент: подписан «" + std::string(velmo::testing::kTestPublisher) + "»",
                          "Zabbix-агент: ставлю классический (система старая, agent2 здесь не работает), имя хоста "
                          "1042-BUH-01",
                          "Zabbix-агент: старый агент без плагина SMART — состояние дисков в мониторинг не пойдёт",
                          "smartctl видит дисков: 2", "    /dev/sda -d ata # /dev/sda, ATA device",
                          "    /dev/sdb -d ata # /dev/sdb, ATA device"}));
  EXPECT_EQ(Recorded(L"ZabbixAgent", L"SERVER"), "zbx1.velmo.test,zbx2.velmo.test");
  // "Zabbix Agent 2" answered nothing; "Zabbix Agent" runs and is left alone.
  EXPECT_EQ(Starts("Zabbix Agent"), 1u);
  EXPECT_EQ(Conf(), "<none>");
}

TEST_F(Monitoring, Agent2WithoutSmartctlStillInstalls) {
  Lines lines;
  // Without InstallSmart there is no smartctl. The agent still installs, and its last log line
  // says SMART is not set up.
  Error err = Install(Found{}, Decision{.ReplaceZabbix = true}, lines);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(lines.back(), "Zabbix-агент: SMART не настроен — smartctl.exe не найден");
  // The service was running and nothing changed: no restart.
  EXPECT_EQ(Starts("Zabbix Agent 2"), 1u);
}

TEST_F(Monitoring, AgentFailures) {
  // The classic agent is installed and running for every row. Each row's plan is a copy of plan_
  // with one field changed by an immediately invoked lambda.
  ASSERT_FALSE(InstallAgent(kClassicPackage));
  const Found found{.Zabbix = "Zabbix Agent (stand-in) 6.4.0"};
  // replace defaults to false, which is what makes the kept-by-the-engineer row fail; only the
  // bad-path row sets it.
  struct Case {
    const char* name;
    plan::Deploy plan;
    Found found;
    std::string want;
    bool replace = false;
  } cases[] = {
      {"no host name", [&] { auto p = plan_; p.ZabbixHostname = ""; return p; }(), found,
       "сервер не сказал, под каким именем и куда отчитываться"},
      {"no server", [&] { auto p = plan_; p.ZabbixServer = ""; return p; }(), found,
       "сервер не сказал, под каким именем и куда отчитываться"},
      {"kept by the engineer", plan_, found,
       "на машине уже есть Zabbix Agent (stand-in) 6.4.0, инженер оставил его как есть"},
      // Checked before the found agent is removed.
      {"bad package path", [&] { auto p = plan_; p.ZabbixMSIURL = "files/agent.msi"; return p; }(), found,
       "путь загрузки из плана должен начинаться с одного «/»: «files/agent.msi»", true},
      {"missing package", [&] { auto p = plan_; p.ZabbixMSIURL = "/files/zabbix/missing.msi"; return p; }(), Found{},
       "сервер ответил 404 Not Found на " + base_ + "/files/zabbix/missing.msi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    // Called directly rather than through Install, because each row carries its own plan.
    Error err = installZabbix(c.found, base_, c.plan, Decision{.ReplaceZabbix = c.replace}, Collect(lines));
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_FALSE(Leftover("velmo-zabbix-agent.msi"));
  }
  // Nothing was removed.
  EXPECT_EQ(ServiceState("Zabbix Agent"), static_cast<DWORD>(SERVICE_RUNNING));
}

TEST_F(Monitoring, InstallerWithoutAgentService) {
  // Neither "Zabbix Agent 2" nor "Zabbix Agent" answers sc.exe's query.
  plan_.ZabbixMSIURL = "/files/zabbix/noservice.msi";
  plan_.Smartmontools = false;
  Lines lines;
  EXPECT_EQ(Install(Found{}, Decision{}, lines).Message(), "установщик отработал, но службы агента нет");
  EXPECT_FALSE(Leftover("velmo-zabbix-agent.msi"));
}

// --- Through the driver ----------------------------------------------------------

TEST_F(Monitoring, KeptAgent2GetsSmartAfterTheFailedStep) {
  // An agent 2 the engineer keeps: the step fails, SMART is still set up
  // on it and its service restarted.
  ASSERT_FALSE(InstallAgent(kAgent2Package));
  // The service must already be running, so that the later restart counts as its second start.
  ASSERT_TRUE(WaitForState("Zabbix Agent 2", SERVICE_RUNNING));
  Lines outer;
  // deploy::Run with a default Decision runs the whole plan and returns the log and the names of
  // failed steps; here only the zabbix step fails.
  api::DeployedRequest report = deploy::Run(Decision{}, base_, Collect(outer), plan_);
  EXPECT_EQ(report.Failed, Lines{"zabbix"});
  ASSERT_GE(report.Log.size(), 3u);
  EXPECT_EQ(report.Log.back(), "    /dev/sdb -d ata # /dev/sdb, ATA device");
  EXPECT_NE(std::find(report.Log.begin(), report.Log.end(), "smartmontools: готов"), report.Log.end());
  EXPECT_NE(std::find(report.Log.begin(), report.Log.end(),
                      "Zabbix-агент: НЕ ВСТАЛ — на машине уже есть Zabbix Agent 2 (stand-in) 6.4.0, инженер оставил "
                      "его как есть"),
            report.Log.end());
  EXPECT_NE(Conf().find("Plugins.Smart.Path=C:\\Program Files\\smartmontools\\bin\\smartctl.exe\r\n"),
            std::string::npos);
  EXPECT_TRUE(WaitForState("Zabbix Agent 2", SERVICE_RUNNING));
  // The second start is the restart after SMART changed the configuration.
  EXPECT_EQ(Starts("Zabbix Agent 2"), 2u);
}

TEST_F(Monitoring, AFailedConfigurationWriteLeavesTheOldOneWhole) {
  Lines lines;
  ASSERT_FALSE(InstallSmart(lines));
  // An installed agent 2 and a stale plugin file make the state that configureSmart rewrites.
  const Error installed = InstallAgent(kAgent2Package);
  ASSERT_FALSE(installed) << installed.Message();
  ASSERT_TRUE(WaitForState("Zabbix Agent 2", SERVICE_RUNNING));
  const std::string before = Conf();
  ASSERT_FALSE(before.empty());
  const std::string plugins = ProgramFiles("Zabbix Agent 2") + "\\zabbix_agent2.d\\plugins.d";
  ASSERT_FALSE(win::CreateDirs(win::Wide(plugins)));
  ASSERT_FALSE(win::WriteFile(win::Wide(plugins + "\\velmo-smart.conf"), "Plugins.Smart.Path=C:\\old.exe\r\n"));
  // The new file cannot be made beside the old one (a folder has its name):
  // the write fails where a full disk would.
  const std::wstring blocker = win::Wide(ProgramFiles("Zabbix Agent 2") + "\\zabbix_agent2.conf.new");
  ASSERT_TRUE(CreateDirectoryW(blocker.c_str(), nullptr));
  lines.clear();
  Error err = configureSmart(Collect(lines));
  // The blocking folder is removed before any assertion can end the test, so it does not outlive
  // the test.
  RemoveDirectoryW(blocker.c_str());
  ASSERT_TRUE(err);
  // The error names the failed step, starting with "создать ", and the main file must read exactly
  // as before.
  EXPECT_TRUE(err.Message().starts_with("создать ")) << err.Message();
  EXPECT_EQ(Conf(), before);
  // The old SMART file goes only once the main file holds the setting.
  EXPECT_TRUE(FileExists(plugins + "\\velmo-smart.conf"));
}

}  // namespace
