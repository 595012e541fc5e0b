// The sign-in, client and device pages end to end: the real velmo-setup.exe
// against velmo-sim (started by run-with-sim.sh) and the stand-in browser,
// driven from outside through window messages.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser_fixture.h"
#include "driver.h"
#include "fault_matrix.h"
#include "wizard_world.h"
#include "sim_control.h"
#include "net/http.h"
#include "net/url.h"
#include "net/winhttp.h"
#include "win/registry.h"
#include "win/wide.h"

using namespace velmo;
using namespace velmo::e2e;
using namespace velmo::testing;
using Json = nlohmann::json;

namespace {

constexpr char kClientsPath[] = "/api/v1/setup/clients";
const std::vector<std::string> kAllClients = {"ооо Ромашка-Сервис", "ИП Петров", "АО Пусто", "ЗАО Сбой"};
// A sign-in polls every 2 s, and a failing list takes three attempts with
// back-off (2 s + 4 s): waits on those are longer than plain UI reactions.
constexpr auto kServerWait = std::chrono::seconds(40);

// Three failing answers on `path`: every attempt of one call fails.
void FailThrice(const std::string& path) {
  Control("POST", "/_sim/canned", {{"method", "GET"}, {"path", path}, {"status", 500}, {"count", 3},
                                   {"json", {{"detail", "сбой сервера"}}}});
}

std::vector<std::string> Texts(HWND w, const std::string& cls) {
  std::vector<std::string> out;
  for (auto& c : VisibleChildren(w, cls)) out.push_back(c.text);
  return out;
}

HWND Visible(HWND w, const std::string& cls, size_t index = 0) {
  auto kids = VisibleChildren(w, cls);
  return index < kids.size() ? kids[index].hwnd : nullptr;
}

HWND FocusOf(HWND w) {
  GUITHREADINFO gi{};
  gi.cbSize = sizeof(gi);
  GetGUIThreadInfo(GetWindowThreadProcessId(w, nullptr), &gi);
  return gi.hwndFocus;
}

class WizardPages : public WizardWorld {
 protected:
  void TearDown() override {
    app_.reset();
    for (const auto& key : foreign_) (void)win::RegKey::DeleteTree(HKEY_LOCAL_MACHINE, key, KEY_WOW64_64KEY);
    WizardWorld::TearDown();
  }

  HWND Start(const std::wstring& requestMs = L"") {
    if (requestMs.empty()) return WizardWorld::Start();
    return WizardWorld::Start({{L"VELMO_TEST_REQUEST_MS", requestMs}});
  }
  std::string Status() {
    auto statics = Texts(w_, "Static");
    return statics.size() == 6 ? statics[4] : "<not on the sign-in page>";
  }
  bool WaitStatus(const std::string& want, std::chrono::milliseconds limit = kServerWait) {
    return WaitFor([&] { return Status() == want; }, limit);
  }
  void SignIn() {
    Click(FindChild(w_, "Button", "Войти через Битрикс24"));
    ASSERT_TRUE(OnPage("Чей это компьютер?")) << Status();
  }
  void Shot(const std::wstring& name) {
    Sleep(300);  // let the page finish painting
    SaveScreenshot(w_, BuildPath(L"tests\\e2e\\" + name + L".bmp"));
  }
  void ForeignProgram(const std::wstring& key, const std::string& name) {
    auto k = win::RegKey::Create(HKEY_LOCAL_MACHINE,
                                 L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + key, KEY_SET_VALUE,
                                 KEY_WOW64_64KEY);
    ASSERT_TRUE(k.ok());
    ASSERT_FALSE(k->WriteString(L"DisplayName", name));
    ASSERT_FALSE(k->WriteString(L"UninstallString", "C:\\foreign\\uninstall.exe"));
    foreign_.push_back(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + key);
  }

  std::vector<std::wstring> foreign_;
};

TEST_F(WizardPages, SignInOpensPrivateWindowThenListsClientsInServerOrder) {
  Control("POST", "/_sim/signin/mode", {{"mode", "manual"}});
  // A slow client list keeps the loading line on screen long enough to see.
  Control("POST", "/_sim/canned", {{"method", "GET"}, {"path", kClientsPath}, {"delay_ms", 2500}});
  Start();
  Shot(L"page0");
  Click(FindChild(w_, "Button", "Войти через Битрикс24"));
  ASSERT_TRUE(WaitStatus("Открыл приватное окно chrome.exe. Войдите в Битрикс24 и вернитесь сюда.")) << Status();
  EXPECT_FALSE(IsWindowEnabled(FindChild(w_, "Button", "Войти через Битрикс24")));
  auto args = StartedWith(chrome_);
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "--incognito");
  EXPECT_TRUE(args[1].starts_with(SimURL() + "/api/v1/auth/b24/login?desktop=")) << args[1];

