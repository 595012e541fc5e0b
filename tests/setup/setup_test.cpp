// The install sequence's order, lines and errors, on a machine of fakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/format.h"
#include "setup/setup.h"

using namespace velmo;
using namespace velmo::setup;
using Lines = std::vector<std::string>;

namespace {

// kAgent is what FakeMachine::AgentPath returns. kPending is that path plus ".new", as pendingPath
// gives it, and is the file Install checks and then moves over kAgent.
constexpr char kAgent[] = "C:\\Program Files\\Velmo\\velmo-agent.exe";
constexpr char kPending[] = "C:\\Program Files\\Velmo\\velmo-agent.exe.new";

// Records every step as one line and fails the steps it is told to.
class FakeMachine final : public Machine {
 public:
  // Every recorded step, in order, one string each. Tests compare the whole list, its tail, or
  // single positions.
  Lines calls;
  // What Installed reports. True means an old service exists, so Install must Stop it and, on a
  // later failure, Start it again.
  bool installed = false;
  // A field left unset stands for success; a test sets one with Error::New to fail that step.
  Error stopErr, startErr, downloadErr, checkErr, replaceErr, restoreErr, saveErr, deployErr, autorunErr, applyErr,
      entryErr, deployedErr;
  // Whether smartmontools were already on the machine before the deployment. When true, they must
  // stay out of the saved list of Velmo's tools.
  bool smartmontools = false;
  // Tools recorded by an earlier enrolment; Install adds them after the tools this run deployed.
  Lines deployedBefore;
  // The first address becomes the VNC host when the deployment report names none.
  std::vector<std::string> addresses = {"192.168.1.20", "10.0.0.5"};
  api::DeployedRequest report;
  // True means the upload changed something, false means nothing changed, and an Error means the
  // upload failed, which only warns.
  Result<bool> inventoryAnswer = true;
  config::Config saved;
  // Keeps the token Inventory received, so a test can check that Params::Token is passed on.
  std::string inventoryToken;

  std::string AgentPath() override { return kAgent; }
  // Installed is recorded so tests can see when the old service is asked about: only after the
  // download and check.
  bool Installed() override {
    calls.push_back("Installed");
    return installed;
  }
  Error Stop() override { return step("Stop", stopErr); }
  Error Start() override { return step("Start", startErr); }
  Error Download(const std::string& url, const std::string& target) override {
    return step("Download " + url + " -> " + target, downloadErr);
  }
  // Logs only on success, so the check line precedes any line about the service and a refused
  // agent logs nothing here.
  Error CheckAgent(const std::string& file, const LogFunc& log) override {
    if (!checkErr) log("агент проверен");
    return step("CheckAgent " + file, checkErr);
  }
  Error Replace(const std::string& pending, const std::string& path) override {
    return step("Replace " + pending + " -> " + path, replaceErr);
  }
  Error Restore(const std::string& path) override { return step("Restore " + path, restoreErr); }
  void DropBackup(const std::string& path) override { calls.push_back("DropBackup " + path); }
  void RemoveFile(const std::string& path) override { calls.push_back("Remove " + path); }
  // The record is kept even when saveErr fails the step, so tests can read what Install tried to
  // save.
  Error Save(const config::Config& record) override {
    saved = record;
    return step("Save", saveErr);
  }
  Error Deploy(const std::string& path) override { return step("Deploy " + path, deployErr); }
  Error RegisterEntry(const std::string& path) override { return step("RegisterEntry " + path, entryErr); }
  bool SmartmontoolsPresent() override {
    calls.push_back("SmartmontoolsPresent");
    return smartmontools;
  }
  // Not recorded as a call, so it never appears in the expected call sequences.
  Lines Deployed() override { return deployedBefore; }
  // Each tool is prefixed with a space, so an empty list records just "SaveDeployed", as in the
  // first install test.
  Error SaveDeployed(const Lines& tools) override {
    std::string joined;
    for (const auto& t : tools) joined += " " + t;
    return step("SaveDeployed" + joined, deployedErr);
  }
  Error Autorun(const std::string& path) override { return step("Autorun " + path, autorunErr); }
  Error Apply(const std::string& number) override { return step("Apply " + number, applyErr); }
  // Records the base URL and the ReplaceVNC decision, logs one line through the given LogFunc, and
  // returns the preset report. The plan and the stop callback are ignored.
  api::DeployedRequest Run(const deploy::Decision& d, const std::string& base, const LogFunc& log,
                           const plan::Deploy&, const std::function<bool()>&) override {
    calls.push_back(Format("Run %s vnc-replace=%v", base, d.ReplaceVNC));
    log("VNC: готов, порт %d", 5900);
    return report;
  }
  std::vector<std::string> Addresses() override {
    calls.push_back("Addresses");
    return addresses;
  }
  nlohmann::json Collect() override {
    calls.push_back("Collect");
    return {{"hostname", "pc-7"}};
  }
  Result<bool> Inventory(const std::string& api, const std::string& token, const nlohmann::json& data) override {
    calls.push_back("Inventory " + api + " " + data.dump());
    inventoryToken = token;
    return inventoryAnswer;
  }

