// Roll-out at scale end to end, under Wine against velmo-sim (rollout.json):
// a key issued through the wizard's page, the real velmo-setup.exe run
// unattended with it as a plain process, and what an engine and an
// engineer see afterwards: the exit code, the log's last line, the values
// under HKLM\SOFTWARE\Velmo\Setup, and the key in none of them.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "codesign_trust.h"
#include "desktop_standins.h"
#include "driver.h"
#include "foreign_standins.h"
#include "service/service.h"
#include "sim_control.h"
#include "wallpaper/wallpaper.h"
#include "win/files.h"
#include "win/registry.h"
#include "win/wide.h"
#include "wizard_world.h"

using namespace velmo;
using namespace velmo::e2e;
using namespace velmo::testing;
using Json = nlohmann::json;

namespace {

// An unattended run with every tool: the agent, five stand-in packages, the
// inventory and the watch (every 0.5 s for 30 s at most here).
constexpr auto kRunWait = std::chrono::seconds(240);
// The watch's timing for these runs, given to each run as VELMO_TEST_WATCH by RunSetup: every 500
// ms for at most 30000 ms, per the comment above.
constexpr wchar_t kShortWatch[] = L"500,30000";
// Read by ReadStatus through the 64-bit registry view, so a 32-bit test process still sees the key
// the setup writes.
constexpr char kSetupKey[] = "SOFTWARE\\Velmo\\Setup";

std::string AgentPath() { return win::Narrow(AgentExe()); }

// A folder of this test's own files in the prefix.
std::string Work(const std::string& name) {
  // The folder is made on each call and its error is ignored. If it can't be made, the failure
  // shows up later, when the file in it is written or read.
  const std::wstring dir = win::JoinPath(win::GetEnv(L"TEMP"), L"velmo-rollout-test");
  (void)win::CreateDirs(dir);
  return win::Narrow(win::JoinPath(dir, win::Wide(name)));
}

// Splits on CRLF only, so a lone "\n" stays inside a line. A final CRLF adds no empty line:
// "a\r\nb\r\n" gives {"a","b"}, while "a\r\n\r\nb" keeps the empty middle line. Empty text gives
// an empty vector.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find("\r\n", pos);
    // With no CRLF left, the rest of the text is the last line; pos then passes the end by two and
    // the loop stops.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 2;
  }
  return out;
}

// The line without its "HH:MM:SS  " stamp.
std::string Unstamped(const std::string& line) { return line.size() > 10 ? line.substr(10) : line; }

struct Status {
  std::string result, run, version, number;
  uint32_t code = 0xFFFFFFFF;
  // LastExitCode is a number and is not part of it.
  std::string all;  // every value's text, for the secret check
};

Status ReadStatus() {
  Status s;
  auto key = win::RegKey::Open(HKEY_LOCAL_MACHINE, win::Wide(kSetupKey), KEY_QUERY_VALUE, KEY_WOW64_64KEY);
  // Returning the defaults lets the caller's EXPECTs fail with readable values instead of crashing
  // here.
  if (!key) return s;
  s.result = key->ReadString(L"LastResult").value_or("<none>");
  s.run = key->ReadString(L"LastRun").value_or("<none>");
  s.version = key->ReadString(L"Version").value_or("<none>");
  s.number = key->ReadString(L"Number").value_or("<none>");
  s.code = key->ReadDword(L"LastExitCode").value_or(0xFFFFFFFF);
  // Joined with "|" so a search for the key covers all four string values in one find.
  s.all = s.result + "|" + s.run + "|" + s.version + "|" + s.number;
  return s;
}

// Every visible top-level window of the process.
BOOL CALLBACK CountVisible(HWND hwnd, LPARAM lp) {
  // The pair carries the process id to match and the running count, because the callback gets only
  // one LPARAM.
  auto* a = reinterpret_cast<std::pair<DWORD, int>*>(lp);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid == a->first && IsWindowVisible(hwnd)) ++a->second;
  // TRUE keeps the enumeration going over every top-level window; child windows are never visited.
  return TRUE;
}
int VisibleWindows(DWORD pid) {
  std::pair<DWORD, int> a{pid, 0};
  EnumWindows(CountVisible, reinterpret_cast<LPARAM>(&a));
  return a.second;
}

