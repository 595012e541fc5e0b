// The removal procedure on a scripted machine: the recipes, the five steps
// and their lines, the verdict, the folder fallback and the delayed
// delete's command text.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/format.h"
#include "uninstall/thirdparty.h"

using namespace velmo;
using namespace velmo::uninstall;
using winapps::Program;
using winapps::RunResult;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

namespace {

LogFunc Collect(Lines& lines) {
  return LogFunc([&lines](std::string_view format, std::span<const FmtArg> args) {
    lines.push_back(FormatArgs(format, args));
  });
}

// A machine of the test's making that records what the removal did to it.
class FakeSystem final : public System {
 public:
  std::map<std::string, std::string> env{{"ProgramFiles", R"(C:\Program Files)"},
                                         {"ProgramFiles(x86)", R"(C:\Program Files (x86))"},
                                         {"ProgramW6432", R"(C:\Program Files)"}};
  std::vector<Program> programs;
  std::set<std::string> files, dirs;
  std::map<std::string, RunResult> answers;  // by program path; missing: success
  std::map<std::string, ServiceRemoval> services;
  std::map<std::string, int> busy;  // folder -> failed deletions before one succeeds
  std::map<std::string, std::vector<std::string>> left;  // folder -> files a busy deletion leaves
  Error markErr;

  struct Call {
    std::string program;
    std::vector<std::string> args;
    Duration limit;
  };
  std::vector<Call> runs;
  Lines serviceCalls, deletes, marked, regKeys;
  std::vector<Duration> sleeps;