 private:
  // The call is recorded before the error is returned, so a failing step still shows up in calls
  // and the undo steps follow it.
  Error step(const std::string& what, const Error& err) {
    calls.push_back(what);
    return err;
  }
};

// Collects what Params::OnDeployed received and how often; calls stays 0 when the callback is
// never made.
struct Deployed {
  int calls = 0;
  std::string rustDeskID, vncHost;
  Lines failed, log;
};

// Builds params whose plan has only VNC, with ReplaceVNC and Wallpaper set. A null argument leaves
// OnDeployed unset, exercising an install without the callback.
Params Sample(Deployed* deployed) {
  Params p;
  p.API = "https://velmo.test";
  p.Token = "agent-secret";
  p.DeviceID = "dev-7";
  p.Number = "1042";
  p.ClientID = "crm/205";
  p.ClientTitle = "ООО «Ромашка»";
  p.Wallpaper = true;
  p.Plan.VNC = true;
  p.Decision.ReplaceVNC = true;
  if (deployed) {
    // The lambda copies the pointer, so the Deployed object must outlive the Install call.
    p.OnDeployed = [deployed](const std::string& rd, const std::string& vnc, const Lines& failed, const Lines& log) {
      ++deployed->calls;
      deployed->rustDeskID = rd;
      deployed->vncHost = vnc;
      deployed->failed = failed;
      deployed->log = log;
    };
  }
  return p;
}

// Formats each log call into one line appended to lines, which is captured by reference and must
// outlive the returned LogFunc.
LogFunc Collecting(Lines& lines) {
  return LogFunc([&lines](std::string_view f, std::span<const FmtArg> a) { lines.push_back(FormatArgs(f, a)); });
}

// On a machine without the service, Installed answers false, so there is no Stop. The backup is
// dropped only after Deploy has started the new service, and the desktop, deployment, tool list
// and inventory follow.
TEST(Install, EveryStepInOrderOnAMachineWithoutTheService) {
  FakeMachine m;
  m.report.RustDeskID = "";
  m.report.Failed = {"vnc"};
  m.report.Log = {"VNC: НЕ ВСТАЛ — нет пакета"};
  Deployed deployed;
  Lines log;
  ASSERT_FALSE(Install(m, Collecting(log), Sample(&deployed)));

  EXPECT_EQ(m.calls, (Lines{
      "Download https://velmo.test/dist/velmo-agent.exe -> C:\\Program Files\\Velmo\\velmo-agent.exe",
      std::string("CheckAgent ") + kPending,
      "Installed",
      std::string("Replace ") + kPending + " -> " + kAgent,
      "Save",
      std::string("Deploy ") + kAgent,
      std::string("DropBackup ") + kAgent,
      std::string("RegisterEntry ") + kAgent,
      std::string("Autorun ") + kAgent,
      "Apply 1042",
      "Run https://velmo.test vnc-replace=true",
      "SaveDeployed",  // the one planned tool failed: nothing is Velmo's
      "Addresses",
      "Collect",
      "Inventory https://velmo.test {\"hostname\":\"pc-7\"}",
  }));
  // One line per step. The check line comes from CheckAgent and the VNC line from Run, so the
  // machine's own logging reaches the same sink in order.
  EXPECT_EQ(log, (Lines{
      "качаю агента с https://velmo.test",
      "агент проверен",
      std::string("файл на месте: ") + kAgent,
      "токен записан в реестр, доступ только у SYSTEM и администраторов",
      "служба Velmo Agent установлена и запущена",
      "Velmo Agent записан в «Программы и компоненты»",
      "номер 1042 выведен на рабочий стол",
      "VNC: готов, порт 5900",
      "собираю инвентарь",
      "инвентарь отправлен, карточка в Битрикс24 заполняется",
  }));
  // The record carries the answer's values and always the intervals 1 and 6.
  EXPECT_EQ(m.saved.API, "https://velmo.test");
  EXPECT_EQ(m.saved.Token, "agent-secret");
  EXPECT_EQ(m.saved.DeviceID, "dev-7");
  EXPECT_EQ(m.saved.Number, "1042");
  EXPECT_EQ(m.saved.ClientID, "crm/205");  // whose computer this is, for a later unattended run
  EXPECT_EQ(m.saved.ClientTitle, "ООО «Ромашка»");
  EXPECT_EQ(m.saved.HBHours, 1u);
  EXPECT_EQ(m.saved.InvHours, 6u);
  EXPECT_EQ(m.inventoryToken, "agent-secret");
  // The report as the deployment made it, the VNC host from the first address.
  EXPECT_EQ(deployed.calls, 1);
  // The report's VNCHost is empty, so the host comes from addresses[0].
  EXPECT_EQ(deployed.vncHost, "192.168.1.20");
  EXPECT_EQ(deployed.failed, (Lines{"vnc"}));
  EXPECT_EQ(deployed.log, (Lines{"VNC: НЕ ВСТАЛ — нет пакета"}));
  // The token is saved and sent with the inventory, yet no log line may contain it.
  for (const auto& line : log) EXPECT_EQ(line.find("agent-secret"), std::string::npos) << line;
}

// With an old service, Stop comes only after the download, the check and the Installed query, so a
// bad download never stops the running agent.
TEST(Install, AnInstalledServiceIsStoppedOnlyOnceTheNewAgentIsDownAndChecked) {
  FakeMachine m;
  m.installed = true;
  Lines log;
  ASSERT_FALSE(Install(m, Collecting(log), Sample(nullptr)));
  // This guards the indexing of calls[0] through calls[4] below.
  ASSERT_GE(m.calls.size(), 5u);
  EXPECT_TRUE(m.calls[0].starts_with("Download ")) << m.calls[0];
  EXPECT_TRUE(m.calls[1].starts_with("CheckAgent ")) << m.calls[1];
  EXPECT_EQ(m.calls[2], "Installed");
  EXPECT_EQ(m.calls[3], "Stop");
  EXPECT_TRUE(m.calls[4].starts_with("Replace ")) << m.calls[4];
  EXPECT_EQ(log.at(0), "качаю агента с https://velmo.test");
  EXPECT_EQ(log.at(1), "агент проверен");
  EXPECT_EQ(log.at(2), "останавливаю прежнюю службу");
}

// Each case fails one step on a machine without the service. The error message gets the step's
// prefix, except the check, whose message passes unchanged. tail is the expected end of calls,
// from the failing step to the last undo.
TEST(Install, AFailedStepOfTheAgentAbortsWithItsPrefix) {
  struct Case {
    const char* name;
    void (*fail)(FakeMachine&);
    std::string want;
    Lines tail;  // the calls from the failed step on
  } cases[] = {
      {"download", [](FakeMachine& m) { m.downloadErr = Error::New("сервер ответил 404 Not Found"); },
       "скачать агента: сервер ответил 404 Not Found",
       {"Download https://velmo.test/dist/velmo-agent.exe -> C:\\Program Files\\Velmo\\velmo-agent.exe"}},
      // A refused agent goes again; the old service is not even asked about.
      {"check", [](FakeMachine& m) {
         // installed is set so that the zero counts of Installed and Stop below prove the refused
         // agent ends the sequence before the service is asked about.
         m.installed = true;
         m.checkErr = Error::New("Установка прервана: агент не прошёл проверку подписи (нет подписи)");
       },
       "Установка прервана: агент не прошёл проверку подписи (нет подписи)",
       {std::string("CheckAgent ") + kPending, std::string("Remove ") + kPending}},
      // A replacement that fails leaves the old file where it was: only the new one goes.
      {"replace", [](FakeMachine& m) { m.replaceErr = Error::New("занят"); },
       "заменить агента: занят",
       {std::string("Replace ") + kPending + " -> " + kAgent, std::string("Remove ") + kPending}},
      {"record", [](FakeMachine& m) { m.saveErr = Error::New("реестр: отказано"); },
       "записать настройки: реестр: отказано", {"Save", std::string("Restore ") + kAgent}},
      {"service", [](FakeMachine& m) { m.deployErr = Error::New("не запустилась: отказано в доступе (5)"); },
       "служба: не запустилась: отказано в доступе (5)",
       {std::string("Deploy ") + kAgent, std::string("Restore ") + kAgent}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    // Each case mutates its own fresh machine, so failures do not carry into the next case.
    c.fail(m);
    Lines log;
    Error err = Install(m, Collecting(log), Sample(nullptr));
    EXPECT_EQ(err.Message(), c.want);
    ASSERT_GE(m.calls.size(), c.tail.size());
    // Compares the last tail.size() calls. For "record", the last two must be Save and then
    // Restore of kAgent.
    EXPECT_EQ(Lines(m.calls.end() - static_cast<long>(c.tail.size()), m.calls.end()), c.tail);
    // Without an old service there is nothing to start again.
    for (const auto& call : m.calls) EXPECT_NE(call, "Start");
    // Only the check case has installed set. A zero count of Installed shows that its error
    // returns before the service query.
    if (std::string(c.name) == "check") {
      EXPECT_EQ(std::count(m.calls.begin(), m.calls.end(), "Stop"), 0);
      EXPECT_EQ(std::count(m.calls.begin(), m.calls.end(), "Installed"), 0);
    }
  }
}

// With an old service, every failure after Stop ends with an undo and then Start, plus a log line
// saying the old agent runs again. Before Replace succeeds, the undo is removing the pending file;
// after it, the undo is restoring the agent.
TEST(Install, AFailureAfterTheStopStartsTheOldServiceAgain) {
  // Until the old file has stepped aside only the downloaded one goes;
  // after that the old one comes back.
  const std::string removed = std::string("Remove ") + kPending, restored = std::string("Restore ") + kAgent;
  struct Case {
    const char* name;
    void (*fail)(FakeMachine&);
    std::string want;
    std::string undo;
  } cases[] = {
      {"stop", [](FakeMachine& m) { m.stopErr = Error::New("не остановилась"); },
       "остановить службу: не остановилась", removed},
      {"replace", [](FakeMachine& m) { m.replaceErr = Error::New("занят"); }, "заменить агента: занят", removed},
      {"record", [](FakeMachine& m) { m.saveErr = Error::New("реестр: отказано"); },
       "записать настройки: реестр: отказано", restored},
      {"service", [](FakeMachine& m) { m.deployErr = Error::New("не запустилась: ошибка 1053"); },
       "служба: не запустилась: ошибка 1053", restored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    m.installed = true;
    c.fail(m);
    Lines log;
    Error err = Install(m, Collecting(log), Sample(nullptr));
    EXPECT_EQ(err.Message(), c.want);
    ASSERT_GE(m.calls.size(), 2u);
    // The undo must be the next-to-last call and Start the very last.
    EXPECT_EQ(m.calls[m.calls.size() - 2], c.undo);
    EXPECT_EQ(m.calls.back(), "Start");
    EXPECT_EQ(log.back(), "прежняя служба запущена снова — на машине работает прежний агент");
  }
  // A download that fails stops nothing, so nothing is started either.
  FakeMachine m;
  m.installed = true;
  m.downloadErr = Error::New("сервер ответил 404 Not Found");
  Lines log;
  ASSERT_TRUE(Install(m, Collecting(log), Sample(nullptr)));
  EXPECT_EQ(m.calls, Lines{"Download https://velmo.test/dist/velmo-agent.exe -> C:\\Program Files\\Velmo\\velmo-agent.exe"});
  // The old service that will not start again is named, and the error stays the step's.
  FakeMachine refused;
  refused.installed = true;
  refused.saveErr = Error::New("реестр: отказано");
  refused.startErr = Error::New("отказано в доступе (5)");
  refused.restoreErr = Error::New("файл занят");
  Lines lines;
  EXPECT_EQ(Install(refused, Collecting(lines), Sample(nullptr)).Message(), "записать настройки: реестр: отказано");
  EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
            (Lines{"ВНИМАНИЕ: прежний файл агента не вернулся на место: файл занят",
                   "ВНИМАНИЕ: прежняя служба не запустилась снова: отказано в доступе (5)"}));
}

TEST(Install, AFailedInventoryUploadIsAWarningAndTheInstallStands) {
  FakeMachine m;
  m.inventoryAnswer = Error::New("не удалось после 3 попыток: 503");
  Lines log;
  // The upload error is turned into a warning line, and Install itself returns no error.
  EXPECT_FALSE(Install(m, Collecting(log), Sample(nullptr)));
  EXPECT_EQ(log.back(), "ВНИМАНИЕ: инвентарь не отправлен (не удалось после 3 попыток: 503) — агент отправит его сам");
}

// Stopping is asked at each boundary. With askedAt n, the n-th query is the first to answer true,
// so each case stops at a different boundary with a different list of undone parts.
TEST(Install, AStopRequestEndsAtTheNextBoundaryAndSaysWhatIsLeft) {
  const std::string all = "агент, номер на обоях, программы из плана, инвентарь";
  struct Case {
    const char* name;
    int askedAt;  // the Stopping call that first answers true
    std::string lastCall;
    std::string left;
  } cases[] = {
      {"before anything", 1, "", all},
      {"after the download: only the new file goes", 2, std::string("Remove ") + kPending, all},
      {"after the agent", 3, std::string("RegisterEntry ") + kAgent, "номер на обоях, программы из плана, инвентарь"},
      {"before the tools", 4, "Apply 1042", "программы из плана, инвентарь"},
      {"before the inventory", 5, "Addresses", "инвентарь"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    m.installed = true;
    Params p = Sample(nullptr);
    int asked = 0;
    // asked counts every query, and once it reaches askedAt the answer stays true.
    p.Stopping = [&asked, &c] { return ++asked >= c.askedAt; };
    Lines log;
    Error err = Install(m, Collecting(log), p);
    // The error must be of type Stopped, and its message must list the parts not done.
    ASSERT_TRUE(err.Is<Stopped>());
    EXPECT_EQ(err.Message(), "остановлено инженером, не сделано: " + c.left);
    EXPECT_EQ(m.calls.empty() ? "" : m.calls.back(), c.lastCall);
    EXPECT_EQ(log.back(), "установка остановлена по просьбе инженера; не сделано: " + c.left);
    // The old service is never left stopped: a stop is always followed by the new service's start.
    const bool stopped = std::find(m.calls.begin(), m.calls.end(), "Stop") != m.calls.end();
    const bool deployed = std::find(m.calls.begin(), m.calls.end(), std::string("Deploy ") + kAgent) != m.calls.end();
    EXPECT_EQ(stopped, deployed);
  }
}

// With wallpaper and no BGInfo, Autorun then Apply. With BGInfo planned, there are no calls and
// one line saying BGInfo will show the number. A failed Autorun skips Apply, and every failure
// only warns.
TEST(Install, TheDesktopStep) {
  struct Case {
    const char* name;
    bool wallpaper, bginfo, autorunFails, applyFails;
    Lines calls;  // the desktop calls only
    Lines lines;  // the desktop lines only
  } cases[] = {
      {"wallpaper without BGInfo", true, false, false, false,
       {std::string("Autorun ") + kAgent, "Apply 1042"}, {"номер 1042 выведен на рабочий стол"}},
      {"wallpaper with BGInfo", true, true, false, false,
       {}, {"номер на рабочий стол выведет BGInfo — своя надпись не нужна"}},
      {"BGInfo without wallpaper", false, true, false, false,
       {}, {"номер на рабочий стол выведет BGInfo — своя надпись не нужна"}},
      {"neither", false, false, false, false, {}, {}},
      {"autorun fails: no stamp", true, false, true, false,
       {std::string("Autorun ") + kAgent},
       {"ВНИМАНИЕ: автозапуск надписи на обоях не прописался: доступ запрещён"}},
      {"stamping fails", true, false, false, true,
       {std::string("Autorun ") + kAgent, "Apply 1042"},
       {"ВНИМАНИЕ: номер на обои не нанёсся: доступ запрещён"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    if (c.autorunFails) m.autorunErr = Error::New("доступ запрещён");
    if (c.applyFails) m.applyErr = Error::New("доступ запрещён");
    Params p = Sample(nullptr);
    // Clearing the plan drops VNC, so Run logs nothing unless the loop below stops at a "VNC"
    // line.
    p.Plan = plan::Deploy{};
    p.Plan.BGInfo = c.bginfo;
    p.Wallpaper = c.wallpaper;
    Lines log;
    ASSERT_FALSE(Install(m, Collecting(log), p));  // no outcome of this step stops the sequence
    Lines calls, lines;
    for (const auto& call : m.calls) {
      if (call.starts_with("Autorun") || call.starts_with("Apply")) calls.push_back(call);
    }
    // Between the Programs and Features line and the deployment or inventory lines.
    for (size_t i = 6; i < log.size() && !log[i].starts_with("собираю") && !log[i].starts_with("VNC"); ++i) {
      lines.push_back(log[i]);
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(lines, c.lines);
  }
}

// Setting ZabbixClassic alone plans no tool, so Run is never called and OnDeployed is never made.
TEST(Install, TheDeploymentOnlyWhenThePlanAsksAndTheVncHost) {
  {
    // Nothing planned: no deployment, no report, no deployment lines.
    FakeMachine m;
    Deployed deployed;
    Params p = Sample(&deployed);
    p.Plan = plan::Deploy{};
    p.Plan.ZabbixClassic = true;  // says how, not what
    Lines log;
    ASSERT_FALSE(Install(m, Collecting(log), p));
    EXPECT_EQ(deployed.calls, 0);
    for (const auto& call : m.calls) EXPECT_FALSE(call.starts_with("Run")) << call;
  }
  struct Case {
    const char* name;
    bool vnc;
    std::string fromRun;
    std::vector<std::string> addresses;
    std::string want;
  } cases[] = {
      {"VNC, no usable address", true, "", {}, ""},
      {"VNC, the deployment named a host", true, "10.9.9.9", {"192.168.1.20"}, "10.9.9.9"},
      {"no VNC: no host", false, "", {"192.168.1.20"}, ""},
  };
  // A VNCHost set by the deployment wins; otherwise the first address is used, or empty with no
  // addresses. Without VNC in the plan the host stays empty even with addresses.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    m.addresses = c.addresses;
    m.report.VNCHost = c.fromRun;
    // The RustDesk ID passes from the report to OnDeployed in every case.
    m.report.RustDeskID = "123456789";
    Deployed deployed;
    Params p = Sample(&deployed);
    p.Plan = plan::Deploy{};
    p.Plan.VNC = c.vnc;
    p.Plan.RustDesk = true;
    Lines log;
    ASSERT_FALSE(Install(m, Collecting(log), p));
    EXPECT_EQ(deployed.calls, 1);
    EXPECT_EQ(deployed.vncHost, c.want);
    EXPECT_EQ(deployed.rustDeskID, "123456789");
  }
  // Without a callback the deployment still runs.
  FakeMachine m;
  Lines log;
  ASSERT_FALSE(Install(m, Collecting(log), Sample(nullptr)));
}

// A failing entry or tool list only warns, and the sequence still ends with the inventory upload.
TEST(Install, TheEntryAndTheListOfDeployedToolsNeverStopTheSequence) {
  {
    FakeMachine m;
    m.entryErr = Error::New("доступ запрещён");
    m.deployedErr = Error::New("реестр: нет ключа");
    Lines log;
    ASSERT_FALSE(Install(m, Collecting(log), Sample(nullptr)));
    // The entry warning takes index 5, the place the successful entry line would hold.
    EXPECT_EQ(log.at(5), "ВНИМАНИЕ: запись в «Программы и компоненты» не прописалась: доступ запрещён");
    EXPECT_NE(std::find(log.begin(), log.end(), "ВНИМАНИЕ: список поставленных инструментов не записался: реестр: нет ключа"),
              log.end());
    EXPECT_EQ(m.calls.back(), "Inventory https://velmo.test {\"hostname\":\"pc-7\"}");
  }
  // The saved list holds the planned tools that succeeded, in the order rustdesk, vnc,
  // smartmontools, followed by the earlier enrolment's tools. Failed tools, NotRun tools and
  // smartmontools that were there before stay out. For example, with vnc failed and zabbix from
  // before, the list is "rustdesk zabbix".
  struct Case {
    const char* name;
    bool planSmart, smartBefore;
    Lines before, failed;
    std::string saved;
    Lines notRun = {};
  } cases[] = {
      {"what succeeded, joined to an earlier enrolment's", false, false, {"zabbix"}, {"vnc"},
       "SaveDeployed rustdesk zabbix"},
      {"smartmontools installed by Velmo", true, false, {}, {}, "SaveDeployed rustdesk vnc smartmontools"},
      {"smartmontools that were there stay out", true, true, {}, {}, "SaveDeployed rustdesk vnc"},
      {"tools a stop left out are not Velmo's", false, false, {}, {}, "SaveDeployed rustdesk", {"vnc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    m.deployedBefore = c.before;
    m.report.Failed = c.failed;
    m.report.NotRun = c.notRun;
    m.smartmontools = c.smartBefore;
    Params p = Sample(nullptr);
    p.Plan.RustDesk = true;
    p.Plan.Smartmontools = c.planSmart;
    Lines log;
    ASSERT_FALSE(Install(m, Collecting(log), p));
    // The SmartmontoolsPresent query must come right before Run exactly when smartmontools are
    // planned, and SaveDeployed must come right after Run.
    const auto run = std::find_if(m.calls.begin(), m.calls.end(), [](const std::string& x) { return x.starts_with("Run "); });
    ASSERT_NE(run, m.calls.end());
    // Asked before the deployment, and only when smartmontools are planned.
    EXPECT_EQ(run != m.calls.begin() && *(run - 1) == "SmartmontoolsPresent", p.Plan.Smartmontools);
    EXPECT_EQ(*(run + 1), c.saved);
  }
}

// A false answer from Inventory means the upload was accepted with nothing changed.
TEST(Install, AnUnchangedInventorySaysSo) {
  FakeMachine m;
  m.inventoryAnswer = false;
  Lines log;
  ASSERT_FALSE(Install(m, Collecting(log), Sample(nullptr)));
  EXPECT_EQ(log.back(), "инвентарь отправлен, изменений не было");
}

// agentURL appends "/dist/velmo-agent.exe" to the API base, pendingPath and backupPath add ".new"
// and ".old", and primaryAddress takes the first address or is empty for none.
TEST(Install, Addresses) {
  EXPECT_EQ(agentURL("https://velmo.test"), "https://velmo.test/dist/velmo-agent.exe");
  EXPECT_EQ(pendingPath(kAgent), std::string(kAgent) + ".new");
  EXPECT_EQ(backupPath(kAgent), std::string(kAgent) + ".old");
  EXPECT_EQ(primaryAddress({}), "");
  EXPECT_EQ(primaryAddress({"10.0.0.1", "10.0.0.2"}), "10.0.0.1");
}

}  // namespace
