// Velmo leaving a computer, end to end under Wine against velmo-sim: the
// real velmo-setup.exe enrols the PC, the real velmo-agent.exe takes it off
// again (on the engineer's word, or on the server's), and the wizard enrols
// the same PC once more afterwards.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "config/config.h"
#include "driver.h"
#include "foreign_standins.h"
#include "service/recovery.h"
#include "service/service.h"
#include "sim_control.h"
#include "wallpaper/wallpaper.h"
#include "win/error.h"
#include "win/files.h"
#include "win/handle.h"
#include "win/process.h"
#include "win/registry.h"
#include "win/wide.h"
#include "wizard_world.h"

using namespace velmo;
using namespace velmo::e2e;
using namespace velmo::testing;
using Json = nlohmann::json;
using Lines = std::vector<std::string>;

namespace {

constexpr wchar_t kEntryKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmo";
constexpr wchar_t kRunKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kSessionManager[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr wchar_t kServiceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\VelmoAgent";
constexpr char kRustDeskCode[] = "{7A41C2D0-3B5E-4F6A-8C17-2D9E0B4A6F11}";
// An enrolment downloads, replaces a service, deploys and uploads; the watch
// polls every 0.5 s for 30 s at most.
constexpr auto kRunWait = std::chrono::seconds(180);
constexpr wchar_t kShortWatch[] = L"500,30000";
// An uninstall stops a service (30 s at most) and may talk to the server.
constexpr auto kUninstallLimit = std::chrono::seconds(150);
// The heartbeat interval the agent is given in the retirement test, and how
// long an uninstall it starts may take on top of it.
constexpr int kHeartbeatMs = 2000;
constexpr auto kOrderedWait = std::chrono::seconds(90);
constexpr auto kPoll = std::chrono::milliseconds(250);

std::wstring AgentPath() { return AgentExe(); }
std::wstring SetupExe() { return BuildPath(L"app\\velmo-setup.exe"); }

bool Contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool Same(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// Every path PendingFileRenameOperations names, sources and targets, without
// the "\??\" prefix. Read raw: a delete's target is an empty string inside
// the list.
std::vector<std::wstring> PendingPaths() {
  std::vector<std::wstring> out;
  auto key = win::RegKey::Open(HKEY_LOCAL_MACHINE, kSessionManager, KEY_QUERY_VALUE, KEY_WOW64_64KEY);
  if (!key) return out;
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key->get(), L"PendingFileRenameOperations", nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
    return out;
  }
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key->get(), L"PendingFileRenameOperations", nullptr, &type,
                       reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS) {
    return out;
  }
  buf.resize(size / sizeof(wchar_t));
  size_t start = 0;
  while (start < buf.size()) {
    size_t end = buf.find(L'\0', start);
    if (end == std::wstring::npos) end = buf.size();
    std::wstring s = buf.substr(start, end - start);
    if (s.starts_with(L"\\??\\")) s = s.substr(4);
    if (!s.empty()) out.push_back(s);
    start = end + 1;
  }
  return out;
}

bool PendingNames(const std::wstring& path) {
  for (const std::wstring& p : PendingPaths()) {
    if (Same(p, path)) return true;
  }
  return false;
}

std::string RunValue(const wchar_t* name) {
  auto run = win::RegKey::Open(HKEY_LOCAL_MACHINE, kRunKey, KEY_QUERY_VALUE);
  return run ? run->ReadString(name).value_or("<none>") : "<none>";
}

std::string UserWallpaper() {
  auto desk = win::RegKey::Open(HKEY_CURRENT_USER, L"Control Panel\\Desktop", KEY_QUERY_VALUE);
  return desk ? desk->ReadString(L"Wallpaper").value_or("") : "";
}

bool KeyExists(const std::wstring& path) {
  return win::RegKey::Open(HKEY_LOCAL_MACHINE, path, KEY_QUERY_VALUE, KEY_WOW64_64KEY).ok();
}

win::Captured RunProgram(const std::wstring& exe, const std::wstring& args) {
  auto r = win::RunCaptured(exe, L"\"" + exe + L"\" " + args, kUninstallLimit);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  if (r.ok()) return *r;
  win::Captured failed;
  failed.exit_code = 0xFFFFFFFF;
  return failed;
}

// The newest uninstall log, by name (the name holds date and time).
std::string NewestUninstallLog() {
  const std::wstring dir = win::JoinPath(config::DataDir(), L"logs");
  std::wstring newest;
  WIN32_FIND_DATAW fd;
  win::FindHandle find(FindFirstFileW(win::JoinPath(dir, L"velmo-uninstall-*.log").c_str(), &fd));
  if (find) {
    do {
      if (newest.empty() || std::wstring(fd.cFileName) > newest) newest = fd.cFileName;
    } while (FindNextFileW(find.get(), &fd));
  }
  return newest.empty() ? "" : win::ReadFile(win::JoinPath(dir, newest)).value_or("");
}

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds bound) {
  for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(kPoll)) {
    if (pred()) return true;
  }
  return pred();
}