// The file name field of a standard Open or Save dialog: "edt1", or the
// edit of the "cmb13" combo box newer dialogs use (Wine's is a
// ComboBoxEx32, whose edit sits inside its own combo box).
HWND FileNameEdit(HWND dialog) {
  // The plain edit is tried first, so a dialog that has both never reaches the combo box branch.
  if (HWND e = GetDlgItem(dialog, 0x480)) return e;
  HWND combo = GetDlgItem(dialog, 0x47c);
  if (combo == nullptr) return nullptr;
  if (ClassOf(combo) == "ComboBoxEx32") {
    // The combo box extension hands back its own edit, which FindWindowExW one level down would
    // not find.
    return reinterpret_cast<HWND>(SendMessageW(combo, CBEM_GETEDITCONTROL, 0, 0));
  }
  return FindWindowExW(combo, nullptr, L"Edit", nullptr);
}

// Answers the dialog as a person would: the path typed into its name field,
// then its OK button ("Open" or "Save").
void AnswerFileDialog(HWND dialog, const std::string& path) {
  HWND edit = FileNameEdit(dialog);
  // On failure the assertion returns from this function, and the dialog's child list goes into the
  // message.
  ASSERT_NE(edit, nullptr) << DescribeChildren(dialog);
  const std::wstring w = win::Wide(path);
  // WM_SETTEXT is sent, and so is in the field before the OK click is queued.
  SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(w.c_str()));
  // Posted, not sent, so the test thread does not wait inside the dialog while it closes and the
  // page carries on.
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
}

class Rollout : public WizardWorld {
 protected:
  void SetUp() override {
    WizardWorld::SetUp();
    // The code-signing CA is trusted before the machine is cleared; if this assertion fails, SetUp
    // stops and Clean is skipped.
    ASSERT_TRUE(velmo::testing::TrustCodeSigningCA(win::Wide(VELMO_TEST_CODESIGN_CA)));
    Clean();
  }
  void TearDown() override {
    // app_ is dropped before the machine is cleared, and the base class tears down last, in the
    // reverse order of SetUp.
    app_.reset();
    Clean();
    WizardWorld::TearDown();
  }

  // The machine as before any enrolment, its tools gone too.
  static void Clean() {
    // Enrolment, monitoring and foreign tools, and desktop tools are each cleared, so every test
    // starts from a machine with nothing installed.
    ForgetEnrolment();
    standin::ClearMonitoringAndForeign();
    standin::ClearDesktopTools();
  }