  // The portal sign-in finishes for the challenge the browser was given.
  Control("POST", "/_sim/signin/complete", {{"challenge", args[1].substr(args[1].find("desktop=") + 8)}});
  ASSERT_TRUE(WaitStatus("Вход выполнен, загружаю список клиентов…")) << Status() << "\n" << Record(chrome_);
  ASSERT_TRUE(OnPage("Чей это компьютер?"));
  HWND list = Visible(w_, "ListBox");
  EXPECT_EQ(ListItems(list), kAllClients);
  EXPECT_EQ(ListSelection(list), 0);
  Shot(L"page1");
}

TEST_F(WizardPages, FilterTrimsAndFoldsCaseMatchesTitlesOnlyAndNextTakesRowZero) {
  Start();
  SignIn();
  HWND filter = Visible(w_, "Edit"), list = Visible(w_, "ListBox"), next = FindChild(w_, "Button", "Далее");
  TypeText(filter, "  ООО ромашка ");
  ASSERT_TRUE(WaitFor([&] { return ListItems(list) == std::vector<std::string>{"ооо Ромашка-Сервис"}; }));
  EXPECT_EQ(ListSelection(list), 0);

  TypeText(filter, "zx-77");  // only the code of "ИП Петров"
  ASSERT_TRUE(WaitFor([&] { return ListItems(list).empty(); }));
  EXPECT_FALSE(IsWindowEnabled(next));

  TypeText(filter, "");
  ASSERT_TRUE(WaitFor([&] { return ListItems(list) == kAllClients; }));
  EXPECT_TRUE(IsWindowEnabled(next));

  TypeText(filter, "петров");
  ASSERT_TRUE(WaitFor([&] { return ListItems(list) == std::vector<std::string>{"ИП Петров"}; }));
  Click(next);  // no click on the list: row 0 is already chosen
  ASSERT_TRUE(OnPage("Какая это машина?"));
  EXPECT_NE(FindChild(w_, "Static", "Клиент: ИП Петров. К чему привязать этот компьютер?"), nullptr);
}

TEST_F(WizardPages, FailedClientListReenablesSignInAndSigningInAgainOpensTheBrowserAgain) {
  FailThrice(kClientsPath);
  Start();
  HWND button = FindChild(w_, "Button", "Войти через Битрикс24");
  Click(button);
  ASSERT_TRUE(WaitFor([&] { return Status().starts_with("Не удалось получить клиентов: "); }, kServerWait)) << Status();
  EXPECT_EQ(Status(),
            "Не удалось получить клиентов: не удалось после 3 попыток: 500 Internal Server Error: сбой сервера");
  EXPECT_TRUE(IsWindowEnabled(button));

  Click(button);
  ASSERT_TRUE(OnPage("Чей это компьютер?")) << Status();
  // The whole browser sign-in ran twice.
  std::string record = Record(chrome_);
  EXPECT_EQ(std::count(record.begin(), record.end(), '\n') - std::count(record.begin(), record.end(), '#'), 2)
      << record;
}

TEST_F(WizardPages, FailedDeviceListShowsAnErrorBoxAndStaysOnTheClientPage) {
  FailThrice("/api/v1/setup/clients/c-broken/devices");
  Start();
  SignIn();
  HWND list = Visible(w_, "ListBox");
  ActivateRow(list, 3);
  HWND box = app_->WaitMessageBox(kServerWait);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(WindowText(box), "Velmo");
  EXPECT_EQ(MessageBoxText(box),
            "список техники клиента: не удалось после 3 попыток: 500 Internal Server Error: сбой сервера");
  EXPECT_EQ(MessageBoxIcon(box), "error") << DescribeChildren(box);
  Shot(L"page1-device-list-failed");
  AnswerMessageBox(box, IDOK);
  EXPECT_TRUE(WaitFor([&] { return !IsWindow(box); }));
  EXPECT_NE(FindChild(w_, "Static", "Чей это компьютер?"), nullptr);
}