class Lifecycle : public WizardWorld {
 protected:
  void SetUp() override {
    WizardWorld::SetUp();
    Clean();
  }
  void TearDown() override {
    app_.reset();
    Clean();
    WizardWorld::TearDown();
  }

  // The machine as before any enrolment, the stand-in tools and the foreign
  // VNC server gone too.
  static void Clean() {
    ForgetEnrolment();
    (void)win::RegKey::DeleteTree(HKEY_LOCAL_MACHINE, kEntryKey, KEY_WOW64_64KEY);
    standin::DropService("RustDesk");
    (void)winapps::Run(standin::kSetupLimit, "msiexec.exe", {"/x", kRustDeskCode, "/qn", "/norestart"});
    standin::ClearMonitoringAndForeign();
    if (auto run = win::RegKey::Open(HKEY_LOCAL_MACHINE, kRunKey, KEY_SET_VALUE)) (void)run->DeleteValue(L"VelmoBGInfo");
    standin::DeleteFolder(win::Narrow(AgentDir()));
  }

  HWND Start() { return WizardWorld::Start({{L"VELMO_TEST_WATCH", kShortWatch}}); }
  void ToDevices() {
    Click(FindChild(w_, "Button", "Войти через Битрикс24"));
    ASSERT_TRUE(OnPage("Чей это компьютер?"));
    ActivateRow(VisibleChildren(w_, kListClass).at(0).hwnd, 0);
    ASSERT_TRUE(OnPage("Какая это машина?"));
  }
  bool Ends(const std::string& text) {
    return WaitFor([&] {
      HWND b = FindChild(w_, "Button", text);
      return b != nullptr && IsWindowEnabled(b);
    }, kRunWait);
  }
  std::string Pane() {
    auto edits = VisibleChildren(w_, "Edit");
    return edits.empty() ? "" : edits[0].text;
  }
  std::string State() {
    auto labels = VisibleChildren(w_, "Static");
    return labels.empty() ? "" : labels.back().text;
  }