  // A key for `client` straight from the server, with the engineer's session.
  static Json Issue(const std::string& client, int uses = 5) {
    // An engineer's session token is taken from the simulator's control API and used as the bearer
    // token for issuing the key.
    const std::string session = Control("POST", "/_sim/session")["token"];
    net::Request r;
    r.method = "POST";
    r.url = *net::ParseURL(SimURL() + "/api/v1/setup/rollout-keys");
    r.timeout = std::chrono::seconds(10);
    r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + session}};
    // Each key is valid for 24 hours. Its use count defaults to 5; the refusal cases pass 1 so
    // that a single registration uses it up.
    r.body = Json{{"client_id", client}, {"expires_in_hours", 24}, {"max_uses", uses}}.dump();
    auto res = SimTransport()->Send(r);
    EXPECT_TRUE(res.ok());
    // A transport failure gives a null Json, so the caller's indexing fails as a test failure, not
    // a throw from here.
    if (!res.ok()) return nullptr;
    EXPECT_EQ(res->status, 201);
    // The body is read up to 1 MiB (1 << 20) and parsed without exceptions, so a non-JSON answer
    // gives a discarded value instead of aborting the test.
    return Json::parse(net::ReadAtMost(*res->body, 1 << 20), nullptr, false);
  }
  // A key file as the wizard writes it, for `issued`.
  static std::string KeyFile(const Json& issued, const std::string& client, const std::string& title,
                             const std::string& name = "key.json") {
    // The same fields the acceptance test expects from the page, but with wallpaper on and no
    // numbers. The key and expiry come from the server's answer.
    const Json file = {{"velmo_rollout", 1},      {"api", SimURL()},        {"key", issued["key"]},
                       {"client_id", client},     {"client_title", title},  {"expires_at", issued["expires_at"]},
                       {"kind", "pc"},            {"tariff", "ws"},         {"wallpaper", true},
                       {"replace_found", true},   {"numbers", Json::object()}};
    const std::string path = Work(name);
    // WriteFile returns an error value, so false means the file was written. Every call with the
    // default name overwrites the same key.json.
    EXPECT_FALSE(win::WriteFile(win::Wide(path), file.dump()));
    return path;
  }

  struct Run {
    // Stays 0xFFFFFFFF when the launch failed or the process never reported an exit.
    DWORD code = 0xFFFFFFFF;
    bool windowSeen = false;
    std::vector<std::string> log;  // the /log file's lines of this run, unstamped
    std::string raw;
  };
  // velmo-setup.exe with `args`, as a plain process, until it ends.
  Run RunSetup(const std::wstring& args, std::map<std::wstring, std::optional<std::wstring>> env = {}) {
    const std::string logPath = Work("run.log");
    // The previous run's log is removed first, so a run that writes nothing leaves an empty log
    // instead of old lines.
    DeleteFileW(win::Wide(logPath).c_str());
    App::Options opts;
    opts.exe = BuildPath(L"app\\velmo-setup.exe");
    opts.args = args + L" /log \"" + win::Wide(logPath) + L"\"";
    opts.env = std::move(env);
    // Set after the caller's map is moved in, so it overrides any watch value the caller passed.
    opts.env[L"VELMO_TEST_WATCH"] = kShortWatch;
    auto app = App::Launch(opts);
    EXPECT_TRUE(app.ok());
    Run run;
    if (!app.ok()) return run;
    const auto end = std::chrono::steady_clock::now() + kRunWait;
    // Polls every 50 ms for up to kRunWait. A window visible at any single poll marks the run as
    // having shown one.
    while (app->Running() && std::chrono::steady_clock::now() < end) {
      run.windowSeen = run.windowSeen || VisibleWindows(app->pid()) > 0;
      Sleep(50);
    }
    // After the deadline the process gets one more second. A failure here means it was still
    // running, and the code stays at its default.
    EXPECT_TRUE(app->WaitExit(std::chrono::seconds(1), &run.code)) << "still running after " << kRunWait.count() << " s";
    // A missing log reads as empty text, so the log lines are empty and ExpectOutcome's assertion
    // reports it.
    run.raw = win::ReadFile(win::Wide(logPath)).value_or("");
    for (const std::string& l : Lines(run.raw)) run.log.push_back(Unstamped(l));
    return run;
  }
  Run RunWithKey(const std::string& keyFile, std::map<std::wstring, std::optional<std::wstring>> env = {}) {
    // The path is quoted so a folder with spaces stays one argument.
    return RunSetup(L"/unattended /keyfile \"" + win::Wide(keyFile) + L"\"", std::move(env));
  }

  static bool NothingInstalled() {
    // True only when all three are absent: no loadable config, no installed service, and no agent
    // executable on disk.
    return !config::Load().ok() && !service::Installed() && !win::FileExists(win::Wide(AgentPath()));
  }
  static Json Keys() { return Control("GET", "/_sim/rollout-keys"); }
  static Json Device(const std::string& id) {
    const Json state = Control("GET", "/_sim/state");  // held: a range over a temporary's member would dangle
    for (const auto& d : state["devices"]) {
      if (d["id"] == id) return d;
    }
    // A null Json when no device has that id; callers check is_object().
    return nullptr;
  }
  // The run's last line, and the status values saying the same.
  static void ExpectOutcome(const Run& run, DWORD code, const std::string& line) {
    EXPECT_EQ(run.code, code);
    // Only guards back(); the line before the last is also read below.
    ASSERT_FALSE(run.log.empty());
    // The whole raw log is printed on mismatch, stamps included.
    EXPECT_EQ(run.log.back(), line) << run.raw;
    // The line before the outcome must carry the same exit code as the process.
    EXPECT_EQ(run.log[run.log.size() - 2], "код завершения " + std::to_string(code));
    const Status s = ReadStatus();
    EXPECT_EQ(s.result, line);
    EXPECT_EQ(s.code, code);
    EXPECT_EQ(s.version, VELMO_EXPECTED_VERSION);
    // Only the shape of LastRun is checked, 20 characters ending in Z, not the time itself.
    EXPECT_TRUE(s.run.ends_with("Z") && s.run.size() == 20) << s.run;
    // An unattended run must never have shown a visible top-level window at any poll.
    EXPECT_FALSE(run.windowSeen);
  }
  // The key in none of what stays on the machine or went to the server.
  static void ExpectNoKey(const std::string& key, const Run& run) {
    // A key longer than 20 characters makes a match by chance with a short value very unlikely, so
    // an absent match means something.
    ASSERT_GT(key.size(), 20u);
    EXPECT_EQ(run.raw.find(key), std::string::npos);
    EXPECT_EQ(ReadStatus().all.find(key), std::string::npos);
    auto record = win::RegKey::Open(HKEY_LOCAL_MACHINE, config::kKeyPath, KEY_QUERY_VALUE, KEY_WOW64_64KEY);
    if (record) {
      // Each value the config record keeps is read and searched; a missing value reads as empty
      // and so passes.
      for (const wchar_t* v : {L"ApiUrl", L"Token", L"DeviceId", L"Number", L"ClientId", L"ClientTitle"}) {
        EXPECT_EQ(record->ReadString(v).value_or("").find(key), std::string::npos) << win::Narrow(v);
      }
    }
    EXPECT_EQ(Control("GET", "/_sim/state").dump().find(key), std::string::npos);  // the report included
  }
};