  std::string Env(const char* name) override { return env.count(name) ? env[name] : ""; }
  std::vector<Program> Programs() override { return programs; }
  bool FileExists(const std::string& path) override { return files.count(path) > 0; }
  bool DirExists(const std::string& path) override { return dirs.count(path) > 0; }
  RunResult Run(Duration limit, const std::string& program, const std::vector<std::string>& args) override {
    runs.push_back({program, args, limit});
    auto it = answers.find(program);
    if (it == answers.end()) return {"", Error()};
    return {it->second.Output, it->second.Err};
  }
  ServiceRemoval removeService(const std::string& name) override {
    serviceCalls.push_back(name);
    auto it = services.find(name);
    return it == services.end() ? ServiceRemoval{} : it->second;
  }
  Error deleteTree(const std::string& path) override {
    deletes.push_back(path);
    if (busy.count(path) && busy[path]-- > 0) return Error::New("Access denied.");
    dirs.erase(path);
    return Error();
  }
  Result<std::vector<std::string>> deleteAtRestart(const std::string& path) override {
    marked.push_back(path);
    if (markErr) return markErr;
    return left[path];
  }
  void Sleep(Duration d) override { sleeps.push_back(d); }
  Error deleteRegKey(const std::string& path) override {
    regKeys.push_back(path);
    return Error::New("denied");
  }
};

const std::string kPF = R"(C:\Program Files\)";

TEST(Remove, NothingOnTheMachineIsNotFoundAndSilent) {
  FakeSystem sys;
  sys.programs = {{.Name = "7-Zip", .Cmd = "x.exe"}};
  Lines lines;
  EXPECT_EQ(vnc().remove(sys, Collect(lines)), (Verdict{false, "не найден на машине"}));
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(sys.runs.empty());
  EXPECT_EQ(sys.serviceCalls, (Lines{"uvnc_service", "winvnc", "WinVNC4", "UltraVNC_Service", "tvnserver",
                                     "vncserver", "TigerVNC Server"}));
  EXPECT_EQ(zabbix(sys).remove(sys, Collect(lines)), (Verdict{false, "не найден на машине"}));
  EXPECT_TRUE(lines.empty());
}

TEST(Remove, UninstallerOutcomes) {
  struct Case {
    const char* name;
    RunResult run;
    bool found;
    const char* line;  // after "VNC: снимаю «UltraVNC»"; nullptr: none
  } cases[] = {
      {"success", {"", Error()}, true, nullptr},
      {"not installed", {"", winapps::ExitStatus(1605)}, true, nullptr},
      {"restart needed", {"", winapps::ExitStatus(3010)}, true, nullptr},
      {"failure", {"Ошибка\r\nещё", winapps::ExitStatus(1603)}, false,
       "VNC: деинсталлятор «UltraVNC» вернул ошибку: exit status 1603"},
      {"time-out", {"", Error::New("не уложился в 10m0s")}, false,
       "VNC: деинсталлятор «UltraVNC» вернул ошибку: не уложился в 10m0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    sys.programs = {{.Name = "UltraVNC", .Cmd = R"("C:\Program Files\uvnc bvba\UltraVNC\unins000.exe")"}};
    sys.answers[R"(C:\Program Files\uvnc bvba\UltraVNC\unins000.exe)"] = c.run;
    Lines lines;
    const unsigned restarts = RestartsPending();
    const Verdict v = vnc().remove(sys, Collect(lines));
    // Only the uninstaller that asked for a restart leaves one pending.
    EXPECT_EQ(RestartsPending() - restarts, std::string(c.name) == "restart needed" ? 1u : 0u);
    Lines want{"VNC: снимаю «UltraVNC»"};
    if (c.line) want.push_back(c.line);
    EXPECT_EQ(lines, want);
    const Verdict verdict = c.found ? Verdict{true, "снят"} : Verdict{false, "не найден на машине"};
    EXPECT_EQ(v, verdict);
    ASSERT_EQ(sys.runs.size(), 1u);
    EXPECT_EQ(sys.runs[0].args, (Lines{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"}));
    EXPECT_EQ(sys.runs[0].limit, Duration(600s));
  }
}

TEST(Remove, EveryMatchingEntryOnItsOwn) {
  FakeSystem sys;
  sys.programs = {
      {.Key = "{A}", .Name = "TightVNC", .Cmd = "MsiExec.exe /I{A}"},
      {.Name = "Notepad++", .Cmd = "npp-uninst.exe"},
      {.Name = "Сервер", .Quiet = R"("C:\R\uninstall.exe" /quiet)", .Vendor = "RealVNC Ltd"},
      {.Name = "UVNC без команды", .Cmd = "MsiExec.exe /X"},  // no product code anywhere
      {.Key = "{A}", .Name = "TightVNC", .Cmd = "MsiExec.exe /I{A}"},  // the 32-bit view's twin
  };
  sys.answers["msiexec.exe"] = {"", winapps::ExitStatus(1605)};
  Lines lines;
  EXPECT_EQ(vnc().remove(sys, Collect(lines)), (Verdict{true, "снят"}));
  EXPECT_EQ(lines, (Lines{"VNC: снимаю «TightVNC»", "VNC: снимаю «Сервер»",
                          "VNC: «UVNC без команды» — не нашёлся код продукта MSI", "VNC: снимаю «TightVNC»"}));
  ASSERT_EQ(sys.runs.size(), 3u);
  EXPECT_EQ(sys.runs[0].args, (Lines{"/x", "{A}", "/qn", "/norestart"}));
  EXPECT_EQ(sys.runs[1].program, R"(C:\R\uninstall.exe)");
  EXPECT_EQ(sys.runs[1].args, Lines{"/quiet"});
}

TEST(Remove, Services) {
  struct Case {
    const char* name;
    std::map<std::string, ServiceRemoval> services;
    bool folder;  // something else of the product is found too
    Lines lines;
    Verdict want;
  } cases[] = {
      {"removed", {{"winvnc", {true, Error()}}}, false, {"VNC: снята служба winvnc"}, {true, "снят"}},
      {"cannot delete, nothing else", {{"winvnc", {true, Error::New("удалить службу winvnc: отказано")}}}, false,
       {"VNC: удалить службу winvnc: отказано"}, {false, "не найден на машине"}},
      {"cannot delete, folder found",
       {{"winvnc", {true, Error::New("удалить службу winvnc: отказано")}},
        {"tvnserver", {true, Error()}},
        {"vncserver", {false, Error::New("диспетчер служб: нет доступа")}}},
       true,
       {"VNC: удалить службу winvnc: отказано", "VNC: снята служба tvnserver", "VNC: диспетчер служб: нет доступа",
        "VNC: удалена папка " + kPF + "TightVNC"},
       {false, "осталось: служба winvnc, служба vncserver"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    sys.services = c.services;
    if (c.folder) sys.dirs.insert(kPF + "TightVNC");
    Lines lines;
    EXPECT_EQ(vnc().remove(sys, Collect(lines)), c.want);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(Remove, ABusyFolderWaitsForTheRestartUnlessTheNewInstallGoesThere) {
  FakeSystem sys;
  const std::string ultra = kPF + "UltraVNC", tight = kPF + "TightVNC";
  sys.dirs = {ultra, tight, R"(C:\Program Files (x86)\RealVNC)"};
  sys.busy[ultra] = 100;
  sys.busy[tight] = 100;
  sys.left[ultra] = {"winvnc.exe", R"(driver\hook.dll)"};
  Lines lines;
  EXPECT_EQ(vnc().remove(sys, Collect(lines)), (Verdict{true, "снят"}));
  EXPECT_EQ(lines, (Lines{
                       "VNC: папка " + ultra + R"( — занята, снесётся после перезагрузки (ждут: winvnc.exe, driver\hook.dll))",
                       "VNC: папка " + tight + " — занята — в неё ставится новая версия, остатки не трогаю",
                       R"(VNC: удалена папка C:\Program Files (x86)\RealVNC)",
                   }));
  EXPECT_EQ(std::count(sys.deletes.begin(), sys.deletes.end(), ultra), 3);
  EXPECT_EQ(std::count(sys.deletes.begin(), sys.deletes.end(), tight), 3);
  // TightVNC is what the deployment installs next: a delete at the restart
  // would take the new files with it.
  EXPECT_EQ(sys.marked, Lines{ultra});
}

TEST(RemoveDir, Attempts) {
  const std::string dir = R"(C:\Busy)";
  struct Case {
    const char* name;
    int failures;
    bool installedInto;
    Error markErr;
    const char* want;  // nullptr: success
    size_t deletes, sleeps, marked;
  } cases[] = {
      {"first attempt", 0, false, Error(), nullptr, 1, 0, 0},
      {"third attempt", 2, false, Error(), nullptr, 3, 2, 0},
      {"busy", 3, false, Error(), "занята, снесётся после перезагрузки (ждут: a.dll)", 3, 3, 1},
      {"busy, installed into", 3, true, Error(), "занята — в неё ставится новая версия, остатки не трогаю", 3, 3, 0},
      {"marking fails", 3, false, Error::New("нет доступа"), "Access denied.", 3, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    sys.dirs = {dir};
    sys.busy[dir] = c.failures;
    sys.left[dir] = {"a.dll"};
    sys.markErr = c.markErr;
    const unsigned restarts = RestartsPending();
    Error err = removeDir(dir, sys, {}, c.installedInto);
    EXPECT_EQ(err.Message(), c.want ? c.want : "");
    // A folder handed to the delayed delete waits for a restart; one whose
    // delete did not start is not gone either way, and says so itself.
    EXPECT_EQ(RestartsPending() - restarts, std::string(c.name) == "busy" ? 1u : 0u);
    EXPECT_EQ(sys.deletes.size(), c.deletes);
    EXPECT_EQ(sys.sleeps.size(), c.sleeps);
    EXPECT_EQ(sys.marked.size(), c.marked);
  }
  FakeSystem none;
  EXPECT_FALSE(removeDir(dir, none));
  EXPECT_TRUE(none.deletes.empty());
}

TEST(ProgramFiles, EachRootOnceInOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    Lines want;
  } cases[] = {
      {{{"ProgramFiles", R"(C:\Program Files)"}, {"ProgramFiles(x86)", R"(C:\Program Files (x86))"},
        {"ProgramW6432", R"(c:\PROGRAM FILES\)"}},
       {kPF + "Zabbix Agent", R"(C:\Program Files (x86)\Zabbix Agent)"}},
      {{{"ProgramW6432", R"(D:\Apps)"}, {"ProgramFiles", ""}}, {R"(D:\Apps\Zabbix Agent)"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    FakeSystem sys;
    sys.env = c.env;
    EXPECT_EQ(programFiles("Zabbix Agent", sys), c.want);
  }
  EXPECT_TRUE(contains({"A", R"(C:\Путь)"}, R"(c:\путь)"));
  EXPECT_FALSE(contains({R"(C:\Path)"}, R"(C:\Path\)"));
}

TEST(Zabbix, OwnCommandsFirstOnePerRoot) {
  FakeSystem sys;
  sys.env["ProgramW6432"] = R"(C:\PROGRAM FILES)";
  const target t = zabbix(sys);
  EXPECT_EQ(t.label, "Zabbix-агент");
  EXPECT_EQ(t.commands, (std::vector<Lines>{{kPF + R"(Zabbix Agent\zabbix_agentd.exe)", "--uninstall"},
                                            {R"(C:\Program Files (x86)\Zabbix Agent\zabbix_agentd.exe)", "--uninstall"}}));

  // The 64-bit agent's program exists and prints two lines; the 32-bit one is missing.
  sys.files = {kPF + R"(Zabbix Agent\zabbix_agentd.exe)"};
  sys.answers[kPF + R"(Zabbix Agent\zabbix_agentd.exe)"] = {"service [Zabbix Agent] uninstalled\nmore", Error()};
  sys.programs = {{.Key = "{Z}", .Name = "Zabbix Agent (64-bit)", .Cmd = "MsiExec.exe /I{Z}"}};
  sys.services["Zabbix Agent 2"] = {true, Error()};
  Lines lines;
  EXPECT_EQ(t.remove(sys, Collect(lines)), (Verdict{true, "снят"}));
  EXPECT_EQ(lines, (Lines{"Zabbix-агент: снимаю штатной командой", "Zabbix-агент: service [Zabbix Agent] uninstalled",
                          "Zabbix-агент: снимаю «Zabbix Agent (64-bit)»", "Zabbix-агент: снята служба Zabbix Agent 2"}));
  ASSERT_EQ(sys.runs.size(), 2u);
  EXPECT_EQ(sys.runs[0].limit, Duration(180s));
  EXPECT_EQ(sys.runs[1].program, "msiexec.exe");
}

TEST(Zabbix, OwnCommandFailureIsLoggedAndDoesNotCount) {
  FakeSystem sys;
  const std::string agentd = kPF + R"(Zabbix Agent\zabbix_agentd.exe)";
  sys.files = {agentd};
  sys.answers[agentd] = {"cannot open service", winapps::ExitStatus(1)};
  Lines lines;
  EXPECT_EQ(zabbix(sys).remove(sys, Collect(lines)), (Verdict{false, "не найден на машине"}));
  EXPECT_EQ(lines, (Lines{"Zabbix-агент: снимаю штатной командой",
                          "Zabbix-агент: штатная команда не сработала (exit status 1), пробую дальше"}));
}

TEST(Remove, OwnDirsAndRegistryKeys) {
  FakeSystem sys;
  sys.dirs = {R"(C:\Tools\Old)"};
  target t{.label = "X", .dirs = {R"(C:\Tools\Old)", R"(C:\Tools\Gone)"}, .regKeys = {R"(SOFTWARE\Old)"}};
  Lines lines;
  EXPECT_EQ(t.remove(sys, Collect(lines)), (Verdict{true, "снят"}));
  EXPECT_EQ(lines, Lines{R"(X: удалена папка C:\Tools\Old)"});
  EXPECT_EQ(sys.regKeys, Lines{R"(SOFTWARE\Old)"});  // its failure goes unremarked
}

}  // namespace
