// The enrolment end to end: the real velmo-setup.exe against velmo-sim
// (started by run-with-sim.sh with enrol.json), driven from outside. A new
// computer goes to "Готово" with the real agent as a running service; the
// host-name questions, refused registrations and failed downloads end where
// they must; the correction page follows the server's number.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser_fixture.h"
#include "codesign_trust.h"
#include "config/config.h"
#include "driver.h"
#include "fault_matrix.h"
#include "wizard_world.h"
#include "foreign_standins.h"
#include "service/service.h"
#include "sim_control.h"
#include "trust/authenticode.h"
#include "wallpaper/wallpaper.h"
#include "win/error.h"
#include "win/files.h"
#include "win/registry.h"
#include "win/wide.h"
#include "winapps/system.h"

using namespace velmo;
using namespace velmo::e2e;
using namespace velmo::testing;
using Json = nlohmann::json;
using Lines = std::vector<std::string>;

namespace {

constexpr char kRegisterPath[] = "/api/v1/setup/register";
constexpr char kAgentURLPath[] = "/dist/velmo-agent.exe";
constexpr char kOldAgent[] = "the agent that was installed before";
// Sign-in polls every 2 s; an install downloads, replaces a service and
// uploads the inventory; the watch here polls every 0.5 s for 30 s at most.
constexpr auto kServerWait = std::chrono::seconds(40);
constexpr auto kRunWait = std::chrono::seconds(120);
constexpr wchar_t kShortWatch[] = L"500,30000";

std::string AgentPath() { return win::Narrow(AgentExe()); }

// True when `want` appears in `lines` in this order (other lines between).
::testing::AssertionResult InOrder(const Lines& lines, const Lines& want) {
  size_t at = 0;
  for (const auto& w : want) {
    while (at < lines.size() && lines[at] != w) ++at;
    if (at == lines.size()) {
      std::string all;
      for (const auto& l : lines) all += "\n  " + l;
      return ::testing::AssertionFailure() << "missing or out of order: " << w << "\nlog:" << all;
    }
    ++at;
  }
  return ::testing::AssertionSuccess();
}

void Canned(Json rule) { Control("POST", "/_sim/canned", rule); }

// The current user's wallpaper setting.
std::wstring Wallpaper() {
  wchar_t buf[MAX_PATH] = {};
  SystemParametersInfoW(SPI_GETDESKWALLPAPER, MAX_PATH, buf, 0);
  return buf;
}

// The newest install log the wizard left, read back.
std::string LastLog() {
  const std::wstring dir = win::JoinPath(config::DataDir(), L"logs");
  WIN32_FIND_DATAW fd;
  win::FindHandle find(FindFirstFileW(win::JoinPath(dir, L"velmo-setup-*.log").c_str(), &fd));
  std::wstring newest;
  if (find) {
    do {
      if (newest.empty() || std::wstring(fd.cFileName) > newest) newest = fd.cFileName;
    } while (FindNextFileW(find.get(), &fd));
  }
  return newest.empty() ? "" : win::ReadFile(win::JoinPath(dir, newest)).value_or("");
}

// The delete-at-restart list the system keeps, as one text.
std::string PendingDeletes() {
  win::KeyHandle key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                    KEY_QUERY_VALUE | KEY_SET_VALUE, key.put()) != ERROR_SUCCESS) {
    return "";
  }
  DWORD size = 0;
  if (RegQueryValueExW(key.get(), L"PendingFileRenameOperations", nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) {
    return "";
  }
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  RegQueryValueExW(key.get(), L"PendingFileRenameOperations", nullptr, nullptr, reinterpret_cast<BYTE*>(buf.data()),
                   &size);
  for (wchar_t& c : buf) c = c == L'\0' ? L'\n' : c;
  return win::Narrow(buf);
}

void ClearPendingDeletes() {
  win::KeyHandle key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_SET_VALUE,
                    key.put()) == ERROR_SUCCESS) {
    RegDeleteValueW(key.get(), L"PendingFileRenameOperations");
  }
}

// Tells the stand-in service installed as the agent to ignore stop requests.
void SetIgnoreStop(bool on) { standin::SetKnob(L"Services\\VelmoAgent", L"IgnoreStop", on ? 1 : 0); }

// Takes the stand-in TightVNC off the machine, its service dropped first
// (Wine's msiexec does not wait for it), so the next row finds nothing.
void RemoveTightVNC() {
  standin::DropService("tvnserver");
  (void)winapps::Run(standin::kSetupLimit, "msiexec.exe",
                     {"/x", "{7A41C2D0-3B5E-4F6A-8C17-2D9E0B4A6F12}", "/qn", "/norestart"});
  (void)win::RegKey::DeleteTree(HKEY_LOCAL_MACHINE, std::wstring(standin::kStandInKey) + L"\\Services\\tvnserver",
                                KEY_WOW64_64KEY);
}

class Enrolment : public WizardWorld {
 protected:
  void SetUp() override {
    WizardWorld::SetUp();
    // The wizard of a signed build installs only an agent whose signature
    // this machine trusts.
    ASSERT_TRUE(velmo::testing::TrustCodeSigningCA(win::Wide(VELMO_TEST_CODESIGN_CA)));
    Clean();
  }
  void TearDown() override {
    app_.reset();
    Clean();
    WizardWorld::TearDown();
  }
  static void Clean() { ForgetEnrolment(); }

  // The watch shortened; `env` on top.
  HWND Start(std::map<std::wstring, std::wstring> env = {}) {
    env.emplace(L"VELMO_TEST_WATCH", kShortWatch);
    return WizardWorld::Start(env);
  }
  // Signs in and opens the device page of the client in row `row`.
  void ToDevices(int row = 0) {
    Click(FindChild(w_, "Button", "Войти через Битрикс24"));
    ASSERT_TRUE(OnPage("Чей это компьютер?"));
    ActivateRow(VisibleChildren(w_, kListClass).at(0).hwnd, row);
    ASSERT_TRUE(OnPage("Какая это машина?"));
  }
  void TypeNumber(const std::string& number) {
    TypeText(VisibleChildren(w_, "Edit").at(0).hwnd, number);
  }
  void Install() { Click(FindChild(w_, "Button", "Установить")); }
  // The install page's status line: its last visible label.
  std::string State() {
    auto labels = VisibleChildren(w_, "Static");
    return labels.empty() ? "" : labels.back().text;
  }
  // Waits for the close button to read `text` and be enabled.
  bool Ends(const std::string& text, std::chrono::milliseconds limit = kRunWait) {
    return WaitFor([&] {
      HWND b = FindChild(w_, "Button", text);
      return b != nullptr && IsWindowEnabled(b);
    }, limit);
  }
  std::string Pane() {
    auto edits = VisibleChildren(w_, "Edit");
    return edits.empty() ? "" : edits[0].text;
  }
  Json Device(const std::string& id) {
    const Json state = Control("GET", "/_sim/state");
    for (const auto& d : state["devices"]) {
      if (d["id"] == id) return d;
    }
    return nullptr;
  }
  Json Registrations() { return Logged(kRegisterPath); }
  void Shot(const std::wstring& name) {
    Sleep(300);
    SaveScreenshot(w_, BuildPath(L"tests\\e2e\\" + name + L".bmp"));
  }
  static bool NothingInstalled() {
    return !config::Load().ok() && !service::Installed() && !win::FileExists(win::Wide(AgentPath()));
  }

};