TEST_F(WizardPages, WithoutAPrivateBrowserTheWarningShowsAndSignInStillCompletes) {
  Clean();  // no default browser, nothing on PATH or under App Paths
  std::wstring plain = Browser(L"plain", L"webview.exe");
  SetShellOpen("\"" + win::Narrow(plain) + "\" \"%1\"");
  Start();
  Click(FindChild(w_, "Button", "Войти через Битрикс24"));
  ASSERT_TRUE(WaitFor([&] { return Status().starts_with("ВНИМАНИЕ") || FindChild(w_, "Static", "Чей это компьютер?"); },
                      kServerWait));
  // The warning stays until the first poll (2 s) finds the sign-in done.
  EXPECT_EQ(Status(),
            "ВНИМАНИЕ: приватное окно открыть не вышло, браузер обычный — не забудьте выйти из портала на этой машине.");
  ASSERT_TRUE(OnPage("Чей это компьютер?")) << Status();
  auto args = StartedWith(plain);
  ASSERT_EQ(args.size(), 1u);
  EXPECT_TRUE(args[0].starts_with(SimURL()));
}

TEST_F(WizardPages, DevicePageListsComputersAndLaptopsWithTheirMarks) {
  ForeignProgram(L"{VNC-A}", "UltraVNC Server");
  ForeignProgram(L"{VNC-B}", "TightVNC Server");
  Start();
  SignIn();
  ActivateRow(Visible(w_, "ListBox"), 0);
  ASSERT_TRUE(OnPage("Какая это машина?"));
  HWND devices = Visible(w_, "ListBox");
  EXPECT_EQ(ListItems(devices), (std::vector<std::string>{
      "➕  Новый компьютер",
      "без номера   Бухгалтерия",
      "0042   Ноутбук директора   · агент уже стоял",
      "0007   Старый ПК   · снят с обслуживания",
  }));
  EXPECT_EQ(ListSelection(devices), 0);
  HWND number = Visible(w_, "Edit", 0);
  ASSERT_NE(number, nullptr);
  EXPECT_TRUE(WaitFor([&] { return FocusOf(w_) == number; }));

  // Only the VNC family was found: its box alone is shown.
  auto label = FindChild(w_, "Static",
                         "На компьютере уже есть: UltraVNC Server, TightVNC Server\n"
                         "Снимите галочку, чтобы не трогать — тогда подключение не заведётся.");
  EXPECT_NE(label, nullptr);
  auto checks = Texts(w_, "Button");
  EXPECT_EQ(std::count(checks.begin(), checks.end(), "Снять найденный VNC и поставить наш TightVNC"), 1);
  EXPECT_EQ(std::count(checks.begin(), checks.end(), "Снять найденный агент Zabbix и поставить наш"), 0);
  EXPECT_EQ(std::count(checks.begin(), checks.end(),
                       "Перенастроить найденный RustDesk на наш сервер (сменится пароль)"), 0);
  Shot(L"page2");

  // A card hides the new-computer fields; row 0 brings them back as typed.
  TypeText(number, "ПК-0099");
  SelectRow(devices, 2);
  ASSERT_TRUE(WaitFor([&] { return !IsWindowVisible(number); }));
  Shot(L"page2-card");
  SelectRow(devices, 0);
  ASSERT_TRUE(WaitFor([&] { return IsWindowVisible(number); }));
  EXPECT_EQ(WindowText(number), "ПК-0099");

  // Back to the client page, unchanged.
  Click(FindChild(w_, "Button", "Назад"));
  ASSERT_TRUE(OnPage("Чей это компьютер?", kUiWait));
  EXPECT_EQ(ListItems(Visible(w_, "ListBox")), kAllClients);
}

TEST_F(WizardPages, AQuickSecondChoiceIsNotOvertakenByTheFirstAnswer) {
  // The first client's cards come slowly; meanwhile the engineer picks another.
  const std::string slow = "/api/v1/setup/clients/c-rom/devices";
  Control("POST", "/_sim/canned", {{"method", "GET"}, {"path", slow}, {"delay_ms", 2000}});
  Start();
  SignIn();
  HWND list = Visible(w_, "ListBox");
  // The first choice is handled before the second selection is made: a
  // posted activation would read the list after the second selection, and
  // the slow request would never go out.
  SendMessageW(list, LB_SETCURSEL, 0, 0);
  DWORD_PTR handled = 0;
  ASSERT_NE(SendMessageTimeoutW(GetParent(list), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(list), LBN_DBLCLK),
                                reinterpret_cast<LPARAM>(list), SMTO_NORMAL, 5000, &handled),
            0);
  ActivateRow(list, 1);
  ASSERT_TRUE(OnPage("Какая это машина?"));
  const std::vector<std::string> petrov = {"➕  Новый компьютер", "0001   Петров"};
  EXPECT_EQ(ListItems(Visible(w_, "ListBox")), petrov);
  // Once the slow answer has arrived and had time to land, nothing changed.
  ASSERT_TRUE(WaitFor([&] { return Logged(slow).size() == 1; }, kServerWait));
  Sleep(1000);
  EXPECT_EQ(ListItems(Visible(w_, "ListBox")), petrov);
  EXPECT_NE(FindChild(w_, "Static", "Клиент: ИП Петров. К чему привязать этот компьютер?"), nullptr);
  EXPECT_EQ(app_->WaitMessageBox(std::chrono::milliseconds(0)), nullptr);
}