// The acceptance path: the key issued on the page, then two runs with it.
TEST_F(Rollout, AKeyFromThePageEnrolsEveryToolAndASecondRunDoesNothing) {
  const std::string host = Host();
  const std::string numbers = Work("numbers.txt");
  // A header comment line and two rows; the second row has no description, which the key file must
  // turn into an empty title.
  ASSERT_FALSE(win::WriteFile(win::Wide(numbers), "# имя;номер;описание\r\n" + host + ";ПК-0500;Склад\r\nother-pc;0501\r\n"));
  const std::string keyPath = Work("office.json");
  DeleteFileW(win::Wide(keyPath).c_str());

  // --- the page ---
  App::Options opts;
  opts.exe = BuildPath(L"app\\velmo-setup.exe");
  opts.args = L"/rollout-key";
  opts.env[L"VELMO_API"] = win::Wide(SimURL());
  // Both variables go only to the page's process, not to the later unattended runs.
  opts.env[L"VELMO_BROWSER_FETCH"] = L"1";
  auto launched = App::Launch(opts);
  ASSERT_TRUE(launched.ok());
  app_ = std::make_unique<App>(std::move(launched).value());
  w_ = app_->WaitWindow();
  ASSERT_NE(w_, nullptr);
  Click(FindChild(w_, "Button", "Войти через Битрикс24"));
  ASSERT_TRUE(OnPage("Чей это компьютер?"));
  // The row index picks the client by position in the list, not by name.
  ActivateRow(VisibleChildren(w_, kListClass).at(0).hwnd, 1);  // "ИП Петров"
  ASSERT_TRUE(OnPage("Ключ для массовой установки"));
  EXPECT_NE(FindChild(w_, "Static", "Клиент: ИП Петров"), nullptr);
  auto edits = VisibleChildren(w_, "Edit");
  ASSERT_GE(edits.size(), 2u);
  // The page's defaults are checked before 3 and 5 are typed. The key below must show max_uses 5.
  EXPECT_EQ(edits[0].text, "7");
  EXPECT_EQ(edits[1].text, "50");
  TypeText(edits[0].hwnd, "3");
  TypeText(edits[1].hwnd, "5");
  // Clicking the ticked box clears it, which is why wallpaper is false in the expected file.
  Click(FindChild(w_, "Button", "Выводить номер на рабочий стол"));  // unticked

  Click(FindChild(w_, "Button", "Выбрать…"));
  HWND open = app_->WaitMessageBox();
  ASSERT_NE(open, nullptr);
  AnswerFileDialog(open, numbers);
  // "2" counts the two data rows, so the header comment line must not count as a computer.
  ASSERT_TRUE(WaitFor([&] { return FindChild(w_, "Static", numbers + " — компьютеров: 2") != nullptr; }))
      << DescribeChildren(w_);

  Click(FindChild(w_, "Button", "Создать ключ…"));
  HWND save = app_->WaitMessageBox();
  ASSERT_NE(save, nullptr);
  AnswerFileDialog(save, keyPath);
  ASSERT_TRUE(WaitFor([&] {
    return FindChild(w_, "Static", "Ключ создан. Файл читают только администраторы и SYSTEM этого компьютера.") !=
           nullptr;
  }, kPageWait)) << DescribeChildren(w_);
  SaveScreenshot(w_, BuildPath(L"tests\\e2e\\page5-key.bmp"));

  // Parsed without exceptions; a missing or bad file fails the is_object assertion.
  const Json file = Json::parse(win::ReadFile(win::Wide(keyPath)).value_or(""), nullptr, false);
  ASSERT_TRUE(file.is_object());
  const Json keys = Keys();
  // Exactly one key must exist, so the page issued one and only one.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0]["max_uses"], 5);
  EXPECT_EQ(keys[0]["client_id"], "c-pet");
  // The full file must match, so an extra or missing field fails too. Expiry comes from the
  // server's record, not the page.
  const Json want = {{"velmo_rollout", 1},    {"api", SimURL()},          {"key", file["key"]},
                     {"client_id", "c-pet"},  {"client_title", "ИП Петров"}, {"expires_at", keys[0]["expires_at"]},
                     {"kind", "pc"},          {"tariff", "ws"},           {"wallpaper", false},
                     {"replace_found", true},
                     {"numbers", {{host, {{"number", "ПК-0500"}, {"title", "Склад"}}},
                                  {"other-pc", {{"number", "0501"}, {"title", ""}}}}}};
  EXPECT_EQ(file, want);
  const std::string key = file.value("key", "");
  EXPECT_TRUE(key.starts_with("vrk_"));
  // The last visible edit holds the summary. It must give the path, the expiry and the command,
  // but never the key itself.
  const std::string shown = VisibleChildren(w_, "Edit").back().text;
  EXPECT_NE(shown.find("Файл ключа: " + keyPath), std::string::npos) << shown;
  EXPECT_NE(shown.find("Действует до: " + keys[0]["expires_at"].get<std::string>()), std::string::npos) << shown;
  EXPECT_NE(shown.find("Команда: velmo-setup.exe /unattended /keyfile \"" + keyPath + "\""), std::string::npos);
  EXPECT_EQ(shown.find(key), std::string::npos);
  app_.reset();

  // --- the first run: a new card with the number from the file, every tool ---
  Control("DELETE", "/_sim/requests");
  Run first = RunWithKey(keyPath);
  ExpectOutcome(first, 0, "готово: компьютер в системе, карточка ПК-0500");
  EXPECT_EQ(ReadStatus().number, "ПК-0500");
  auto record = config::Load();
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->Number, "ПК-0500");
  EXPECT_EQ(record->ClientID, "c-pet");
  EXPECT_EQ(record->ClientTitle, "ИП Петров");
  EXPECT_TRUE(service::Running());
  const Json card = Device(record->DeviceID);
  ASSERT_TRUE(card.is_object()) << record->DeviceID;
  EXPECT_EQ(card["status"], "online");
  EXPECT_EQ(card["title"], "Склад");
  EXPECT_TRUE(card["inventory"].is_object());
  ASSERT_TRUE(card["deployed"].is_object()) << card.dump();
  // A missing "failed" entry counts as an empty list.
  EXPECT_EQ(card["deployed"].value("failed", Json::array()), Json::array()) << card["deployed"].dump();
  const std::string report = card["deployed"]["log"].dump();
  for (const char* ready : {"RustDesk: готов, ID", "VNC: готов, порт 5900", "smartmontools: готов",
                            "Zabbix-агент: готов, отчитывается на zbx.velmo.test"}) {
    EXPECT_NE(report.find(ready), std::string::npos) << ready << "\n" << report;
  }
  // The first run uses the key once.
  EXPECT_EQ(Keys()[0]["uses"], 1);
  ExpectNoKey(key, first);

  // --- the second run, as a start-up script at the next boot ---
  Control("DELETE", "/_sim/requests");
  Run second = RunWithKey(keyPath);
  ExpectOutcome(second, 0, "уже в системе: карточка ПК-0500");
  // An empty raw request log shows the second run made no request at all, so the key's count stays
  // at 1.
  EXPECT_EQ(Control("GET", "/_sim/requests?raw=1"), Json::array());  // nothing sent at all
  EXPECT_EQ(Keys()[0]["uses"], 1);
  ExpectNoKey(key, second);
}