  // A new card for this PC through the wizard, to "Готово"; its id.
  std::string EnrolNew(const std::string& number, bool keepForeignVNC = false) {
    Start();
    ToDevices();
    TypeText(VisibleChildren(w_, "Edit").at(0).hwnd, number);
    if (keepForeignVNC) Click(FindChild(w_, "Button", "Снять найденный VNC и поставить наш TightVNC"));
    Click(FindChild(w_, "Button", "Установить"));
    EXPECT_TRUE(Ends("Готово")) << State() << "\n" << Pane();
    app_.reset();
    return config::Load().value_or(config::Config{}).DeviceID;
  }
  // The same PC onto the card it had, through the wizard; the device page's
  // row for that card.
  std::string EnrolAgain(const std::string& id) {
    Start();
    ToDevices();
    HWND list = VisibleChildren(w_, kListClass).at(0).hwnd;
    const Lines rows = ListItems(list);
    EXPECT_EQ(rows.size(), 2u);
    SelectRow(list, 1);
    Click(FindChild(w_, "Button", "Установить"));
    EXPECT_TRUE(Ends("Готово")) << State() << "\n" << Pane();
    EXPECT_TRUE(Contains(Unstamped(Pane()), "машина была снята с обслуживания — карточка возвращена в «В работе»"))
        << Pane();
    app_.reset();
    EXPECT_EQ(config::Load().value_or(config::Config{}).DeviceID, id);
    return rows.size() > 1 ? rows[1] : "";
  }

  Json Card(const std::string& id) {
    const Json state = Control("GET", "/_sim/state");
    for (const Json& d : state["devices"]) {
      if (d.value("id", "") == id) return d;
    }
    return nullptr;
  }

  // What every uninstall leaves: no service, source, record, number file,
  // Run value, entry or agent file; what a restart still removes is an
  // aside file, never the agent's own path.
  void ExpectGone(const win::Captured& r) {
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 3010) << r.exit_code << "\n" << r.output;
    EXPECT_FALSE(service::Installed());
    EXPECT_FALSE(KeyExists(service::kEventLogKey));
    EXPECT_FALSE(KeyExists(config::kKeyPath));
    EXPECT_FALSE(win::FileExists(win::JoinPath(config::DataDir(), L"number.txt")));
    EXPECT_EQ(RunValue(L"VelmoNumber"), "<none>");
    EXPECT_FALSE(KeyExists(kEntryKey));
    EXPECT_FALSE(win::FileExists(AgentPath()));
    EXPECT_FALSE(PendingNames(AgentPath()));
    if (r.exit_code == 3010) {
      // The running agent's file, moved aside in its folder and named for
      // the restart.
      bool aside = false;
      for (const std::wstring& p : PendingPaths()) {
        aside |= p.starts_with(AgentDir() + L"\\velmo-agent-removed-") && win::FileExists(p);
      }
      EXPECT_TRUE(aside);
    } else {
      EXPECT_FALSE(win::FileExists(AgentDir()));
    }
    // The logs folder stays.
    EXPECT_NE(GetFileAttributesW(win::JoinPath(config::DataDir(), L"logs").c_str()), INVALID_FILE_ATTRIBUTES);
  }
};