// What the engineer sees when the server misbehaves on the calls of the
// first pages: the page's own text with the cause, the buttons back, no
// crash and no hang. One row per fault, named in the output.
TEST_F(WizardPages, FaultMatrixOfTheClientAndDeviceLists) {
  const std::string big = "[0,";  // repeated past the 1 MiB read limit
  enum class Call { Clients, Devices };
  struct Row {
    std::string fault;
    Call call;      // the call that fails
    Json rule;      // the canned answer, without method and path; null: none
    std::string want;
    bool prefix = false;  // `want` is how the text begins
    std::wstring requestMs;  // the request limit, shortened for the test
  } rows[] = {
      {"503 three times", Call::Clients, {{"status", 503}, {"count", 3}, {"json", {{"detail", "перегрузка"}}}},
       "не удалось после 3 попыток: 503 Service Unavailable: перегрузка"},
      // The 60-second limit shortened to 1.5 s; each answer would come after 5 s.
      {"the server stalls past the request limit", Call::Clients, {{"delay_ms", 5000}, {"count", 3}},
       "не удалось после 3 попыток: соединение с " + SimURL().substr(8) + ": сервер не ответил за 1.5s", false, L"1500"},
      {"connection dropped mid-answer", Call::Clients,
       {{"status", 200}, {"json", Json::array({{{"id", "c"}, {"title", "т"}}})}, {"cut_after", 5}},
       "ответ сервера — не JSON", true},
      {"not JSON", Call::Clients, {{"status", 200}, {"body", "<html>Bad Gateway</html>"}},
       "ответ сервера — не JSON (ошибка в байте 1)"},
      {"JSON of the wrong shape", Call::Clients, {{"status", 200}, {"json", {{"clients", Json::array()}}}},
       "ответ сервера: объект вместо массива"},
      {"over 1 MiB", Call::Clients, {{"status", 200}, {"body", big}, {"repeat", 400000}},
       "ответ сервера — не JSON (ошибка в байте 1048577)"},
      {"401 on a session call", Call::Clients, {{"status", 401}, {"json", {{"detail", "сессия истекла"}}}},
       "401 Unauthorized: сессия истекла"},
      // The list is sent on to a server whose certificate no trusted CA
      // signed; the session token never goes there (another origin).
      {"an untrusted certificate", Call::Clients,
       {{"status", 307}, {"count", 3},
        {"location", win::Narrow(win::GetEnv(L"VELMO_SIM_UNTRUSTED_URL")) + kClientsPath}},
       "не удалось после 3 попыток: ", true},
      {"device list: 503 three times", Call::Devices,
       {{"status", 503}, {"count", 3}, {"json", {{"detail", "перегрузка"}}}},
       "не удалось после 3 попыток: 503 Service Unavailable: перегрузка"},
      {"device list: wrong shape", Call::Devices, {{"status", 200}, {"json", {{"id", "x"}}}},
       "ответ сервера: объект вместо массива"},
      {"device list: 401", Call::Devices, {{"status", 401}, {"json", {{"detail", "сессия истекла"}}}},
       "401 Unauthorized: сессия истекла"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    AnnounceRow(row.fault);
    Control("POST", "/_sim/reset");
    Json rule = row.rule;
    rule["method"] = "GET";
    rule["path"] = row.call == Call::Devices ? "/api/v1/setup/clients/c-rom/devices" : kClientsPath;
    Control("POST", "/_sim/canned", rule);
    Start(row.requestMs);
    HWND button = FindChild(w_, "Button", "Войти через Битрикс24");
    Click(button);
    if (row.call == Call::Clients) {
      const std::string head = "Не удалось получить клиентов: ";
      ASSERT_TRUE(WaitFor([&] { return Status().starts_with(head); }, kServerWait)) << Status();
      const std::string got = Status().substr(head.size());
      EXPECT_TRUE(row.prefix ? got.starts_with(row.want) : got == row.want) << got;
      if (row.fault == "an untrusted certificate") {
        // Windows names the unknown CA (12175); Wine says only that TLS failed (12157).
        EXPECT_TRUE(got.find("сертификат сервера") != std::string::npos) << got;
        EXPECT_TRUE(got.find("соединение с localhost:") != std::string::npos) << got;
      }
      EXPECT_TRUE(IsWindowEnabled(button));
    } else {
      ASSERT_TRUE(OnPage("Чей это компьютер?")) << Status();
      ActivateRow(Visible(w_, "ListBox"), 0);
      HWND box = app_->WaitMessageBox(kServerWait);
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(MessageBoxText(box), "список техники клиента: " + row.want);
      AnswerMessageBox(box, IDOK);
      EXPECT_TRUE(WaitFor([&] { return !IsWindow(box); }));
      EXPECT_NE(FindChild(w_, "Static", "Чей это компьютер?"), nullptr);
      EXPECT_TRUE(IsWindowEnabled(FindChild(w_, "Button", "Далее")));
    }
    EXPECT_TRUE(app_->Running());
    app_.reset();
  }
}

TEST_F(WizardPages, AClientWithoutCardsShowsOnlyTheNewComputerRow) {
  Start();
  SignIn();
  ActivateRow(Visible(w_, "ListBox"), 2);
  ASSERT_TRUE(OnPage("Какая это машина?"));
  EXPECT_EQ(ListItems(Visible(w_, "ListBox")), std::vector<std::string>{"➕  Новый компьютер"});
  HWND number = Visible(w_, "Edit", 0);
  ASSERT_NE(number, nullptr);
  EXPECT_TRUE(WaitFor([&] { return FocusOf(w_) == number; }));
  // Nothing foreign on this machine: no found-tools block.
  EXPECT_EQ(FindChild(w_, "Static", ""), FindChild(w_, "Static", ""));
  for (const auto& t : Texts(w_, "Static")) EXPECT_FALSE(t.starts_with("На компьютере уже есть")) << t;
}

}  // namespace