TEST_F(Rollout, RefusedKeysEndWithTheServersWordsAndInstallNothing) {
  // Each case spoils a fresh single-use key in its own way and names the server's detail the run
  // must end with.
  struct Case {
    const char* name;
    std::function<void(const Json& issued)> spoil;
    std::string detail;
  } cases[] = {
      {"expired", [](const Json& k) { Control("POST", "/_sim/rollout-keys/" + k["id"].get<std::string>() + "/expire"); },
       "срок ключа массовой установки истёк"},
      {"revoked", [](const Json& k) { Control("POST", "/_sim/rollout-keys/" + k["id"].get<std::string>() + "/revoke"); },
       "ключ массовой установки недействителен"},
      {"used up by another computer", [](const Json& k) {
         net::Request r;
         r.method = "POST";
         r.url = *net::ParseURL(SimURL() + "/api/v1/setup/register");
         r.timeout = std::chrono::seconds(10);
         // The key itself is the bearer token here, so this registration of another host uses up
         // the key's one use.
         r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + k["key"].get<std::string>()}};
         r.body = Json{{"client_id", "c-pet"}, {"hostname", "other-pc"}, {"kind", "pc"}}.dump();
         auto res = SimTransport()->Send(r);
         ASSERT_TRUE(res.ok());
         ASSERT_EQ(res->status, 200);
       },
       "ключ массовой установки исчерпан"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The simulator is reset per case, so keys and devices from the earlier case can't affect this
    // one.
    Control("POST", "/_sim/reset");
    const Json issued = Issue("c-pet", 1);
    c.spoil(issued);
    Run run = RunWithKey(KeyFile(issued, "c-pet", "ИП Петров"));
    // 1603 for every refusal, with the server's own words as the last line.
    ExpectOutcome(run, 1603, c.detail);
    EXPECT_TRUE(NothingInstalled());
    ExpectNoKey(issued["key"], run);
  }
}