TEST_F(Enrolment, ANewComputerIsEnrolledToDone) {
  const std::string host = Host();
  Start();
  ToDevices(1);  // "ИП Петров": no cards, so no host-name question
  TypeNumber("ПК-0777");
  Install();
  ASSERT_TRUE(OnPage("Установка"));
  EXPECT_FALSE(IsWindowEnabled(FindChild(w_, "Button", "Подождите…")));
  ASSERT_TRUE(Ends("Готово")) << State() << "\n" << Pane();
  Shot(L"page3-done");
  EXPECT_TRUE(State().starts_with("Готово: Состояние: на связи · инвентарь принят · карточка Битрикс24 №")) << State();

  // The server's card: online through the agent's own heartbeat, with the inventory.
  Json reg = Registrations();
  ASSERT_EQ(reg.size(), 1u);
  Json sent = Json::parse(reg[0]["body"].get<std::string>());
  EXPECT_EQ(sent["number"], "ПК-0777");
  EXPECT_EQ(sent["hostname"], host);
  EXPECT_EQ(sent["platform"], "windows");
  EXPECT_EQ(sent["tariff"], "ws");
  EXPECT_EQ(sent["title"], host);  // an empty description becomes the host name
  std::string id;
  const Json world = Control("GET", "/_sim/state");
  for (const auto& d : world["devices"]) {
    if (d["number"] == "ПК-0777") id = d["id"];
  }
  ASSERT_FALSE(id.empty());
  Json card = Device(id);
  EXPECT_EQ(card["status"], "online");
  EXPECT_FALSE(card["agent_version"].get<std::string>().empty());
  EXPECT_TRUE(card["inventory"].is_object()) << card.dump();

  // The machine: service, record, number file, stamped wallpaper, logon start.
  EXPECT_TRUE(service::Installed());
  auto record = config::Load();
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->Number, "ПК-0777");
  EXPECT_EQ(record->DeviceID, id);
  EXPECT_EQ(record->ClientID, "c-pet");  // whose computer it is, for a later unattended run
  EXPECT_EQ(record->ClientTitle, "ИП Петров");
  EXPECT_EQ(record->HBHours, 1u);
  EXPECT_EQ(record->InvHours, 6u);
  EXPECT_EQ(win::ReadFile(win::JoinPath(config::DataDir(), L"number.txt")).value_or(""), "ПК-0777\r\n");
  EXPECT_TRUE(win::FileExists(win::JoinPath(win::JoinPath(win::GetEnv(L"LOCALAPPDATA"), L"Velmo"), L"wallpaper.jpg")));
  auto run = win::RegKey::Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
                               KEY_QUERY_VALUE, KEY_WOW64_64KEY);
  ASSERT_TRUE(run.ok());
  EXPECT_NE(run->ReadString(L"VelmoNumber").value_or("").find("velmo-agent.exe"), std::string::npos);

  // The log, in order, and the log file with the same lines.
  Lines pane = Unstamped(Pane());
  ASSERT_FALSE(pane.empty());
  ASSERT_TRUE(pane[0].starts_with("журнал установки: ")) << pane[0];
  EXPECT_TRUE(InOrder(pane, {
      "компьютер " + host + ", клиент ИП Петров",
      "заведена карточка ПК-0777",
      "качаю агента с " + SimURL(),
      "файл на месте: " + AgentPath(),
      "токен записан в реестр, доступ только у SYSTEM и администраторов",
      "служба Velmo Agent установлена и запущена",
      "номер ПК-0777 выведен на рабочий стол",
      "собираю инвентарь",
      "инвентарь отправлен, карточка в Битрикс24 заполняется",
      "установка завершена, жду подтверждения с сервера",
      "готово: компьютер в системе",
  }));
  const std::string file = pane[0].substr(std::string("журнал установки: ").size());
  EXPECT_TRUE(file.starts_with(win::Narrow(win::GetEnv(L"ProgramData")) + "\\Velmo\\logs\\velmo-setup-")) << file;
  std::string logged = win::ReadFile(win::Wide(file)).value_or("");
  ASSERT_TRUE(logged.starts_with("velmo-setup " VELMO_EXPECTED_VERSION " — журнал установки\r\n")) << logged.substr(0, 80);
  size_t lf = 0, crlf = 0;
  for (size_t i = 0; i < logged.size(); ++i) {
    if (logged[i] == '\n') ++lf, crlf += i > 0 && logged[i - 1] == '\r';
  }
  EXPECT_EQ(lf, crlf);  // CR LF throughout
  std::string rest = logged.substr(logged.find("\r\n") + 2);
  rest.erase(std::remove(rest.begin(), rest.end(), '\r'), rest.end());
  EXPECT_EQ(rest, Pane());
  EXPECT_EQ(logged.find(record->Token), std::string::npos);  // no secret in the file

  // Closing ends the program.
  Click(FindChild(w_, "Button", "Готово"));
  EXPECT_TRUE(app_->WaitExit(kUiWait));
}

TEST_F(Enrolment, HostNameQuestionFromTheDeviceList) {
  // A card of this client that already carries this computer's name.
  const std::string host = Host();
  std::string session = Control("POST", "/_sim/session")["token"];
  net::Request r;
  r.method = "POST";
  r.url = *net::ParseURL(SimURL() + kRegisterPath);
  r.timeout = std::chrono::seconds(10);
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + session}};
  r.body = Json{{"client_id", "c-pet"}, {"hostname", host}, {"kind", "laptop"}, {"number", ""}, {"title", "Двойник"},
                {"force_new", true}}.dump();
  auto made = SimTransport()->Send(r);
  ASSERT_TRUE(made.ok());
  ASSERT_EQ(made->status, 200);
  Json twin = Json::parse(net::ReadAtMost(*made->body, 1 << 20));
  Control("DELETE", "/_sim/requests");

  Start();
  ToDevices(1);
  TypeNumber("ПК-0778");
  Install();
  HWND box = app_->WaitMessageBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(MessageBoxText(box),
            "У клиента ИП Петров уже есть карточка «Двойник» (номер " + twin["number"].get<std::string>() +
                ") с сетевым именем " + host + ".\n\nДа — привязать этот компьютер к ней (обычно нужно именно это).\n"
                "Нет — всё равно завести вторую карточку.\nОтмена — вернуться к списку.");
  EXPECT_EQ(MessageBoxIcon(box), "warning");
  // Cancel: back on the device page, nothing sent.
  AnswerMessageBox(box, IDCANCEL);
  ASSERT_TRUE(WaitFor([&] { return IsWindowEnabled(FindChild(w_, "Button", "Установить")); }));
  EXPECT_NE(FindChild(w_, "Static", "Какая это машина?"), nullptr);
  EXPECT_EQ(Registrations().size(), 0u);

  // Yes: the card is bound; number, title and tariff are not sent.
  Canned({{"method", "POST"}, {"path", kRegisterPath}, {"status", 422}, {"json", {{"detail", "проверка"}}}});
  Install();
  box = app_->WaitMessageBox();
  ASSERT_NE(box, nullptr);
  AnswerMessageBox(box, IDYES);
  ASSERT_TRUE(Ends("Закрыть", kServerWait)) << State();
  Json reg = Registrations();
  ASSERT_EQ(reg.size(), 1u);
  Json sent = Json::parse(reg[0]["body"].get<std::string>());
  EXPECT_EQ(sent["device_id"], twin["device_id"]);
  EXPECT_EQ(sent["kind"], "laptop");
  EXPECT_FALSE(sent.contains("number") || sent.contains("title") || sent.contains("tariff")) << sent.dump();
  EXPECT_EQ(State(), "Регистрация не удалась — ничего не установлено.");
}