namespace {

// Two visible controls overlap when their rectangles intersect. A combo box's
// window includes its closed drop-down list, so only its visible field counts.
std::vector<std::string> Overlaps(HWND w) {
  auto kids = VisibleChildren(w);
  std::vector<std::string> out;
  auto field = [](const ChildInfo& c) {
    RECT r = c.rect;
    if (c.cls == "ComboBox") {
      COMBOBOXINFO ci{};
      ci.cbSize = sizeof(ci);
      if (GetComboBoxInfo(c.hwnd, &ci)) {
        RECT item;
        GetWindowRect(ci.hwndItem ? ci.hwndItem : c.hwnd, &item);
        r.bottom = std::min(r.bottom, item.bottom + 4);
      }
    }
    return r;
  };
  for (size_t i = 0; i < kids.size(); ++i) {
    for (size_t j = i + 1; j < kids.size(); ++j) {
      RECT a = field(kids[i]), b = field(kids[j]), both;
      if (IntersectRect(&both, &a, &b)) out.push_back(kids[i].text + " / " + kids[j].text);
    }
  }
  return out;
}

TEST_F(WizardPages, PagesAt144DpiAreLaidOutWithoutOverlapsAndScreenshotted) {
  auto desktop = win::RegKey::Create(HKEY_CURRENT_USER, L"Control Panel\\Desktop", KEY_SET_VALUE);
  ASSERT_TRUE(desktop.ok());
  ASSERT_FALSE(desktop->WriteDword(L"LogPixels", 144));
  ForeignProgram(L"{RD-1}", "RustDesk");
  ForeignProgram(L"{ZBX-1}", "Zabbix Agent 2 (64-bit)");
  Start();
  (void)desktop->WriteDword(L"LogPixels", 96);  // read once, at the wizard's start
  EXPECT_TRUE(Overlaps(w_).empty());
  SignIn();
  EXPECT_EQ(Overlaps(w_), std::vector<std::string>{});
  Shot(L"page1-144dpi");
  ActivateRow(Visible(w_, "ListBox"), 0);
  ASSERT_TRUE(OnPage("Какая это машина?"));
  EXPECT_EQ(Overlaps(w_), std::vector<std::string>{});
  Shot(L"page2-144dpi");
  RECT r;
  GetWindowRect(w_, &r);
  EXPECT_GE(r.right - r.left, 1020);
  EXPECT_GE(r.bottom - r.top, 750);
}

}  // namespace