TEST_F(Rollout, AComputerOfAnotherClientIsLeftAsItIs) {
  config::Config mine;
  mine.API = SimURL();
  mine.Token = "agent-token-of-another-client";
  mine.DeviceID = "r2";
  mine.Number = "0042";
  mine.ClientID = "c-rom";
  mine.ClientTitle = "ооо Ромашка-Сервис";
  // Save returns an error value, so false means this other client's config was written before the
  // run.
  ASSERT_FALSE(mine.Save());
  const Json issued = Issue("c-pet");
  Control("DELETE", "/_sim/requests");
  Run run = RunWithKey(KeyFile(issued, "c-pet", "ИП Петров"));
  ExpectOutcome(run, 1603, "компьютер привязан к клиенту «ооо Ромашка-Сервис»; перенести его может только инженер");
  // The run stops before any request, so the key is not even spent.
  EXPECT_EQ(Control("GET", "/_sim/requests?raw=1"), Json::array());
  auto after = config::Load();
  ASSERT_TRUE(after.ok());
  // The existing token and client are untouched, and no service is installed.
  EXPECT_EQ(after->Token, mine.Token);
  EXPECT_EQ(after->ClientID, "c-rom");
  EXPECT_FALSE(service::Installed());
}

TEST_F(Rollout, AHostNameConflictBindsTheCardFound) {
  // A card of the key's client that already carries this computer's name.
  const Json issued = Issue("c-rom");
  // The card is made with an engineer's session and force_new, carrying this host's name, the
  // number 0777 and kind laptop.
  const std::string session = Control("POST", "/_sim/session")["token"];
  net::Request r;
  r.method = "POST";
  r.url = *net::ParseURL(SimURL() + "/api/v1/setup/register");
  r.timeout = std::chrono::seconds(10);
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + session}};
  r.body = Json{{"client_id", "c-rom"}, {"hostname", Host()}, {"kind", "laptop"}, {"number", "0777"},
                {"force_new", true}}.dump();
  auto made = SimTransport()->Send(r);
  ASSERT_TRUE(made.ok());
  ASSERT_EQ(made->status, 200);
  const Json twin = Json::parse(net::ReadAtMost(*made->body, 1 << 20));
  // An empty deploy config, so the run installs no tools.
  Control("POST", "/_sim/deploy", Json::object());  // no tools: the binding is what counts here
  Control("DELETE", "/_sim/requests");

  Run run = RunWithKey(KeyFile(issued, "c-rom", "ооо Ромашка-Сервис"));
  ExpectOutcome(run, 0, "готово: компьютер в системе, карточка 0777");
  const Json sent = Logged("/api/v1/setup/register");
  // Two register requests are logged. Only the second is checked: it names the found card, keeps
  // its kind, sends no number of its own, and uses the key as its bearer token.
  ASSERT_EQ(sent.size(), 2u);
  const Json second = Json::parse(sent[1]["body"].get<std::string>());
  EXPECT_EQ(second["device_id"], twin["device_id"]);
  EXPECT_EQ(second["kind"], "laptop");
  EXPECT_FALSE(second.contains("number")) << second.dump();
  EXPECT_NE(sent[1].dump().find("Bearer " + issued["key"].get<std::string>()), std::string::npos);  // the key is the token
  EXPECT_EQ(config::Load().value_or(config::Config{}).DeviceID, twin["device_id"]);
}