TEST_F(Lifecycle, AnUninstallLeavesThePCAsItCameAndTheWizardEnrolsItAgain) {
  const std::string wallpaperBefore = UserWallpaper();
  const std::string id = EnrolNew("ПК-0901");
  ASSERT_FALSE(id.empty());
  const std::string token = config::Load().value_or(config::Config{}).Token;
  ASSERT_NE(UserWallpaper(), wallpaperBefore);  // stamped

  // Programs and Features.
  auto entry = win::RegKey::Open(HKEY_LOCAL_MACHINE, kEntryKey, KEY_QUERY_VALUE, KEY_WOW64_64KEY);
  ASSERT_TRUE(entry.ok());
  const std::string agent = win::Narrow(AgentPath());
  const std::map<std::wstring, std::string> texts = {
      {L"DisplayName", "Velmo Agent"},
      {L"DisplayVersion", VELMO_EXPECTED_VERSION},
      {L"Publisher", "Velmo"},
      {L"InstallLocation", win::Narrow(AgentDir())},
      {L"DisplayIcon", agent},
      {L"UninstallString", "\"" + agent + "\" uninstall"},
      {L"QuietUninstallString", "\"" + agent + "\" uninstall /quiet"},
  };
  for (const auto& [name, want] : texts) EXPECT_EQ(entry->ReadString(name).value_or("<none>"), want) << win::Narrow(name);
  const uint64_t bytes = win::ReadFile(AgentPath()).value_or("").size();
  EXPECT_EQ(entry->ReadDword(L"EstimatedSize").value_or(0), (bytes + 1023) / 1024);
  EXPECT_EQ(entry->ReadDword(L"NoModify").value_or(0), 1u);
  EXPECT_EQ(entry->ReadDword(L"NoRepair").value_or(0), 1u);
  entry = win::RegKey();

  // The engineer's uninstall, through the quiet command the entry names.
  Control("DELETE", "/_sim/requests");
  const win::Captured r = RunProgram(AgentPath(), L"uninstall /quiet");
  ExpectGone(r);
  EXPECT_EQ(UserWallpaper(), wallpaperBefore);
  EXPECT_NE(r.output.find(r.exit_code == 3010 ? "Velmo удалён; остальное уберёт перезагрузка" : "Velmo удалён"),
            std::string::npos)
      << r.output;
  // The server was told with the agent's token, and retired the card.
  const Json told = Logged("/api/v1/agent/uninstalled");
  ASSERT_EQ(told.size(), 1u) << told.dump();
  EXPECT_EQ(told[0].value("status", 0), 204);
  EXPECT_EQ(Json::parse(told[0].value("body", "{}")), Json({{"reason", "local"}}));
  EXPECT_EQ(told[0]["headers"].value("authorization", ""), "Bearer " + token);
  EXPECT_EQ(Card(id).value("status", ""), "retired");
  EXPECT_EQ(Card(id).value("uninstalled", ""), "local");
  // The log file tells the story, without the token.
  const std::string log = NewestUninstallLog();
  EXPECT_NE(log.find("сервер знает: карточка снята с обслуживания"), std::string::npos) << log;
  EXPECT_NE(log.find("служба VelmoAgent остановлена и удалена"), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(r.output.find(token), std::string::npos);

  // Once more, from the wizard's program: there is nothing left.
  const win::Captured again = RunProgram(SetupExe(), L"/uninstall /quiet");
  EXPECT_EQ(again.exit_code, 0u) << again.output;
  EXPECT_NE(again.output.find("Velmo на этом компьютере не найден"), std::string::npos) << again.output;

  // The wizard sees a new PC; the card is there, retired, and comes back.
  const std::string row = EnrolAgain(id);
  EXPECT_TRUE(row.ends_with("   · снят с обслуживания")) << row;
  EXPECT_TRUE(service::Installed());
  EXPECT_TRUE(win::FileExists(AgentPath()));
  // A delete waiting for the restart never takes the new agent.
  EXPECT_FALSE(PendingNames(AgentPath()));
  EXPECT_TRUE(KeyExists(kEntryKey));
}

TEST_F(Lifecycle, TheEngineerIsAskedFirstAndToldAtTheEnd) {
  // An enrolment record with a token the server knows, and nothing else.
  const Json session = Control("POST", "/_sim/session");
  api::Options opt;
  opt.transport = SimTransport();
  api::RegisterRequest req;
  req.ClientID = "c-gone";
  req.Kind = "pc";
  req.Hostname = "ASKED-PC";
  auto reg = api::Client(SimURL(), session.value("token", ""), opt).Register(req);
  ASSERT_TRUE(reg.ok()) << reg.error().Message();
  config::Config record;
  record.API = SimURL();
  record.Token = reg->AgentToken;
  record.DeviceID = reg->DeviceID;
  ASSERT_FALSE(record.Save());

  App::Options opts;
  opts.exe = SetupExe();
  opts.args = L"/uninstall";
  {
    SCOPED_TRACE("no");
    auto app = App::Launch(opts);
    ASSERT_TRUE(app.ok());
    HWND box = app->WaitMessageBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(WindowText(box), "Velmo");
    EXPECT_EQ(MessageBoxText(box), "Удалить Velmo с этого компьютера?");
    AnswerMessageBox(box, IDNO);
    DWORD code = 0;
    ASSERT_TRUE(app->WaitExit(kUiWait, &code));
    EXPECT_EQ(code, 1602u);
    EXPECT_TRUE(config::Load().ok());
  }
  {
    SCOPED_TRACE("without administrator rights, quietly");
    win::Handle token;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()));
    TOKEN_LINKED_TOKEN linked{};
    DWORD size = 0;
    if (GetTokenInformation(token.get(), TokenLinkedToken, &linked, sizeof linked, &size)) {
      win::Handle filtered(linked.LinkedToken);
      App::Options quiet = opts;
      quiet.args = L"/uninstall /quiet";
      quiet.token = filtered.get();
      auto app = App::Launch(quiet);
      ASSERT_TRUE(app.ok());
      DWORD code = 0;
      ASSERT_TRUE(app->WaitExit(kUiWait, &code));
      EXPECT_EQ(code, 1603u);
      EXPECT_TRUE(config::Load().ok());
    }
  }
  {
    SCOPED_TRACE("yes");
    auto app = App::Launch(opts);
    ASSERT_TRUE(app.ok());
    HWND box = app->WaitMessageBox();
    ASSERT_NE(box, nullptr);
    AnswerMessageBox(box, IDYES);
    // The outcome, in a box of its own once the question is gone.
    HWND done = nullptr;
    ASSERT_TRUE(WaitFor([&] {
      done = app->WaitMessageBox(std::chrono::milliseconds(0));
      return done != nullptr && done != box && IsWindow(done);
    }, std::chrono::milliseconds(kUninstallLimit)));
    EXPECT_EQ(MessageBoxText(done), "Velmo удалён с этого компьютера.");
    AnswerMessageBox(done, IDOK);
    DWORD code = 0;
    ASSERT_TRUE(app->WaitExit(kUiWait, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_FALSE(KeyExists(config::kKeyPath));
    EXPECT_EQ(Card(reg->DeviceID).value("status", ""), "retired");
  }
}

TEST_F(Lifecycle, AllRemovesTheDeployedToolsButNotTheForeignOneTheEngineerKept) {
  ASSERT_FALSE(standin::InstallForeignVNC());
  Control("POST", "/_sim/deploy",
          Json{{"rustdesk", true}, {"rustdesk_msi_url", "/files/rustdesk.msi"}, {"rustdesk_host", "rd.velmo.test"},
               {"rustdesk_key", "a2V5"}, {"rustdesk_password", "{random}"},
               {"vnc", true}, {"vnc_msi_url", "/files/tightvnc.msi"}, {"vnc_password", "{random8}"},
               {"bginfo", true}, {"bginfo_exe_url", "/files/bginfo/Bginfo64.exe"},
               {"bginfo_config_url", "/files/bginfo/velmo.bgi"}});
  const std::string id = EnrolNew("ПК-0902", /*keepForeignVNC=*/true);
  ASSERT_FALSE(id.empty());
  // The kept VNC server is not Velmo's; RustDesk and BGInfo are.
  EXPECT_EQ(config::LoadDeployed(), (Lines{"rustdesk", "bginfo"}));
  ASSERT_EQ(standin::ServiceState("RustDesk"), static_cast<DWORD>(SERVICE_RUNNING));
  const std::wstring bginfo = win::JoinPath(AgentDir(), L"Bginfo64.exe");
  ASSERT_TRUE(win::FileExists(bginfo));
  ASSERT_NE(RunValue(L"VelmoBGInfo"), "<none>");

  const win::Captured r = RunProgram(AgentPath(), L"uninstall /quiet /all");
  ExpectGone(r);
  EXPECT_EQ(standin::ServiceState("RustDesk"), 0u) << r.output;
  EXPECT_FALSE(standin::DirExists(standin::ProgramFiles("RustDesk"))) << r.output;
  EXPECT_EQ(RunValue(L"VelmoBGInfo"), "<none>");
  EXPECT_FALSE(win::FileExists(bginfo));
  EXPECT_NE(r.output.find("инструмент rustdesk: снят"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("инструмент bginfo: снят"), std::string::npos) << r.output;
  // The foreign VNC server the engineer kept is untouched.
  EXPECT_EQ(standin::ServiceState("uvnc_service"), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_TRUE(standin::DirExists(standin::ProgramFiles("UltraVNC")));
  EXPECT_TRUE(KeyExists(std::wstring(standin::kUninstallKey) + L"VelmoStandIn-UltraVNC"));
}

TEST_F(Lifecycle, OnlyANamedRetirementRemovesTheAgentWithinOneHeartbeat) {
  const std::string id = EnrolNew("ПК-0903");
  ASSERT_FALSE(id.empty());
  // The service, started again, sends a heartbeat every two seconds.
  {
    auto svc = win::RegKey::Create(HKEY_LOCAL_MACHINE, std::wstring(kServiceKey) + L"\\Parameters", KEY_SET_VALUE,
                                   KEY_WOW64_64KEY);
    ASSERT_TRUE(svc.ok());
    ASSERT_FALSE(svc->WriteDword(L"TestHeartbeatMs", kHeartbeatMs));
  }
  ASSERT_FALSE(service::Stop());
  {
    win::ServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    win::ServiceHandle svc(OpenServiceW(scm.get(), L"VelmoAgent", SERVICE_START));
    ASSERT_TRUE(StartServiceW(svc.get(), 0, nullptr)) << win::LastError().Message();
  }
  const auto beats = [] { return Logged("/api/v1/agent/heartbeat").size(); };
  Control("DELETE", "/_sim/requests");
  ASSERT_TRUE(Eventually([&] { return beats() >= 2; }, std::chrono::seconds(30))) << "the hook did not reach the service";

  // A bare 410: logged and tried again at the next interval, nothing removed.
  Control("POST", "/_sim/devices/" + id + "/retire", Json{{"message", "снят без указаний"}});
  Control("DELETE", "/_sim/requests");
  ASSERT_TRUE(Eventually(
      [&] {
        const Json log = Logged("/api/v1/agent/heartbeat");
        return log.size() >= 2 && log[1].value("status", 0) == 410;
      },
      std::chrono::seconds(30)));
  EXPECT_TRUE(service::Installed());
  EXPECT_TRUE(config::Load().ok());
  EXPECT_TRUE(win::FileExists(AgentPath()));
  EXPECT_TRUE(KeyExists(kEntryKey));

  // Named: the next heartbeat takes the agent off, without telling the
  // server again.
  Control("POST", "/_sim/devices/" + id + "/retire", Json{{"uninstall", "agent"}, {"message", "компьютер продан"}});
  Control("DELETE", "/_sim/requests");
  ASSERT_TRUE(Eventually([] { return !service::Installed() && !KeyExists(kEntryKey); }, kOrderedWait));
  // One heartbeat heard the order, and the agent ended with it.
  const Json heard = Logged("/api/v1/agent/heartbeat");
  ASSERT_EQ(heard.size(), 1u) << heard.dump();
  EXPECT_EQ(heard[0].value("status", 0), 410);
  win::Captured asIfDone;
  asIfDone.exit_code = 3010;  // the copy that ran it is scheduled for the restart
  ExpectGone(asIfDone);
  EXPECT_TRUE(Logged("/api/v1/agent/uninstalled").empty());
  const std::string log = NewestUninstallLog();
  EXPECT_NE(log.find("удалить агента велел сервер — сообщать ему не нужно"), std::string::npos) << log;

  // The wizard enrols the same PC again.
  EnrolAgain(id);
  EXPECT_TRUE(service::Installed());
  EXPECT_FALSE(PendingNames(AgentPath()));
}

}  // namespace