TEST_F(Enrolment, HostNameConflictOfTheRegistration) {
  const Json conflict = {{"detail", {{"code", "hostname_dupe"}, {"message", "Имя уже занято карточкой «Бухгалтерия»"},
                                     {"device_id", "r2"}, {"number", "0042"}, {"title", "Бухгалтерия"},
                                     {"kind", "laptop"}, {"status", "online"}}}};
  struct Case {
    const char* name;
    int button;  // 0: close the window instead
    size_t registrations;
    std::string logLine;
  } cases[] = {
      {"Yes binds the card found", IDYES, 2, "ОШИБКА: 422 Unprocessable Entity: проверка"},
      {"No forces a new card", IDNO, 2, "ОШИБКА: 422 Unprocessable Entity: проверка"},
      {"Cancel creates nothing", IDCANCEL, 1, "ОШИБКА: отменено инженером — ничего не заведено"},
      {"closing the window ends the program", 0, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Control("POST", "/_sim/reset");
    Canned({{"method", "POST"}, {"path", kRegisterPath}, {"status", 409}, {"json", conflict}});
    Canned({{"method", "POST"}, {"path", kRegisterPath}, {"status", 422}, {"json", {{"detail", "проверка"}}}});
    Start();
    ToDevices(1);
    TypeNumber("ПК-0779");
    Install();
    HWND box = app_->WaitMessageBox(kServerWait);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(MessageBoxText(box), "Имя уже занято карточкой «Бухгалтерия»\n\nДа — привязать к найденной карточке.\n"
                                   "Нет — всё равно завести новую.\nОтмена — ничего не делать.");
    if (c.button == 0) {
      PostMessageW(w_, WM_CLOSE, 0, 0);
      EXPECT_TRUE(app_->WaitExit(kUiWait));
      continue;
    }
    AnswerMessageBox(box, c.button);
    ASSERT_TRUE(Ends("Закрыть", kServerWait)) << State();
    EXPECT_EQ(State(), "Регистрация не удалась — ничего не установлено.");
    EXPECT_TRUE(InOrder(Unstamped(Pane()), {c.logLine}));
    Json reg = Registrations();
    ASSERT_EQ(reg.size(), c.registrations);
    if (c.registrations == 2) {
      Json second = Json::parse(reg[1]["body"].get<std::string>());
      if (c.button == IDYES) {
        EXPECT_EQ(second["device_id"], "r2");
        EXPECT_EQ(second["kind"], "laptop");
        EXPECT_FALSE(second.contains("number")) << second.dump();
      } else {
        EXPECT_EQ(second["force_new"], true);
        EXPECT_EQ(second["number"], "ПК-0779");
      }
    }
    EXPECT_TRUE(NothingInstalled());
    app_.reset();
  }
}

TEST_F(Enrolment, TheServersNumberNotTheTypedOneGoesToTheMachine) {
  // Yes on a conflict binds the card found; its number is the answer's.
  Canned({{"method", "POST"}, {"path", kRegisterPath}, {"status", 409},
          {"json", {{"detail", {{"code", "hostname_dupe"}, {"message", "Имя уже занято"}, {"device_id", "r2"},
                                {"kind", ""}}}}}});
  Start();
  ToDevices(0);
  TypeNumber("ПК-0782");
  Install();
  HWND box = app_->WaitMessageBox(kServerWait);
  ASSERT_NE(box, nullptr);
  AnswerMessageBox(box, IDYES);
  ASSERT_TRUE(Ends("Готово")) << State() << "\n" << Pane();
  EXPECT_TRUE(InOrder(Unstamped(Pane()), {
      "привязан к существующей карточке 0042",
      "прежний токен этой машины отозван",
      "номер 0042 выведен на рабочий стол",
  }));
  Json reg = Registrations();
  ASSERT_EQ(reg.size(), 2u);
  EXPECT_EQ(Json::parse(reg[1]["body"].get<std::string>())["kind"], "pc");  // an empty conflict kind keeps the request's
  EXPECT_EQ(config::Load().value_or(config::Config{}).Number, "0042");
  EXPECT_EQ(win::ReadFile(win::JoinPath(config::DataDir(), L"number.txt")).value_or(""), "0042\r\n");
}

TEST_F(Enrolment, RefusedRegistrationInstallsNothing) {
  struct Case {
    const char* name;
    bool retiredCard;
    std::string error;
  } cases[] = {
      {"a card retired for good", true, "ОШИБКА: ноутбук списан, подключить его снова нельзя"},
      {"5xx after the retries", false, "ОШИБКА: не удалось после 3 попыток: 503 Service Unavailable: перегрузка"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Control("POST", "/_sim/reset");
    if (!c.retiredCard) {
      Canned({{"method", "POST"}, {"path", kRegisterPath}, {"status", 503}, {"count", 3},
              {"json", {{"detail", "перегрузка"}}}});
    }
    Start();
    ToDevices(c.retiredCard ? 0 : 1);
    if (c.retiredCard) {
      SelectRow(VisibleChildren(w_, kListClass).at(0).hwnd, 2);
    } else {
      TypeNumber("ПК-0780");
    }
    Install();
    ASSERT_TRUE(Ends("Закрыть", kServerWait)) << State();
    EXPECT_EQ(State(), "Регистрация не удалась — ничего не установлено.");
    EXPECT_TRUE(InOrder(Unstamped(Pane()), {c.error}));
    EXPECT_TRUE(NothingInstalled());
    app_.reset();
  }
}

// The fault matrix of the enrolment run: the server failing each kind of
// call, downloads that break, a machine that refuses, and the window closed
// at each stage. Each row names its fault in the output and says what the
// engineer must see; in every row the installed agent is never replaced by a
// partial file, and where a row says so the next run on the same machine
// goes to the end.
TEST_F(Enrolment, FaultMatrixOfTheEnrolmentRun) {
  constexpr auto kCloseWait = std::chrono::seconds(5);
  constexpr int64_t kMiB = 1 << 20;
  // Held long enough that the close comes first.
  const Json held = 20000;
  const Json overload = {{"detail", "перегрузка"}};
  const std::string retried = "не удалось после 3 попыток: 503 Service Unavailable: перегрузка";
  const std::string server = SimURL().substr(SimURL().find("://") + 3);  // localhost:port
  // The first card made after a reset is dev-1.
  const std::string card = "/api/v1/setup/devices/dev-1";
  // A plan with one tool, TightVNC, whose stand-in package velmo-sim serves.
  const Json vncPlan = {{"vnc", true}, {"vnc_msi_url", "/files/tightvnc.msi"}, {"vnc_port", 5900},
                        {"vnc_password", "{random8}"}};
  // A plan with BGInfo, whose program the server serves.
  const Json bginfoPlan = {{"bginfo", true}, {"bginfo_exe_url", "/files/bginfo/Bginfo64.exe"},
                           {"bginfo_config_url", "/files/bginfo/velmo.bgi"}};
  enum class Agent { Old, New };
  enum class Machine {
    None,
    ServiceIgnoresStop,
    ServiceRunning,          // the agent installed before runs as a service
    AgentFolderUnwritable,
    ForeignVNCFolderBusy,
    FoundTightVNCFolderBusy,  // a TightVNC the plan replaces, its folder held
    PlantedMsiexec,           // a folder ahead of the system's on PATH holds msiexec.exe
    NumberShown,              // an earlier run put the number on the desktop
  };
  // What the engineer sees when the window is closed while the run works.
  const std::string question = "Установка ещё идёт. Прервать после текущего шага?";
  struct Row {
    const char* name;
    std::vector<Json> rules;
    Json plan = nullptr;                 // null: the world's plan (no tools)
    Machine machine = Machine::None;
    std::map<std::wstring, std::wstring> env;  // for the wizard, and so for what it starts
    const char* closeAt = nullptr;       // close once a pane line starts with this
    std::string state;                   // else: how the status line begins at the end
    Lines pane;                          // lines the pane shows, in this order
    Agent agent = Agent::Old;            // under the agent's final name afterwards
    bool nextRun = false;                // then a new run on the same machine goes to the end
    // A closed row: the question is asked and answered Yes; the run ends at
    // the next step boundary and the log file holds these lines.
    Lines logLines = {};
    std::string paneStarts = {};         // some pane line begins with this
    bool serviceLeft = false;            // the new service stays installed (not started)
  } rows[] = {
      // --- the server ---
      {"registration: 503 three times", {{{"method", "POST"}, {"path", kRegisterPath}, {"status", 503},
                                          {"count", 3}, {"json", overload}}},
       nullptr, Machine::None, {}, nullptr, "Регистрация не удалась — ничего не установлено.",
       {"ОШИБКА: " + retried}},
      // The 60-second limit shortened to 1.5 s; each answer comes after 5 s.
      {"registration: the server stalls past the request limit",
       {{{"method", "POST"}, {"path", kRegisterPath}, {"delay_ms", 5000}, {"count", 3}}},
       nullptr, Machine::None, {{L"VELMO_TEST_REQUEST_MS", L"1500"}}, nullptr,
       "Регистрация не удалась — ничего не установлено.",
       {"ОШИБКА: не удалось после 3 попыток: соединение с " + server + ": сервер не ответил за 1.5s"}},
      {"registration: a success answer without its members",
       {{{"method", "POST"}, {"path", kRegisterPath}, {"status", 200}, {"json", Json::object()}}},
       nullptr, Machine::None, {}, nullptr, "Регистрация не удалась — ничего не установлено.",
       {"ОШИБКА: ответ сервера: нет поля «device_id»"}},
      {"registration: an answer that is not JSON",
       {{{"method", "POST"}, {"path", kRegisterPath}, {"status", 200}, {"body", "<html>Bad Gateway</html>"}}},
       nullptr, Machine::None, {}, nullptr, "Регистрация не удалась — ничего не установлено.",
       {"ОШИБКА: ответ сервера — не JSON (ошибка в байте 1)"}},
      {"agent download: 503", {{{"method", "GET"}, {"path", kAgentURLPath}, {"status", 503}, {"count", 3}}},
       nullptr, Machine::None, {}, nullptr, "Установка прервана. Разберитесь по журналу выше.",
       {"качаю агента с " + SimURL(), "ОШИБКА: скачать агента: сервер ответил 503 Service Unavailable"}},
      // The agent service uploads too once it runs: every upload fails. The
      // install stands; the watch runs to its deadline without "Готово".
      {"inventory upload: 503 every time", {{{"method", "POST"}, {"path", "/api/v1/inventory"}, {"status", 503},
                                             {"count", 100}, {"json", overload}}},
       nullptr, Machine::None, {}, nullptr, "Состояние: ",
       {"ВНИМАНИЕ: инвентарь не отправлен (" + retried + ") — агент отправит его сам",
        "установка завершена, жду подтверждения с сервера"},
       Agent::New, true},
      {"deployment report: 503 three times", {{{"method", "POST"}, {"path", card + "/deployed"}, {"status", 503},
                                               {"count", 3}, {"json", overload}}},
       vncPlan, Machine::None, {}, nullptr, "Готово",
       {"ВНИМАНИЕ: отчёт об установке не ушёл: " + retried}, Agent::New},
      // Failed queries of the watch are silent; the next one counts.
      {"state query: 503 three times", {{{"method", "GET"}, {"path", card + "/state"}, {"status", 503},
                                         {"count", 3}, {"json", overload}}},
       nullptr, Machine::None, {}, nullptr, "Готово", {"установка завершена, жду подтверждения с сервера"},
       Agent::New},
      // --- downloads ---
      // Nothing is stopped for the download: the old agent runs on.
      {"re-enrolment: the agent download fails", {{{"method", "GET"}, {"path", kAgentURLPath}, {"status", 503},
                                                   {"count", 3}}},
       nullptr, Machine::ServiceRunning, {}, nullptr, "Установка прервана. Разберитесь по журналу выше.",
       {"ОШИБКА: скачать агента: сервер ответил 503 Service Unavailable"}},
      {"agent download: 404", {{{"method", "GET"}, {"path", kAgentURLPath}, {"status", 404}, {"body", "нет такого"}}},
       nullptr, Machine::None, {}, nullptr, "Установка прервана. Разберитесь по журналу выше.",
       {"ОШИБКА: скачать агента: сервер ответил 404 Not Found"}},
      {"agent download: a body under the floor",
       {{{"method", "GET"}, {"path", kAgentURLPath}, {"status", 302}, {"location", "/files/short.exe"}}},
       nullptr, Machine::None, {}, nullptr, "Установка прервана. Разберитесь по журналу выше.",
       {"ОШИБКА: скачать агента: скачалось всего 1048575 байт — это не агент"}},
      {"agent download: the connection dropped mid-body, shorter than announced",
       {{{"method", "GET"}, {"path", kAgentURLPath}, {"status", 200}, {"body", "x"}, {"repeat", 2 * kMiB},
         {"cut_after", kMiB + kMiB / 2}}},
       nullptr, Machine::None, {}, nullptr, "Установка прервана. Разберитесь по журналу выше.",
       {"ОШИБКА: скачать агента: скачалось 1572864 байт из 2097152 — связь оборвалась, файл неполный"}},
      // --- the machine ---
      {"msiexec fails with 1603", {}, vncPlan, Machine::None, {{L"VELMO_STANDIN_MSI_FAIL", L"1"}}, nullptr, "Готово",
       {"VNC: ставлю TightVNC, порт 5900", "VNC: НЕ ВСТАЛ — exit status 1603", "установка завершена, жду подтверждения с сервера"},
       Agent::New},
      // An agent that passes its signature check but that the service
      // manager cannot start (built for another processor): the first real
      // error, at once, and the old file back.
      {"the new agent's service cannot start",
       {{{"method", "GET"}, {"path", kAgentURLPath}, {"status", 302}, {"location", "/files/agent-unstartable.exe"}}},
       nullptr, Machine::None, {}, nullptr, "Установка прервана. Разберитесь по журналу выше.", {}, Agent::Old, false,
       {}, "ОШИБКА: служба: не запустилась: ", true},
      {"a PATH folder ahead of the system's holds msiexec.exe", {}, vncPlan, Machine::PlantedMsiexec, {}, nullptr,
       "Готово", {"VNC: ставлю TightVNC, порт 5900", "VNC: готов, порт 5900"}, Agent::New},
      {"the installed agent's service ignores stop", {}, nullptr, Machine::ServiceIgnoresStop, {}, nullptr,
       "Установка прервана. Разберитесь по журналу выше.",
       {"останавливаю прежнюю службу", "ОШИБКА: остановить службу: служба VelmoAgent не остановилась за 30 секунд"}},
      // The engineer lets the found VNC server be replaced (the default).
      {"a busy folder while a foreign VNC server is removed", {}, vncPlan, Machine::ForeignVNCFolderBusy, {},
       nullptr, "Готово",
       {"VNC: снимаю «UltraVNC (stand-in)»", "VNC: папка " + standin::ProgramFiles("UltraVNC") +
                                                 " — занята, снесётся после перезагрузки (ждут: held.log)",
        "VNC: готов, порт 5900"},
       Agent::New},
      // BGInfo takes the desktop over only once it is whole on disk.
      {"a re-run whose BGInfo download fails on a PC showing the number",
       {{{"method", "GET"}, {"path", "/files/bginfo/Bginfo64.exe"}, {"status", 404}, {"body", "нет"}}}, bginfoPlan,
       Machine::NumberShown, {}, nullptr, "Готово",
       {"BGInfo: качаю", "BGInfo: НЕ ВСТАЛ — скачать BGInfo: сервер ответил 404 Not Found на " + SimURL() +
                             "/files/bginfo/Bginfo64.exe"},
       Agent::New},
      // The new TightVNC goes into the folder the old one leaves busy.
      {"a busy found TightVNC folder replaced", {}, vncPlan, Machine::FoundTightVNCFolderBusy, {}, nullptr, "Готово",
       {"VNC: папка " + standin::ProgramFiles("TightVNC") + " — занята — в неё ставится новая версия, остатки не трогаю",
        "VNC: готов, порт 5900"},
       Agent::New},
      {"the agent's folder cannot be written", {}, nullptr, Machine::AgentFolderUnwritable, {}, nullptr,
       "Установка прервана. Разберитесь по журналу выше.", {}},
      // --- the window closed at each stage ---
      // While the install sequence works the window asks, and Yes ends the
      // run at the next step boundary: a held answer arrives, and the step
      // it belongs to is finished first.
      // Nothing is installed before the registration's answer: it just ends.
      {"closed during the registration", {{{"method", "POST"}, {"path", kRegisterPath}, {"delay_ms", held}}},
       nullptr, Machine::None, {}, "компьютер ", "", {}, Agent::Old, true},
      {"closed during the agent download", {{{"method", "GET"}, {"path", kAgentURLPath}, {"delay_ms", held}}},
       nullptr, Machine::None, {}, "качаю агента с ", "", {}, Agent::Old, true,
       {"инженер закрывает окно: установка остановится после текущего шага",
        "установка остановлена по просьбе инженера; не сделано: агент, номер на обоях, инвентарь"}},
      {"closed during a tool install", {{{"method", "GET"}, {"path", "/files/tightvnc.msi"}, {"delay_ms", held}}},
       vncPlan, Machine::None, {}, "качаю https://", "", {}, Agent::New, true,
       {"инженер закрывает окно: установка остановится после текущего шага", "VNC: готов, порт 5900",
        "установка остановлена по просьбе инженера; не сделано: инвентарь"}},
      {"closed during the watch", {{{"method", "GET"}, {"path", card + "/state"}, {"delay_ms", held}, {"count", 100}}},
       nullptr, Machine::None, {}, "установка завершена, жду подтверждения", "", {}, Agent::New, true},
  };
  const std::wstring agent = win::Wide(AgentPath());
  const std::wstring agentDir = win::Wide(AgentPath().substr(0, AgentPath().rfind('\\')));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AnnounceRow(r.name);
    Control("POST", "/_sim/reset");
    Clean();
    ASSERT_FALSE(win::CreateDirs(agentDir));
    std::string old = kOldAgent;
    win::Handle busy;  // a file of the foreign VNC server's folder, kept open
    std::map<std::wstring, std::wstring> env = r.env;
    std::wstring shown;  // the wallpaper before the run
    const std::wstring planted = win::JoinPath(win::GetEnv(L"TEMP"), L"velmo-planted-path");
    ClearPendingDeletes();
    switch (r.machine) {
      case Machine::None:
        ASSERT_FALSE(win::WriteFile(agent, kOldAgent));
        break;
      case Machine::ServiceIgnoresStop:
        // The agent installed before is a service that will not stop.
        ASSERT_TRUE(CopyFileW(win::Wide(standin::EnvPath(L"VELMO_STANDIN_SERVICE")).c_str(), agent.c_str(), FALSE)) << win::LastError().Message();
        old = win::ReadFile(agent).value_or("");
        SetIgnoreStop(true);
        ASSERT_FALSE(service::Install(AgentPath()));
        break;
      case Machine::ServiceRunning:
        ASSERT_TRUE(CopyFileW(win::Wide(standin::EnvPath(L"VELMO_STANDIN_SERVICE")).c_str(), agent.c_str(), FALSE))
            << win::LastError().Message();
        old = win::ReadFile(agent).value_or("");
        ASSERT_FALSE(service::Install(AgentPath()));
        ASSERT_TRUE(standin::WaitForState(service::kName, SERVICE_RUNNING));
        break;
      case Machine::FoundTightVNCFolderBusy:
        ASSERT_FALSE(win::WriteFile(agent, kOldAgent));
        ASSERT_FALSE(winapps::Run(standin::kSetupLimit, "msiexec.exe",
                                  {"/i", win::Narrow(BuildPath(L"tools\\stand-in-desktop-tools\\velmo-standin-tightvnc.msi")),
                                   "/quiet", "/norestart"}).Err);
        busy.reset(CreateFileW(win::Wide(standin::ProgramFiles("TightVNC") + "\\held.log").c_str(), GENERIC_WRITE,
                               0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(busy);
        break;
      case Machine::PlantedMsiexec: {
        ASSERT_FALSE(win::WriteFile(agent, kOldAgent));
        ASSERT_FALSE(win::CreateDirs(planted));
        // A program that leaves a record when it runs.
        ASSERT_TRUE(CopyFileW(chrome_.c_str(), win::JoinPath(planted, L"msiexec.exe").c_str(), FALSE));
        DeleteFileW(win::JoinPath(planted, L"msiexec.exe.log").c_str());
        env[L"PATH"] = planted + L";" + win::GetEnv(L"PATH");
        break;
      }
      case Machine::NumberShown:
        ASSERT_FALSE(win::WriteFile(agent, kOldAgent));
        ASSERT_FALSE(wallpaper::Autorun(AgentPath()));
        ASSERT_FALSE(wallpaper::Apply("ПК-0001"));
        shown = Wallpaper();
        ASSERT_FALSE(shown.empty());
        break;
      case Machine::AgentFolderUnwritable:
        // Wine run as root writes through read-only attributes and ACLs, so
        // the new agent's file is blocked the one way it honours: a folder
        // already holds its name. The write fails as a denied one does.
        ASSERT_FALSE(win::WriteFile(agent, kOldAgent));
        ASSERT_TRUE(CreateDirectoryW((agent + L".new").c_str(), nullptr));
        break;
      case Machine::ForeignVNCFolderBusy:
        ASSERT_FALSE(win::WriteFile(agent, kOldAgent));
        ASSERT_FALSE(standin::InstallForeignVNC());
        // Opened without delete sharing, the file keeps its folder.
        busy.reset(CreateFileW(win::Wide(standin::ProgramFiles("UltraVNC") + "\\held.log").c_str(), GENERIC_WRITE,
                               0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(busy);
        break;
    }
    for (const Json& rule : r.rules) Canned(rule);
    if (!r.plan.is_null()) Control("POST", "/_sim/deploy", r.plan);
    Start(env);
    ToDevices(1);
    TypeNumber("ПК-0790");
    Install();
    ASSERT_TRUE(OnPage("Установка"));
    if (r.closeAt != nullptr) {
      const std::string prefix = r.closeAt;
      ASSERT_TRUE(WaitFor([&] {
        for (const auto& l : Unstamped(Pane())) {
          if (l.starts_with(prefix)) return true;
        }
        return false;
      }, kRunWait)) << Pane();
      Sleep(1000);  // well inside the held answer
      HWND done = FindChild(w_, "Button", "Готово");
      EXPECT_FALSE(done != nullptr && IsWindowEnabled(done)) << "the run had already ended";
      PostMessageW(w_, WM_CLOSE, 0, 0);
      if (!r.logLines.empty()) {
        HWND box = app_->WaitMessageBox(kCloseWait);
        ASSERT_NE(box, nullptr) << "no question";
        EXPECT_EQ(MessageBoxText(box), question);
        AnswerMessageBox(box, IDYES);
        EXPECT_TRUE(app_->WaitExit(kRunWait));
        std::string logged = LastLog();
        logged.erase(std::remove(logged.begin(), logged.end(), '\r'), logged.end());
        EXPECT_TRUE(InOrder(Unstamped(logged.substr(logged.find('\n') + 1)), r.logLines));
      } else {
        EXPECT_TRUE(app_->WaitExit(kCloseWait));
      }
    } else {
      const bool done = r.state == "Готово";
      ASSERT_TRUE(Ends(done ? "Готово" : "Закрыть")) << State() << "\n" << Pane();
      EXPECT_TRUE(State().starts_with(r.state)) << State();
      const Lines pane = Unstamped(Pane());
      EXPECT_TRUE(InOrder(pane, r.pane));
      if (!r.paneStarts.empty()) {
        EXPECT_TRUE(std::any_of(pane.begin(), pane.end(), [&](const std::string& l) {
          return l.starts_with(r.paneStarts) && l.find("уже установлена") == std::string::npos;
        })) << Pane();
      }
      if (r.machine == Machine::AgentFolderUnwritable) {
        EXPECT_TRUE(std::any_of(pane.begin(), pane.end(), [](const std::string& l) {
          return l.starts_with("ОШИБКА: скачать агента: создать C:\\Program Files\\Velmo\\velmo-agent.exe.new: ");
        })) << Pane();
      }
      EXPECT_TRUE(app_->Running());
    }
    app_.reset();
    // Under the final name: the old agent or a whole new one, never a part.
    const std::string now = win::ReadFile(agent).value_or("");
    if (r.agent == Agent::New) {
      EXPECT_GE(now.size(), static_cast<size_t>(kMiB));
      EXPECT_TRUE(now.starts_with("MZ"));
      EXPECT_NE(now, old);
    } else {
      EXPECT_TRUE(now == old) << now.size() << " bytes under the final name";
      EXPECT_FALSE(win::FileExists(agent + L".old"));
      if (r.machine == Machine::ServiceRunning) {
        // Nothing was stopped for the download that failed.
        EXPECT_EQ(standin::ServiceState(service::kName), static_cast<DWORD>(SERVICE_RUNNING));
      } else if (r.machine != Machine::ServiceIgnoresStop && !r.serviceLeft) {
        // Stopped before the new agent was in place: no record, no service.
        EXPECT_FALSE(config::Load().ok());
        EXPECT_FALSE(service::Installed());
      }
    }
    if (r.machine != Machine::AgentFolderUnwritable) {
      EXPECT_FALSE(win::FileExists(agent + L".new"));
    }
    if (r.machine == Machine::ServiceIgnoresStop) {
      SetIgnoreStop(false);  // the stop it ignored is honoured now
      Clean();
    }
    RemoveDirectoryW((agent + L".new").c_str());
    if (r.machine == Machine::ForeignVNCFolderBusy) {
      // The delete at the restart is the uninstall tests' subject; here the
      // folder only has to go before the next row.
      busy.reset();
      ClearPendingDeletes();
      standin::ClearMonitoringAndForeign();
    }
    if (r.machine == Machine::FoundTightVNCFolderBusy) {
      // Longer than the detached delete of old took to start: the new
      // installation is still whole, and nothing waits for a restart there.
      busy.reset();
      Sleep(8000);
      EXPECT_TRUE(win::FileExists(win::Wide(standin::ProgramFiles("TightVNC") + "\\tvnserver.exe")));
      EXPECT_EQ(PendingDeletes().find(standin::ProgramFiles("TightVNC")), std::string::npos) << PendingDeletes();
    }
    if (r.machine == Machine::NumberShown) {
      // The number stays: its logon start and the stamped wallpaper.
      auto run = win::RegKey::Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
                                   KEY_QUERY_VALUE);
      EXPECT_TRUE(run && run->ReadString(L"VelmoNumber").ok());
      EXPECT_FALSE(run && run->ReadString(L"VelmoBGInfo").ok());
      EXPECT_EQ(Wallpaper(), shown);
      (void)wallpaper::Restore();
    }
    if (r.machine == Machine::PlantedMsiexec) {
      EXPECT_FALSE(win::FileExists(win::JoinPath(planted, L"msiexec.exe.log"))) << "the planted msiexec.exe ran";
      DeleteFileW(win::JoinPath(planted, L"msiexec.exe").c_str());
      RemoveDirectoryW(planted.c_str());
    }
    if (r.nextRun) {
      Control("POST", "/_sim/reset");
      if (!r.plan.is_null()) Control("POST", "/_sim/deploy", r.plan);
      Start();
      ToDevices(1);
      TypeNumber("ПК-0791");
      Install();
      ASSERT_TRUE(Ends("Готово")) << State() << "\n" << Pane();
      EXPECT_TRUE(service::Installed());
      EXPECT_FALSE(win::FileExists(agent + L".new"));
      app_.reset();
    }
    if (!r.plan.is_null()) RemoveTightVNC();
    if (r.machine == Machine::FoundTightVNCFolderBusy) standin::DeleteFolder(standin::ProgramFiles("TightVNC"));
  }
}

// What runs elevated is checked first: the agent's signature against the
// wizard's own publisher, and the tools' digests and signatures. Each row
// names its case; a refused agent leaves the old one running, with its
// record, and a refused package leaves nothing of its tool run or removed.
TEST_F(Enrolment, SignatureAndDigestMatrix) {
  const auto wizard = trust::PublisherOf(BuildPath(L"app\\velmo-setup.exe"));
  if (!wizard) GTEST_SKIP() << "velmo-setup.exe is not signed: this build was configured without a key";
  const std::string stop = "ОШИБКА: Установка прервана: агент не прошёл проверку подписи (";
  const std::string removed = " — файл удалён, ничего не запущено";
  const std::string wrong(64, '0');
  const auto redirect = [](const char* to) {
    return Json{{"method", "GET"}, {"path", kAgentURLPath}, {"status", 302}, {"location", to}};
  };
  // TightVNC over a foreign VNC server, and smartmontools.
  const auto plan = [](Json extra) {
    Json p = {{"vnc", true}, {"vnc_msi_url", "/files/tightvnc.msi"}, {"vnc_port", 5900},
              {"vnc_password", "{random8}"}, {"smartmontools", true},
              {"smartmontools_url", "/files/smartmontools.exe"}};
    p.update(extra);
    return p;
  };
  enum class Outcome { Enrolled, AgentRefused };
  struct Row {
    const char* name;
    std::vector<Json> rules;
    Json plan = nullptr;
    const wchar_t* exe = L"app\\velmo-setup.exe";
    Outcome outcome = Outcome::Enrolled;
    Lines pane;
    bool vncInstalled = false;  // the planned TightVNC ran
  } rows[] = {
      {"the agent signed by the wizard's own key", {}, nullptr, L"app\\velmo-setup.exe", Outcome::Enrolled,
       {"качаю агента с " + SimURL(), "агент подписан «Velmo Test Publisher», как и программа установки",
        "служба Velmo Agent установлена и запущена"}},
      {"the agent signed by another publisher", {redirect("/files/agent-other.exe")}, nullptr,
       L"app\\velmo-setup.exe", Outcome::AgentRefused,
       {stop + "подписан «Other Test Publisher», а программа установки — «Velmo Test Publisher»)"}},
      {"the agent unsigned", {redirect("/files/agent-unsigned.exe")}, nullptr, L"app\\velmo-setup.exe",
       Outcome::AgentRefused, {stop + "нет подписи)"}},
      {"the agent's publisher under a CA nobody trusts", {redirect("/files/agent-untrusted.exe")}, nullptr,
       L"app\\velmo-setup.exe", Outcome::AgentRefused,
       {stop + "сертификат выдан центром, которому эта машина не доверяет)"}},
      {"a wizard that is not signed takes an unsigned agent", {redirect("/files/agent-unsigned.exe")}, nullptr,
       L"tests\\e2e\\signed\\velmo-setup-unsigned.exe", Outcome::Enrolled,
       {"подпись агента не проверена: программа установки не подписана", "служба Velmo Agent установлена и запущена"}},
      {"a wrong digest for one tool", {}, plan({{"vnc_msi_sha256", wrong}}), L"app\\velmo-setup.exe",
       Outcome::Enrolled,
       {"VNC: НЕ ВСТАЛ — VNC: контрольная сумма не совпала" + removed, "smartmontools: контрольная сумма сошлась",
        "smartmontools: подписан «Velmo Test Publisher»", "smartmontools: готов"}},
      {"the right digests", {}, plan(Json::object()), L"app\\velmo-setup.exe", Outcome::Enrolled,
       {"VNC: контрольная сумма сошлась", "VNC: подписан «Velmo Test Publisher»", "VNC: готов, порт 5900",
        "smartmontools: контрольная сумма сошлась", "smartmontools: подписан «Velmo Test Publisher»",
        "smartmontools: готов"},
       true},
      {"signatures required and the package unsigned", {},
       plan({{"vnc_msi_url", "/files/tightvnc-unsigned.msi"}, {"require_signed", true}}), L"app\\velmo-setup.exe",
       Outcome::Enrolled,
       {"VNC: без подписи", "VNC: НЕ ВСТАЛ — VNC: без подписи, а план требует подписи" + removed,
        "smartmontools: подписан «Velmo Test Publisher»", "smartmontools: готов"}},
  };
  const std::wstring agent = win::Wide(AgentPath());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::printf("[ trust    ] %s\n", r.name);
    std::fflush(stdout);
    Control("POST", "/_sim/reset");
    Clean();
    // An agent (the stand-in service) runs as the service; without a record,
    // so that the wizard enrols the computer afresh.
    ASSERT_FALSE(win::CreateDirs(agent.substr(0, agent.rfind(L'\\'))));
    ASSERT_TRUE(CopyFileW(win::Wide(standin::EnvPath(L"VELMO_STANDIN_SERVICE")).c_str(), agent.c_str(), FALSE));
    const std::string old = win::ReadFile(agent).value_or("");
    ASSERT_FALSE(service::Install(AgentPath()));
    if (!r.plan.is_null()) {
      ASSERT_FALSE(standin::InstallForeignVNC());
      Control("POST", "/_sim/deploy", r.plan);
    }
    for (const Json& rule : r.rules) Canned(rule);

    exe_ = r.exe;
    Start();
    ToDevices(1);
    ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "no device page";
    TypeNumber("ПК-0795");
    Install();
    const bool enrolled = r.outcome == Outcome::Enrolled;
    ASSERT_TRUE(Ends(enrolled ? "Готово" : "Закрыть")) << State() << "\n" << Pane();
    const Lines pane = Unstamped(Pane());
    EXPECT_TRUE(InOrder(pane, r.pane));
    if (!enrolled) {
      EXPECT_EQ(State(), "Установка прервана. Разберитесь по журналу выше.");
    }
    app_.reset();

    if (enrolled) {
      EXPECT_NE(win::ReadFile(agent).value_or(""), old);
      EXPECT_TRUE(config::Load().ok());
    } else {
      EXPECT_TRUE(std::none_of(pane.begin(), pane.end(),
                               [](const std::string& l) { return l == "останавливаю прежнюю службу"; }));
      // Nothing was replaced: the old agent runs on, no record was written.
      EXPECT_TRUE(win::ReadFile(agent).value_or("") == old);
      EXPECT_EQ(standin::ServiceState("VelmoAgent"), static_cast<DWORD>(SERVICE_RUNNING));
      EXPECT_FALSE(config::Load().ok());
    }
    EXPECT_FALSE(win::FileExists(agent + L".new"));
    if (!r.plan.is_null()) {
      // The foreign server is replaced only when TightVNC may run.
      EXPECT_EQ(standin::ServiceState("tvnserver") != 0, r.vncInstalled);
      EXPECT_EQ(standin::ServiceState("uvnc_service") != 0, !r.vncInstalled);
      EXPECT_TRUE(standin::DirExists(standin::ProgramFiles("smartmontools")));
      // No package is left behind in the working folder.
      const std::wstring work = win::JoinPath(win::JoinPath(win::GetEnv(L"ProgramData"), L"Velmo"), L"tmp");
      EXPECT_FALSE(win::FileExists(win::JoinPath(work, L"tightvnc.msi")));
      RemoveTightVNC();
      standin::ClearMonitoringAndForeign();
    }
  }
  exe_ = L"app\\velmo-setup.exe";
}

class Correction : public Enrolment {
 protected:
  void SetUp() override {
    Enrolment::SetUp();
    config::Config c;
    c.API = SimURL();
    c.Token = "agent-token-of-an-earlier-run";
    c.DeviceID = "r2";
    c.Number = "0042";
    ASSERT_FALSE(c.Save());
    Start();
    Click(FindChild(w_, "Button", "Войти через Битрикс24"));
    ASSERT_TRUE(OnPage("Этот компьютер уже заведён"));
  }
  HWND Edit(size_t i) { return VisibleChildren(w_, "Edit").at(i).hwnd; }
  std::string Status() {
    for (const auto& s : VisibleChildren(w_, "Static")) {
      if (s.text.starts_with("Сохран") || s.text.starts_with("Не сохран") || s.text.starts_with("Клиент выбран")) {
        return s.text;
      }
    }
    return "";
  }
  bool SaveAndWait(const std::string& prefix) {
    Click(FindChild(w_, "Button", "Сохранить"));
    return WaitFor([&] { return Status().starts_with(prefix); }, kServerWait);
  }
};

TEST_F(Correction, TheServersNumberUpdatesRecordAndWallpaper) {
  EXPECT_EQ(WindowText(Edit(0)), "0042");
  TypeText(Edit(0), "0043");
  // The server keeps its own number for the card.
  Canned({{"method", "PATCH"}, {"path", "/api/v1/setup/devices/r2"}, {"status", 200},
          {"json", {{"id", "r2"}, {"number", "0099"}, {"title", "Ноутбук директора"}, {"kind", "laptop"},
                    {"client_id", "c-rom"}, {"client_title", "ооо Ромашка-Сервис"}}}});
  ASSERT_TRUE(SaveAndWait("Сохранено")) << Status();
  Shot(L"page4-saved");
  EXPECT_EQ(Status(), "Сохранено, карточка Битрикс24 обновляется, номер на рабочем столе обновлён");
  EXPECT_EQ(WindowText(Edit(0)), "0043");  // the field keeps what was typed
  EXPECT_EQ(config::Load().value_or(config::Config{}).Number, "0099");
  EXPECT_EQ(win::ReadFile(win::JoinPath(config::DataDir(), L"number.txt")).value_or(""), "0099\r\n");
  EXPECT_TRUE(win::FileExists(win::JoinPath(win::JoinPath(win::GetEnv(L"LOCALAPPDATA"), L"Velmo"), L"wallpaper.jpg")));
}

TEST_F(Correction, AFailedSaveKeepsThePendingMove) {
  Click(FindChild(w_, "Button", "Сменить…"));
  ASSERT_TRUE(OnPage("Чей это компьютер?"));
  ActivateRow(VisibleChildren(w_, kListClass).at(0).hwnd, 1);
  ASSERT_TRUE(OnPage("Этот компьютер уже заведён"));
  EXPECT_NE(FindChild(w_, "Static", "ИП Петров (не сохранено)"), nullptr);
  Canned({{"method", "PATCH"}, {"path", "/api/v1/setup/devices/r2"}, {"status", 422},
          {"json", {{"detail", "номер занят"}}}});
  ASSERT_TRUE(SaveAndWait("Не сохранилось")) << Status();
  EXPECT_TRUE(IsWindowEnabled(FindChild(w_, "Button", "Сохранить")));
  ASSERT_TRUE(SaveAndWait("Сохранено")) << Status();
  Json patches = Logged("/api/v1/setup/devices/r2");
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(Json::parse(patches[1]["body"].get<std::string>())["client_id"], "c-pet");
  EXPECT_NE(FindChild(w_, "Static", "ИП Петров"), nullptr);
  EXPECT_EQ(Device("r2")["client_id"], "c-pet");
  // The record follows the move, so an unattended run sees the new client.
  auto record = config::Load();
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->ClientID, "c-pet");
  EXPECT_EQ(record->ClientTitle, "ИП Петров");
  EXPECT_EQ(record->Number, "0042");
}

TEST_F(Correction, NoOnTheReinstallQuestionChangesNothing) {
  TypeText(Edit(1), "кабинет 5");
  Click(FindChild(w_, "Button", "Переустановить агента"));
  HWND box = app_->WaitMessageBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(MessageBoxText(box), "Переустановить агента?\n\nПрежний токен этой машины перестанет работать. "
                                 "Чтобы просто исправить номер или клиента, переустановка не нужна.");
  AnswerMessageBox(box, IDNO);
  Sleep(300);
  EXPECT_NE(FindChild(w_, "Static", "Этот компьютер уже заведён"), nullptr);
  EXPECT_EQ(WindowText(Edit(1)), "кабинет 5");
  EXPECT_EQ(config::Load().value_or(config::Config{}).Number, "0042");
}

}  // namespace