TEST_F(Rollout, AForeignToolsBusyFolderAsksForARestart) {
  // The found VNC server is replaced (the key file says so); a file held
  // open keeps its folder, which the delayed delete takes after a restart.
  ASSERT_FALSE(standin::InstallForeignVNC());
  // Share mode 0 keeps any other open of the file from succeeding while this handle lives, so the
  // run can't remove the folder now.
  win::Handle busy(CreateFileW(win::Wide(standin::ProgramFiles("UltraVNC") + "\\held.log").c_str(), GENERIC_WRITE, 0,
                               nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(busy);
  Control("POST", "/_sim/deploy",
          {{"vnc", true}, {"vnc_msi_url", "/files/tightvnc.msi"}, {"vnc_port", 5900}, {"vnc_password", "{random8}"}});
  const Json issued = Issue("c-pet");
  Run run = RunWithKey(KeyFile(issued, "c-pet", "ИП Петров"));
  // The file is released only after the run has ended.
  busy.reset();
  // The card number is read from the saved config, so the expected line uses whatever number was
  // assigned.
  const std::string number = config::Load().value_or(config::Config{}).Number;
  // 3010 with this line means the run succeeded but a restart is needed to finish removing the old
  // programs.
  ExpectOutcome(run, 3010, "готово: карточка " + number + "; перезагрузка завершит удаление прежних программ");
  // The new VNC is still reported ready in the log despite the pending restart.
  EXPECT_NE(run.raw.find("VNC: готов, порт 5900"), std::string::npos) << run.raw;
}

TEST_F(Rollout, BadCommandLinesAndKeyFilesEndWith1639) {
  const Json issued = Issue("c-pet");
  const std::string key = issued["key"];
  const std::string broken = Work("broken.json");
  // Cut off before its closing brace, so it doesn't parse as a JSON object.
  ASSERT_FALSE(win::WriteFile(win::Wide(broken), "{\"velmo_rollout\": 1, \"api\": \"https://x\""));
  struct Case {
    const char* name;
    std::wstring args;
    std::map<std::wstring, std::optional<std::wstring>> env;
    std::string line;
  } cases[] = {
      {"the key on the command line", L"/unattended /key " + win::Wide(key), {},
       "командная строка: ключ в командной строке не принимается — его видят в списке процессов; укажите файл "
       "ключа: /keyfile <путь>"},
      {"the key in place of the file", L"/unattended /keyfile " + win::Wide(key), {},
       "командная строка: после /keyfile стоит сам ключ — нужен путь к файлу ключа"},
      {"a broken key file", L"/unattended /keyfile \"" + win::Wide(broken) + L"\"", {}, "файл ключа: не JSON-объект"},
      {"no key file", L"/unattended", {{L"VELMO_ROLLOUT_KEYFILE", std::nullopt}},
       "командная строка: нужен файл ключа: /keyfile <путь> или переменная VELMO_ROLLOUT_KEYFILE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run run = RunSetup(c.args, c.env);
    ExpectOutcome(run, 1639, c.line);
    // The key must not reach the log even when it was typed on the command line.
    ExpectNoKey(key, run);
  }
  // Checked once after all cases, since none of them may install anything.
  EXPECT_TRUE(NothingInstalled());
}

TEST_F(Rollout, AnotherInstallationRunningMeansRetryLater) {
  const Json issued = Issue("c-pet");
  // Windows Installer's mutex, held as msiexec holds it while it installs.
  win::Handle held(CreateMutexW(nullptr, TRUE, L"Global\\_MSIExecute"));
  ASSERT_TRUE(held);
  Control("DELETE", "/_sim/requests");
  Run run = RunWithKey(KeyFile(issued, "c-pet", "ИП Петров"));
  // Released after the run, before the checks, so the mutex does not outlive the test.
  ReleaseMutex(held.get());
  ExpectOutcome(run, 1618, "идёт другая установка (Windows Installer занят) — повторите позже");
  // The busy installer is found before any request is made.
  EXPECT_EQ(Control("GET", "/_sim/requests?raw=1"), Json::array());
  EXPECT_TRUE(NothingInstalled());
}

TEST_F(Rollout, TheWholeRunIsBounded) {
  const Json issued = Issue("c-pet");
  // The registration answers after 60 s; the run may take 3 s in all here.
  Control("POST", "/_sim/canned",
          {{"method", "POST"}, {"path", "/api/v1/setup/register"}, {"delay_ms", 60000}, {"count", 3}});
  const auto start = std::chrono::steady_clock::now();
  Run run = RunWithKey(KeyFile(issued, "c-pet", "ИП Петров"), {{L"VELMO_TEST_RUN_MS", L"3000"}});
  // The wall-clock bound is looser than the run's own 3 s limit, to leave time for start-up and
  // shutdown.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // "3s" in the line is the limit the run was given.
  ExpectOutcome(run, 1603, "общее время работы вышло (3s) — установка прервана");
  EXPECT_TRUE(NothingInstalled());
}

TEST_F(Rollout, WithoutAdministratorRightsNothingIsTried) {
  win::Handle token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()));
  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  // Without a linked token there is no limited token to start the run with, so the test is skipped
  // rather than failed.
  if (!GetTokenInformation(token.get(), TokenLinkedToken, &linked, sizeof linked, &size)) {
    GTEST_SKIP() << "no filtered token to start the run with";
  }
  // The handle now owns the linked token and closes it when the test ends.
  win::Handle filtered(linked.LinkedToken);
  const Json issued = Issue("c-pet");
  const std::string keyFile = KeyFile(issued, "c-pet", "ИП Петров");
  const std::string logPath = Work("run.log");
  DeleteFileW(win::Wide(logPath).c_str());
  App::Options opts;
  opts.exe = BuildPath(L"app\\velmo-setup.exe");
  opts.args = L"/unattended /keyfile \"" + win::Wide(keyFile) + L"\" /log \"" + win::Wide(logPath) + L"\"";
  // RunSetup can't pass a token, so the launch is built by hand here.
  opts.token = filtered.get();
  Control("DELETE", "/_sim/requests");
  auto app = App::Launch(opts);
  ASSERT_TRUE(app.ok());
  DWORD code = 0;
  // Up to 60 seconds; the run must stop on its own without any polling loop.
  ASSERT_TRUE(app->WaitExit(std::chrono::seconds(60), &code));
  EXPECT_EQ(code, 1603u);
  const std::vector<std::string> log = Lines(win::ReadFile(win::Wide(logPath)).value_or(""));
  ASSERT_FALSE(log.empty());
  // Only the exit code and the last log line are checked, not the status values ExpectOutcome
  // reads.
  EXPECT_EQ(Unstamped(log.back()), "нужны права администратора");
  // No request reaches the server when the run lacks administrator rights.
  EXPECT_EQ(Control("GET", "/_sim/requests?raw=1"), Json::array());
  EXPECT_TRUE(NothingInstalled());
}

}  // namespace
