// The RustDesk, TightVNC and BGInfo procedures without a machine: a fake
// records every step they take and answers as told, so the order, the
// lines, the files and the errors are checked exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "collect.h"
#include "core/format.h"
#include "deploy/bginfo/bginfo.h"
#include "deploy/rustdesk/rustdesk.h"
#include "deploy/vnc/vnc.h"
#include "deploy_plans.h"

using namespace velmo;
using namespace velmo::deploy;
using velmo::testing::Collect;
using Lines = std::vector<std::string>;

namespace {

constexpr char kBase[] = "https://velmo.test";
// Passed as the RustDesk permanent password in every RustDesk plan; ExpectNoSecret fails a test if
// this text shows up in any logged line or error message.
constexpr char kRustDeskPassword[] = "rd-Pa55word";
// The VNC password used by VNCPlan; ExpectNoSecret searches for it in the same way as the RustDesk
// one.
constexpr char kVNCPassword[] = "vnc-8chr";

// Joins with single blanks and no leading or trailing blank: {"a","b"} gives "a b", and an empty
// list gives "". The recorded calls and the expected lines use it alike, so both are rendered the
// same way.
std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// A machine in memory. Every step is recorded as one line in `calls`;
// answers come from the maps and queues, defaulting to success.
class FakeMachine final : public Machine {
 public:
  // SystemRoot and APPDATA give the two RustDesk config folders; ProgramFiles and ProgramW6432
  // name the same folder. Env returns "" for a missing name, so erasing an entry and setting it to
  // "" look the same to the code under test.
  std::map<std::string, std::string> env{{"ProgramFiles", "C:\\Program Files"},
                                         {"ProgramW6432", "C:\\Program Files"},
                                         {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
                                         {"SystemRoot", "C:\\Windows"},
                                         {"APPDATA", "C:\\Users\\eng\\AppData\\Roaming"}};
  // Only the default rustdesk.exe exists, so rustdeskExe succeeds unless a test clears or replaces
  // this set. FileExists records no call, so lookups never show up in `calls`.
  std::set<std::string> files{"C:\\Program Files\\RustDesk\\rustdesk.exe"};
  // Consulted only when dirs_error is empty; a folder listed here makes CreateDirs fail for that
  // path alone.
  std::set<std::string> unwritable;          // folders that cannot be created
  std::map<std::string, std::string> written;  // path -> content
  // Each starts as an empty Error, which tests as success; setting one makes the matching call
  // fail. fetch_error fails every Fetch, while download_error applies only to the URL in
  // download_fails_for.
  Error fetch_error, download_error, msi_error, autorun_error, dirs_error, move_error;
  std::string download_fails_for;              // the URL whose download fails
  // Run pops one answer per call; once the queue is empty, every further Run returns empty output
  // with no error.
  std::deque<winapps::RunResult> runs;         // answers to Run, in order; then success
  // Defaults to a complete removal, so RemoveVNC reports success unless a case sets a different
  // verdict.
  uninstall::Verdict removal{true, "снят"};
  // Returned as is by RestoreWallpaper; the BGInfo test shows each entry logged with a "BGInfo: "
  // prefix.
  std::vector<std::string> restored;
  Lines calls;
  // Fetch and Download both append here, so the index follows the order in which packages are
  // requested.
  std::vector<trust::PackageRule> rules;  // every download's checks, in order

  std::string Env(const std::string& name) override {
    auto it = env.find(name);
    return it == env.end() ? "" : it->second;
  }
  bool FileExists(const std::string& path) override { return files.count(path) != 0; }
  // The call is recorded before the failure check, so failed attempts still appear in the trace;
  // dirs_error fails every folder and takes precedence over `unwritable`.
  Error CreateDirs(const std::string& dir) override {
    calls.push_back("CreateDirs " + dir);
    if (dirs_error) return dirs_error;
    return unwritable.count(dir) ? Error::New("отказано в доступе") : Error();
  }
  // Never fails; the last content written to a path wins, and the RustDesk test compares it with
  // rustdeskConfig's text.
  Error WriteFile(const std::string& path, std::string_view bytes) override {
    calls.push_back("WriteFile " + path);
    written[path] = std::string(bytes);
    return Error();
  }
  // Only records the path; tests count these lines to tell whether a downloaded package was
  // cleaned up.
  void RemoveFile(const std::string& path) override { calls.push_back("RemoveFile " + path); }
  // On success the caller's Package, taken by reference, now points at the target; on move_error
  // the path is left unchanged.
  Error MoveHeld(Package& package, const std::string& to) override {
    calls.push_back("MoveHeld " + package.path + " " + to);
    if (move_error) return move_error;
    package.path = to;
    return Error();
  }
  // Logs "качаю <url>" through the caller's log before any failure check, so even a failed fetch
  // leaves that line. The package path is the fixed temp folder plus `name`, e.g.
  // velmo-rustdesk.msi gives C:\ProgramData\Velmo\tmp\velmo-rustdesk.msi.
  Result<Package> Fetch(const std::string& url, const std::string& name, const trust::PackageRule& rule,
                        const LogFunc& log) override {
    calls.push_back("Fetch " + url + " " + name);
    rules.push_back(rule);
    log("качаю %s", url);
    if (fetch_error) return fetch_error;
    return Package{"C:\\ProgramData\\Velmo\\tmp\\" + name, nullptr};
  }
  // The minimum size is part of the recorded line, e.g. "... Bginfo64.exe.new 1048576". The log
  // function is unused, so downloads add no lines.
  Result<Package> Download(const std::string& url, const std::string& path, uint64_t minimum,
                           const trust::PackageRule& rule, const LogFunc&) override {
    calls.push_back(Format("Download %s %s %d", url, path, minimum));
    rules.push_back(rule);
    if (url == download_fails_for) return download_error;
    return Package{path, nullptr};
  }
  // Properties follow after one blank only when there are any, so an install with none records
  // "MsiInstall <pkg>" with no trailing blank.
  Error MsiInstall(const std::string& package, const std::vector<std::string>& properties) override {
    calls.push_back("MsiInstall " + package + (properties.empty() ? "" : " " + Joined(properties)));
    return msi_error;
  }
  winapps::RunResult Run(Duration limit, const std::string& program, const std::vector<std::string>& args) override {
    // %v renders durations as they appear in the expectations, such as "30s" and "2m0s". The full
    // arguments, passwords included, go into `calls`; ExpectNoSecret checks only logged lines and
    // errors, never this trace.
    calls.push_back(Format("Run %v %s %s", limit, program, Joined(args)));
    if (runs.empty()) return {"", Error()};
    winapps::RunResult r = std::move(runs.front());
    runs.pop_front();
    return r;
  }
  // Never fails and logs nothing, so a test cannot see a failed restart from here.
  void RestartService(const std::string& name, const LogFunc&) override { calls.push_back("RestartService " + name); }
  // Records the pause and returns at once, so a full twenty-attempt ID wait costs no time.
  void Sleep(Duration pause) override { calls.push_back(Format("Sleep %v", pause)); }
  uninstall::Verdict RemoveVNC(const LogFunc& log) override {
    calls.push_back("RemoveVNC");
    // This fixed line appears in the VNC expectations between the removal announcement and the
    // install line.
    log("VNC: снимаю «UltraVNC»");
    return removal;
  }
  std::vector<std::string> RestoreWallpaper() override {
    calls.push_back("RestoreWallpaper");
    return restored;
  }
  // Drop, name and the whole command line are recorded together, so one expected string checks all
  // three.
  Error ReplaceAutorun(const std::string& drop, const std::string& name, const std::string& data) override {
    calls.push_back("ReplaceAutorun " + drop + " " + name + " " + data);
    return autorun_error;
  }

  // Only the calls that begin with `kind`.
  Lines Calls(const std::string& kind) const {
    // rfind(kind, 0) == 0 is a prefix test: "Run" matches "Run 30s ...", and "Download " (with its
    // blank) matches only download lines.
    Lines out;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(out),
                 [&](const std::string& c) { return c.rfind(kind, 0) == 0; });
    return out;
  }
};

// A run that succeeded and printed `output`.
winapps::RunResult Answer(std::string output) { return {std::move(output), Error()}; }
// A run that failed with exit code `code`; the expected messages show ExitStatus(5) rendering as
// "exit status 5".
winapps::RunResult Exit(uint32_t code, std::string output = "") { return {std::move(output), winapps::ExitStatus(code)}; }

// With a relay and an API server of its own, and a short key.
plan::Deploy RustDeskPlan() {
  // The RustDesk host comes from the helper; every expected settings text and line below shows it
  // as rd.velmo.test.
  plan::Deploy p = velmo::testing::WithRustDesk({}, kRustDeskPassword);
  p.RustDeskRelay = "relay.velmo.test";
  // Used verbatim as the key value; every expected settings file carries exactly this string.
  p.RustDeskKey = "S2V5PQ==";
  p.RustDeskAPI = "https://rd.velmo.test:21114";
  return p;
}

// The machine's own wait: the fake's pauses take no time.
const RustDeskIDWait kWait{};

// No line, and no error text, holds a password.
void ExpectNoSecret(const Lines& lines, const Error& err = Error()) {
  // Each password is looked for in every line and in the error message; an empty Error contributes
  // an empty message.
  for (const char* secret : {kRustDeskPassword, kVNCPassword}) {
    for (const std::string& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(err.Message().find(secret), std::string::npos) << err.Message();
  }
}

// --- RustDesk: the settings file ---------------------------------------------

TEST(RustDeskConfig, TheExactFile) {
  // `want` is the exact file text, compared byte for byte, section header and trailing newline
  // included.
  struct Case {
    const char* what;
    std::string relay, api;
    std::string want;
  } cases[] = {
      {"relay and API given", "relay.velmo.test", "https://rd.velmo.test:21114",
       "rendezvous_server = 'rd.velmo.test'\nnat_type = 1\nserial = 0\n\n[options]\n"
       "custom-rendezvous-server = 'rd.velmo.test'\nrelay-server = 'relay.velmo.test'\nkey = 'S2V5PQ=='\n"
       "api-server = 'https://rd.velmo.test:21114'\nverification-method = 'use-permanent-password'\n"},
      {"no relay: the ID server relays", "", "https://rd.velmo.test:21114",
       "rendezvous_server = 'rd.velmo.test'\nnat_type = 1\nserial = 0\n\n[options]\n"
       "custom-rendezvous-server = 'rd.velmo.test'\nrelay-server = 'rd.velmo.test'\nkey = 'S2V5PQ=='\n"
       "api-server = 'https://rd.velmo.test:21114'\nverification-method = 'use-permanent-password'\n"},
      {"no API: verification follows the key", "relay.velmo.test", "",
       "rendezvous_server = 'rd.velmo.test'\nnat_type = 1\nserial = 0\n\n[options]\n"
       "custom-rendezvous-server = 'rd.velmo.test'\nrelay-server = 'relay.velmo.test'\nkey = 'S2V5PQ=='\n"
       "verification-method = 'use-permanent-password'\n"},
  };
  for (const Case& c : cases) {
    plan::Deploy p = RustDeskPlan();
    p.RustDeskRelay = c.relay;
    p.RustDeskAPI = c.api;
    // The three cases show the rules: an empty relay makes relay-server repeat the host, and an
    // empty API drops the api-server line while the other lines stay.
    Result<std::string> content = rustdeskConfig(p);
    ASSERT_TRUE(content.ok()) << c.what;
    EXPECT_EQ(*content, c.want) << c.what;
    // Lines end in LF only; a CR anywhere in the text fails the case.
    EXPECT_EQ(content->find('\r'), std::string::npos);
  }
}

TEST(RustDeskConfig, AValueThatWouldBreakOutOfItsQuotesIsRefused) {
  struct Case {
    // A pointer to a plan member, so one loop can put a bad value into any of the four string
    // fields.
    std::string plan::Deploy::*field;
    // The values hold a quote plus newline, a quote alone, a CR and an embedded NUL; the NUL
    // survives only because the string is built with an explicit length of 5.
    std::string value;
    const char* name;
  } cases[] = {
      {&plan::Deploy::RustDeskHost, "rd.velmo.test'\nrelay-server = 'evil.test", "rustdesk_host"},
      {&plan::Deploy::RustDeskRelay, "it's", "rustdesk_relay"},
      {&plan::Deploy::RustDeskKey, "key\r", "rustdesk_key"},
      {&plan::Deploy::RustDeskAPI, std::string("api\0x", 5), "rustdesk_api"},
  };
  for (const Case& c : cases) {
    plan::Deploy p = RustDeskPlan();
    p.*c.field = c.value;
    Result<std::string> content = rustdeskConfig(p);
    ASSERT_FALSE(content.ok()) << c.name;
    // The message names the plan key, such as rustdesk_key, and never the offending value.
    EXPECT_EQ(content.error().Message(),
              Format("настройки клиента: значение %s из плана содержит кавычку или перевод строки", c.name));
  }
  // Tabs, blanks, Cyrillic and double quotes stay as given.
  plan::Deploy p = RustDeskPlan();
  // Tab, blank, Cyrillic and double quotes are not among the refused characters, so this key still
  // builds a file.
  p.RustDeskKey = "ключ\t\"x\" y";
  ASSERT_TRUE(rustdeskConfig(p).ok());
}

TEST(RustDeskConfig, FoldersAndProfileCount) {
  // SystemRoot gives the LocalService profile folder and APPDATA the user's, in that order.
  EXPECT_EQ(rustdeskConfigDirs("C:\\Windows", "C:\\Users\\eng\\AppData\\Roaming"),
            (Lines{"C:\\Windows\\ServiceProfiles\\LocalService\\AppData\\Roaming\\RustDesk\\config",
                   "C:\\Users\\eng\\AppData\\Roaming\\RustDesk\\config"}));
  // A trailing backslash on SystemRoot is not doubled, and an empty APPDATA drops the user folder.
  EXPECT_EQ(rustdeskConfigDirs("C:\\Windows\\", ""),
            Lines{"C:\\Windows\\ServiceProfiles\\LocalService\\AppData\\Roaming\\RustDesk\\config"});
  // An empty SystemRoot drops the service folder, leaving only the APPDATA one.
  EXPECT_EQ(rustdeskConfigDirs("", "D:\\r"), Lines{"D:\\r\\RustDesk\\config"});

  struct Case {
    const char* what;
    bool appdata;
    std::set<std::string> unwritable;
    std::string want;  // the line, or the error
  } cases[] = {
      {"both profiles", true, {}, "RustDesk: прописан сервер rd.velmo.test (профилей: 2)"},
      {"no APPDATA", false, {}, "RustDesk: прописан сервер rd.velmo.test (профилей: 1)"},
      {"service profile not writable", true,
       {"C:\\Windows\\ServiceProfiles\\LocalService\\AppData\\Roaming\\RustDesk\\config"},
       "RustDesk: прописан сервер rd.velmo.test (профилей: 1)"},
      {"neither", true,
       {"C:\\Windows\\ServiceProfiles\\LocalService\\AppData\\Roaming\\RustDesk\\config",
        "C:\\Users\\eng\\AppData\\Roaming\\RustDesk\\config"},
       "не удалось записать настройки клиента"},
  };
  for (const Case& c : cases) {
    FakeMachine m;
    if (!c.appdata) m.env.erase("APPDATA");
    m.unwritable = c.unwritable;
    Lines lines;
    Error err = writeRustDeskConfig(m, Collect(lines), RustDeskPlan());
    // On success the first logged line is compared, otherwise the error text; the count in the
    // line is the number of profiles written, e.g. 1 when the service folder refuses.
    EXPECT_EQ(err ? err.Message() : lines.at(0), c.want) << c.what;
    for (const auto& [path, content] : m.written) {
      // "\\RustDesk2.toml" is 15 characters, so the check reads the last 15 characters of each
      // written path.
      EXPECT_EQ(path.substr(path.size() - 15), "\\RustDesk2.toml");
      EXPECT_EQ(content, *rustdeskConfig(RustDeskPlan()));
    }
  }
}

// --- RustDesk: executable and ID ---------------------------------------------

TEST(RustDeskExe, FirstProgramFilesFolderThatHasIt) {
  FakeMachine m;
  // Only the 32-bit Program Files copy exists, so the earlier folders are passed over.
  m.files = {"C:\\Program Files (x86)\\RustDesk\\rustdesk.exe"};
  EXPECT_EQ(*rustdeskExe(m), "C:\\Program Files (x86)\\RustDesk\\rustdesk.exe");
  // With ProgramFiles blanked, the ProgramW6432 copy wins over the x86 one that still exists, so
  // ProgramW6432 is tried before ProgramFiles(x86).
  m.env["ProgramFiles"] = "";
  m.env["ProgramW6432"] = "D:\\Apps";
  m.files.insert("D:\\Apps\\RustDesk\\rustdesk.exe");
  EXPECT_EQ(*rustdeskExe(m), "D:\\Apps\\RustDesk\\rustdesk.exe");
  m.files.clear();
  // With no copy anywhere, the error reads as if the installer had run.
  EXPECT_EQ(rustdeskExe(m).error().Message(), "установщик отработал, но rustdesk.exe не найден");
}

TEST(RustDeskID, IsDigits) {
  // Only ASCII digits count: empty text, a blank, a letter, a sign and Arabic-Indic digits are all
  // refused.
  for (const char* yes : {"0", "123456789"}) EXPECT_TRUE(isDigits(yes)) << yes;
  for (const char* no : {"", " 123456", "12345a", "١٢٣٤٥٦", "-123456"}) EXPECT_FALSE(isDigits(no)) << no;
}

TEST(RustDeskID, AttemptsAndAnswers) {
  const std::string exe = "C:\\Program Files\\RustDesk\\rustdesk.exe";
  struct Case {
    const char* what;
    // Twenty answers are queued, the last given one repeated, so "late after failures" sees
    // Exit(1), "12345", "starting", then "123456" from the fourth run on.
    std::vector<winapps::RunResult> answers;  // then the last one again
    std::string want;                        // the ID or the error
    size_t runs;
  } cases[] = {
      {"nine digits and a blank line at once", {Answer("517263849\n\n")}, "517263849", 1},
      {"blanks around the first line", {Answer("  517263849 \r\nready")}, "517263849", 1},
      {"late after failures and short answers", {Exit(1), Answer("12345"), Answer("starting"), Answer("123456")},
       "123456", 4},
      {"five digits every time", {Answer("12345")}, "клиент не сообщил свой ID за минуту (ответ: 12345)", 20},
      {"failing every time", {Exit(2, "ошибка")}, "клиент не сообщил свой ID за минуту (ответ: пусто)", 20},
      {"a failure keeps the earlier answer", {Answer("12345"), Exit(1)},
       "клиент не сообщил свой ID за минуту (ответ: 12345)", 20},
      {"an empty answer", {Answer("")}, "клиент не сообщил свой ID за минуту (ответ: пусто)", 20},
  };
  for (const Case& c : cases) {
    FakeMachine m;
    // std::min pins the index at the last answer, e.g. a single answer fills all twenty slots.
    for (size_t i = 0; i < 20; ++i) m.runs.push_back(c.answers[std::min(i, c.answers.size() - 1)]);
    Result<std::string> id = rustdeskID(m, exe, kWait);
    // The error quotes the last non-failing answer, so "12345" followed by nineteen failures still
    // reports 12345, and no answer at all reads as "пусто".
    EXPECT_EQ(id ? *id : id.error().Message(), c.want) << c.what;
    EXPECT_EQ(m.Calls("Run").size(), c.runs) << c.what;
    // Every attempt asks with a 30 s limit; only the first is compared.
    EXPECT_EQ(m.Calls("Run")[0], "Run 30s " + exe + " --get-id");
    // A pause after every run without an ID, the twentieth included.
    EXPECT_EQ(m.Calls("Sleep").size(), id ? c.runs - 1 : 20u) << c.what;
    if (!m.Calls("Sleep").empty()) {
      EXPECT_EQ(m.Calls("Sleep")[0], "Sleep 3s");
    }
  }
}

// --- RustDesk: the procedure -------------------------------------------------

TEST(InstallRustDesk, FreshInstallInOrderAndThePackageIsRemoved) {
  FakeMachine m;
  // The first answer goes to the --password run and the second to the first --get-id, so the ID is
  // read on the first try.
  m.runs = {Answer(""), Answer("517263849")};
  Lines lines;
  Result<std::string> id =
      installRustDesk(m, Found{}, kBase, RustDeskPlan(), Decision{.TakeRustDesk = true}, Collect(lines), kWait);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(*id, "517263849");
  const std::string pkg = "C:\\ProgramData\\Velmo\\tmp\\velmo-rustdesk.msi";
  const std::string exe = "C:\\Program Files\\RustDesk\\rustdesk.exe";
  // The package is removed right after MsiInstall, before the settings are written; then the
  // password is set with a 2-minute limit, the service restarted, and the ID read.
  EXPECT_EQ(m.calls,
            (Lines{"Fetch https://velmo.test/files/rustdesk.msi velmo-rustdesk.msi",
                   "MsiInstall " + pkg,
                   "RemoveFile " + pkg,
                   "CreateDirs C:\\Windows\\ServiceProfiles\\LocalService\\AppData\\Roaming\\RustDesk\\config",
                   "WriteFile C:\\Windows\\ServiceProfiles\\LocalService\\AppData\\Roaming\\RustDesk\\config\\RustDesk2.toml",
                   "CreateDirs C:\\Users\\eng\\AppData\\Roaming\\RustDesk\\config",
                   "WriteFile C:\\Users\\eng\\AppData\\Roaming\\RustDesk\\config\\RustDesk2.toml",
                   Format("Run 2m0s %s --password %s", exe, kRustDeskPassword),
                   "RestartService RustDesk",
                   "Run 30s " + exe + " --get-id"}));
  // Neither the password nor the settings text is logged; the Run call carrying the password
  // appears only in `calls`.
  EXPECT_EQ(lines, (Lines{"качаю https://velmo.test/files/rustdesk.msi", "RustDesk: ставлю",
                          "RustDesk: прописан сервер rd.velmo.test (профилей: 2)",
                          "RustDesk: задаю постоянный пароль"}));
}

TEST(InstallRustDesk, ThePackageIsCheckedAsThePlanSays) {
  FakeMachine m;
  m.runs = {Answer(""), Answer("517263849")};
  plan::Deploy p = RustDeskPlan();
  // Sixty-four uppercase hex digits; the rule's expected digest prints back in lowercase, so case
  // is not significant in the plan value.
  p.RustDeskMSISHA256 = std::string(64, 'A');
  p.RequireSigned = true;
  Lines lines;
  ASSERT_TRUE(installRustDesk(m, Found{}, kBase, p, Decision{}, Collect(lines), kWait).ok());
  // Exactly one rule, since only the MSI is fetched.
  ASSERT_EQ(m.rules.size(), 1u);
  EXPECT_EQ(m.rules[0].tool, "RustDesk");
  ASSERT_TRUE(m.rules[0].expected);
  EXPECT_EQ(trust::Hex(*m.rules[0].expected), std::string(64, 'a'));
  // The MSI is marked as a file that can carry a signature, and the plan's RequireSigned reaches
  // the rule.
  EXPECT_TRUE(m.rules[0].signable && m.rules[0].requireSigned);
}

TEST(InstallRustDesk, TakeOverWhenFoundAndTicked) {
  struct Case {
    const char* what;
    Found found;
    bool take;
    bool fetches;
  } cases[] = {
      {"found and ticked: taken over", {.RustDesk = "RustDesk 1.2.6"}, true, false},
      {"found, box cleared: installed afresh", {.RustDesk = "RustDesk 1.2.6"}, false, true},
      {"none found: installed whatever the box", {}, true, true},
  };
  for (const Case& c : cases) {
    FakeMachine m;
    m.runs = {Answer(""), Answer("517263849")};
    Lines lines;
    Result<std::string> id =
        installRustDesk(m, c.found, kBase, RustDeskPlan(), Decision{.TakeRustDesk = c.take}, Collect(lines), kWait);
    ASSERT_TRUE(id.ok()) << c.what;
    // Taking over skips fetch, install and cleanup together; the restart happens in every case.
    EXPECT_EQ(m.Calls("Fetch").size(), c.fetches ? 1u : 0u) << c.what;
    EXPECT_EQ(m.Calls("MsiInstall").size(), c.fetches ? 1u : 0u) << c.what;
    EXPECT_EQ(m.Calls("RemoveFile").size(), c.fetches ? 1u : 0u) << c.what;
    EXPECT_EQ(m.Calls("RestartService"), Lines{"RestartService RustDesk"}) << c.what;
    if (!c.fetches) {
      // The takeover line is the first line and names the found title as given.
      EXPECT_EQ(lines.at(0),
                "RustDesk: на машине уже есть «RustDesk 1.2.6» — переношу его на наш сервер, не переустанавливая");
    }
  }
}

TEST(InstallRustDesk, EveryFailureStopsThereWithItsTextAndNoPassword) {
  struct Case {
    const char* what;
    // Captureless lambdas convert to this function pointer; each setup may change the machine, the
    // plan or both.
    void (*setup)(FakeMachine&, plan::Deploy&);
    std::string want;
    bool removes_package;
  } cases[] = {
      {"download", [](FakeMachine& m, plan::Deploy&) { m.fetch_error = Error::New("сервер ответил 404 Not Found"); },
       "сервер ответил 404 Not Found", false},
      {"msiexec 1638",
       [](FakeMachine& m, plan::Deploy&) { m.msi_error = Error::New("на машине уже стоит другая версия (msiexec 1638)"); },
       "на машине уже стоит другая версия (msiexec 1638)", true},
      {"msiexec echoing the password",
       [](FakeMachine& m, plan::Deploy&) {
         // The wrapped exit status keeps its text while the password after it is masked as *** in
         // the final message.
         m.msi_error = Errorf("%w (%s)", winapps::ExitStatus(1603), std::string("bad ") + kRustDeskPassword);
       },
       "exit status 1603 (bad ***)", true},
      {"no executable", [](FakeMachine& m, plan::Deploy&) { m.files.clear(); },
       "установщик отработал, но rustdesk.exe не найден", true},
      {"no profile writable", [](FakeMachine& m, plan::Deploy&) { m.dirs_error = Error::New("нет"); },
       "не удалось записать настройки клиента", true},
      {"password refused", [](FakeMachine& m, plan::Deploy&) { m.runs = {Exit(5, std::string("no ") + kRustDeskPassword)}; },
       "пароль не задан: exit status 5", true},
      {"password overruns",
       [](FakeMachine& m, plan::Deploy&) { m.runs = {{"", Error::New("не уложился в 2m0s")}}; },
       "пароль не задан: не уложился в 2m0s", true},
      {"no ID", [](FakeMachine& m, plan::Deploy&) { m.runs = {Answer("")}; for (int i = 0; i < 20; ++i) m.runs.push_back(Answer("123")); },
       "клиент не сообщил свой ID за минуту (ответ: 123)", true},
      {"a value the settings file cannot hold: nothing done",
       [](FakeMachine&, plan::Deploy& p) { p.RustDeskHost = "x'\n[evil]"; },
       "настройки клиента: значение rustdesk_host из плана содержит кавычку или перевод строки", false},
      {"a package path that could leave the server",
       [](FakeMachine&, plan::Deploy& p) { p.RustDeskMSIURL = ".evil.test/x.msi"; },
       "путь загрузки из плана должен начинаться с одного «/»: «.evil.test/x.msi»", false},
  };
  // A fresh machine and plan per case, so one case's setup never leaks into the next.
  for (const Case& c : cases) {
    FakeMachine m;
    plan::Deploy p = RustDeskPlan();
    c.setup(m, p);
    Lines lines;
    Result<std::string> id = installRustDesk(m, Found{}, kBase, p, Decision{}, Collect(lines), kWait);
    ASSERT_FALSE(id.ok()) << c.what;
    EXPECT_EQ(id.error().Message(), c.want) << c.what;
    // The package is removed exactly when the fetch succeeded; a download failure and the two
    // plan-value refusals, which stop before any fetch, remove nothing.
    EXPECT_EQ(m.Calls("RemoveFile").size(), c.removes_package ? 1u : 0u) << c.what;
    // The password-refused case feeds the password into Run's output, yet neither the lines nor
    // the error may carry it.
    ExpectNoSecret(lines, id.error());
  }
}

TEST(InstallRustDesk, AFailedRestartIsNoFailure) {
  // The fake's restart writes nothing; the machine's writes its warning line
  // (tested with the machine). The procedure goes on to the ID either way.
  FakeMachine m;
  // The fake's restart cannot fail; this checks only that the procedure reaches the ID after it.
  m.runs = {Answer(""), Answer("517263849")};
  Lines lines;
  EXPECT_TRUE(installRustDesk(m, Found{}, kBase, RustDeskPlan(), Decision{}, Collect(lines), kWait).ok());
}

// --- TightVNC ----------------------------------------------------------------

plan::Deploy VNCPlan(int port) { return velmo::testing::WithVNC({}, port, kVNCPassword); }

TEST(VNC, FifteenPropertiesInOrder) {
  for (int port : {0, 5901}) {
    // Port 0 means the default 5900; any other port is used as given.
    const int want = port == 0 ? 5900 : port;
    // The password appears twice, as the VNC password and as the control password, and wallpaper
    // removal is switched off.
    EXPECT_EQ(vncProperties(VNCPlan(port)),
              (Lines{"ADDLOCAL=Server", "SERVER_REGISTER_AS_SERVICE=1", "SERVER_ADD_FIREWALL_EXCEPTION=1",
                     "SERVER_ALLOW_SAS=1", "SET_USECONTROLAUTHENTICATION=1", "VALUE_OF_USECONTROLAUTHENTICATION=1",
                     "SET_USEVNCAUTHENTICATION=1", "VALUE_OF_USEVNCAUTHENTICATION=1", "SET_PASSWORD=1",
                     std::string("VALUE_OF_PASSWORD=") + kVNCPassword, "SET_CONTROLPASSWORD=1",
                     std::string("VALUE_OF_CONTROLPASSWORD=") + kVNCPassword, "SET_RFBPORT=1",
                     Format("VALUE_OF_RFBPORT=%d", want), "SET_REMOVEWALLPAPER=0"}));
    EXPECT_EQ(vncPort(VNCPlan(port)), want);
  }
}

TEST(VNC, FoundServersRemovedFirstOrLeftAsTheyAre) {
  const std::string pkg = "C:\\ProgramData\\Velmo\\tmp\\velmo-tightvnc.msi";
  // Built from the port-0 plan's properties, the same plan the loop passes to installVNC.
  const std::string install = "MsiInstall " + pkg + " " + Joined(vncProperties(VNCPlan(0)));
  struct Case {
    const char* what;
    Found found;
    bool replace;
    uninstall::Verdict removal;
    Lines want_calls;
    Lines want_lines;
    std::string want_error;
  } cases[] = {
      {"nothing found: no removal whatever the box", {}, false, {},
       {"Fetch https://velmo.test/files/tightvnc.msi velmo-tightvnc.msi", install, "RemoveFile " + pkg,
        "RestartService tvnserver"},
       {"качаю https://velmo.test/files/tightvnc.msi", "VNC: ставлю TightVNC, порт 5900"}, ""},
      {"two found, replace ticked: one line naming both, one removal", {.VNC = {"UltraVNC 1.4.3.6", "RealVNC 7.0"}},
       true, {true, "снят"},
       {"Fetch https://velmo.test/files/tightvnc.msi velmo-tightvnc.msi", "RemoveVNC", install, "RemoveFile " + pkg,
        "RestartService tvnserver"},
       {"качаю https://velmo.test/files/tightvnc.msi", "VNC: снимаю найденный (UltraVNC 1.4.3.6, RealVNC 7.0)",
        "VNC: снимаю «UltraVNC»", "VNC: ставлю TightVNC, порт 5900"},
       ""},
      {"removal incomplete: a warning, then the install", {.VNC = {"UltraVNC"}}, true,
       {false, "осталось: служба uvnc_service"},
       {"Fetch https://velmo.test/files/tightvnc.msi velmo-tightvnc.msi", "RemoveVNC", install, "RemoveFile " + pkg,
        "RestartService tvnserver"},
       {"качаю https://velmo.test/files/tightvnc.msi", "VNC: снимаю найденный (UltraVNC)", "VNC: снимаю «UltraVNC»",
        "VNC: прежний снялся не полностью (осталось: служба uvnc_service) — порт 5900 может остаться занят",
        "VNC: ставлю TightVNC, порт 5900"},
       ""},
      {"found, box cleared: every title named, nothing done", {.VNC = {"UltraVNC 1.4.3.6", "TigerVNC Server"}}, false,
       {}, {}, {}, "на машине уже есть UltraVNC 1.4.3.6, TigerVNC Server, инженер оставил его как есть"},
  };
  for (const Case& c : cases) {
    FakeMachine m;
    m.removal = c.removal;
    Lines lines;
    Error err = installVNC(m, c.found, kBase, VNCPlan(0), Decision{.ReplaceVNC = c.replace}, Collect(lines));
    // A successful run returns an empty Error, whose message is "".
    EXPECT_EQ(err.Message(), c.want_error) << c.what;
    // The MsiInstall line carries the password in its properties; ExpectNoSecret below does not
    // look at `calls`.
    EXPECT_EQ(m.calls, c.want_calls) << c.what;
    EXPECT_EQ(lines, c.want_lines) << c.what;
    ExpectNoSecret(lines, err);
  }
}

TEST(VNC, FailuresKeepThePasswordOutAndRemoveThePackage) {
  struct Case {
    const char* what;
    void (*setup)(FakeMachine&, plan::Deploy&);
    std::string want;
    bool removes_package;
    // Whether the found server was removed before the failure.
    bool removes_foreign;
  } cases[] = {
      // What did not arrive, or failed its checks, costs the machine nothing.
      {"download", [](FakeMachine& m, plan::Deploy&) { m.fetch_error = Error::New("скачалось всего 10 байт"); },
       "скачалось всего 10 байт", false, false},
      {"a package that fails its digest",
       [](FakeMachine& m, plan::Deploy&) {
         // A typed refusal comes back with its text unchanged, with no prefix added.
         m.fetch_error = Error::Typed("VNC: контрольная сумма не совпала — файл удалён, ничего не запущено",
                                      trust::Refused{});
       },
       "VNC: контрольная сумма не совпала — файл удалён, ничего не запущено", false, false},
      {"a digest in the plan that is not one: nothing is downloaded",
       [](FakeMachine&, plan::Deploy& p) { p.VNCMSISHA256 = "abc"; },
       "«vnc_msi_sha256» в плане — не 64 шестнадцатеричные цифры", false, false},
      {"msiexec with the password on its first line",
       [](FakeMachine& m, plan::Deploy&) {
         // The masked message shows that removal of the found server and cleanup of the package
         // both happened before the install failed.
         m.msi_error = Errorf("%w (%s)", winapps::ExitStatus(1603), std::string("VALUE_OF_PASSWORD=") + kVNCPassword);
       },
       "exit status 1603 (VALUE_OF_PASSWORD=***)", true, true},
      {"a package path that could leave the server: the found server stays",
       [](FakeMachine&, plan::Deploy& p) { p.VNCMSIURL = "//evil.test/x.msi"; },
       "путь загрузки из плана должен начинаться с одного «/»: «//evil.test/x.msi»", false, false},
  };
  for (const Case& c : cases) {
    FakeMachine m;
    plan::Deploy p = VNCPlan(5901);
    c.setup(m, p);
    Lines lines;
    // Every case has a found server with replacement ticked, so the RemoveVNC count shows how far
    // the procedure got.
    Error err = installVNC(m, Found{.VNC = {"UltraVNC"}}, kBase, p, Decision{.ReplaceVNC = true}, Collect(lines));
    EXPECT_EQ(err.Message(), c.want) << c.what;
    EXPECT_EQ(m.Calls("RemoveFile").size(), c.removes_package ? 1u : 0u) << c.what;
    EXPECT_EQ(m.Calls("RemoveVNC").size(), c.removes_foreign ? 1u : 0u) << c.what;
    // The service is restarted on no failure path.
    EXPECT_TRUE(m.Calls("RestartService").empty()) << c.what;
    ExpectNoSecret(lines, err);
  }
}

// --- BGInfo ------------------------------------------------------------------

plan::Deploy BGInfoPlan() { return velmo::testing::WithBGInfo({}); }

TEST(BGInfo, FolderAndCommandLine) {
  // The folder is always the given root plus \Velmo.
  EXPECT_EQ(bginfoDir("D:\\Programs"), "D:\\Programs\\Velmo");
  // An empty root falls back to C:\Program Files\Velmo.
  EXPECT_EQ(bginfoDir(""), "C:\\Program Files\\Velmo");
  // Both paths quoted even without a blank.
  EXPECT_EQ(bginfoCommand("C:\\V\\Bginfo64.exe", "C:\\V\\velmo.bgi"),
            "\"C:\\V\\Bginfo64.exe\" \"C:\\V\\velmo.bgi\" /timer:0 /silent /nolicprompt");
}

TEST(BGInfo, RestoreDownloadsAutorunAndDrawing) {
  FakeMachine m;
  // The expected folder stays C:\Program Files\Velmo, which both ProgramW6432 and bginfoDir's
  // empty-root fallback give.
  m.env.erase("ProgramFiles");
  m.restored = {"автозапуск надписи на обоях убран", "обои возвращены (1 польз.)"};
  Lines lines;
  // The last argument is the drawing limit: 120 s, recorded as "2m0s" on the final Run.
  ASSERT_FALSE(InstallBGInfo(m, kBase, Collect(lines), BGInfoPlan(), std::chrono::seconds(120)));
  const std::string dir = "C:\\Program Files\\Velmo";
  const std::string exe = dir + "\\Bginfo64.exe", cfg = dir + "\\velmo.bgi";
  // Both files whole under names of their own and checked before anything
  // on the desktop changes; the number gives way only after BGInfo's Run value.
  EXPECT_EQ(m.calls, (Lines{"CreateDirs " + dir,
                            "Download https://velmo.test/files/bginfo/Bginfo64.exe " + exe + ".new 1048576",
                            "Download https://velmo.test/files/bginfo/velmo.bgi " + cfg + ".new 16",
                            "MoveHeld " + exe + ".new " + exe, "MoveHeld " + cfg + ".new " + cfg,
                            "ReplaceAutorun VelmoNumber VelmoBGInfo " + bginfoCommand(exe, cfg), "RestoreWallpaper",
                            "Run 2m0s " + exe + " " + cfg + " /timer:0 /silent /nolicprompt"}));
  // Each line from RestoreWallpaper is logged with the "BGInfo: " prefix, and the closing line
  // names the configuration path.
  EXPECT_EQ(lines, (Lines{"BGInfo: качаю", "BGInfo: автозапуск надписи на обоях убран",
                          "BGInfo: обои возвращены (1 польз.)", "BGInfo: установлен, конфиг " + cfg}));
  // The program is checked for a signature, the configuration only by its digest.
  ASSERT_EQ(m.rules.size(), 2u);
  // The rules follow download order: the program first, the configuration second.
  EXPECT_TRUE(m.rules[0].signable);
  EXPECT_FALSE(m.rules[1].signable);
  EXPECT_EQ(m.rules[0].tool, "BGInfo");
}

TEST(BGInfo, FailuresAndTheDrawingWarning) {
  struct Case {
    const char* what;
    void (*setup)(FakeMachine&, plan::Deploy&);
    std::string want_error;  // empty: success
    // On success, the line just before the closing "установлен" line; on failure, the last line;
    // empty means no line at all.
    std::string want_line;   // the last line but one, or the last line on failure
  } cases[] = {
      {"folder", [](FakeMachine& m, plan::Deploy&) { m.dirs_error = Error::New("отказано в доступе"); },
       "отказано в доступе", ""},
      {"executable too short",
       [](FakeMachine& m, plan::Deploy&) {
         m.download_fails_for = "https://velmo.test/files/bginfo/Bginfo64.exe";
         m.download_error = Error::New("скачалось всего 10 байт, ожидалось хотя бы 1048576 — файл битый или не тот");
       },
       "скачать BGInfo: скачалось всего 10 байт, ожидалось хотя бы 1048576 — файл битый или не тот", "BGInfo: качаю"},
      {"configuration too short",
       [](FakeMachine& m, plan::Deploy&) {
         m.download_fails_for = "https://velmo.test/files/bginfo/velmo.bgi";
         m.download_error = Error::New("скачалось всего 10 байт, ожидалось хотя бы 16 — файл битый или не тот");
       },
       "скачать конфиг BGInfo: скачалось всего 10 байт, ожидалось хотя бы 16 — файл битый или не тот",
       "BGInfo: качаю"},
      {"a refused program: its reason as it is, the wallpaper number stays",
       [](FakeMachine& m, plan::Deploy&) {
         m.download_fails_for = "https://velmo.test/files/bginfo/Bginfo64.exe";
         // A typed refusal is passed through without the "скачать BGInfo: " prefix the size
         // failures receive.
         m.download_error = Error::Typed("BGInfo: без подписи, а план требует подписи — файл удалён, ничего не запущено",
                                         trust::Refused{});
       },
       "BGInfo: без подписи, а план требует подписи — файл удалён, ничего не запущено", "BGInfo: качаю"},
      {"Run key", [](FakeMachine& m, plan::Deploy&) { m.autorun_error = Error::New("Отказано в доступе. (5)"); },
       "Отказано в доступе. (5)", "BGInfo: качаю"},
      {"a file cannot be moved into place",
       [](FakeMachine& m, plan::Deploy&) { m.move_error = Error::New("заменить Bginfo64.exe: занят"); },
       "заменить Bginfo64.exe: занят", "BGInfo: качаю"},
      {"a path that could leave the server: the wallpaper number stays",
       [](FakeMachine&, plan::Deploy& p) { p.BGInfoConfigURL = "@evil.test/velmo.bgi"; },
       "скачать конфиг BGInfo: путь загрузки из плана должен начинаться с одного «/»: «@evil.test/velmo.bgi»", ""},
      {"drawing fails now: a warning only", [](FakeMachine& m, plan::Deploy&) { m.runs = {Exit(1)}; }, "",
       "BGInfo: сейчас не нарисовал (exit status 1), появится при следующем входе"},
      {"drawing overruns: a warning only",
       [](FakeMachine& m, plan::Deploy&) { m.runs = {{"", Error::New("не уложился в 2m0s")}}; }, "",
       "BGInfo: сейчас не нарисовал (не уложился в 2m0s), появится при следующем входе"},
  };
  for (const Case& c : cases) {
    FakeMachine m;
    plan::Deploy p = BGInfoPlan();
    c.setup(m, p);
    Lines lines;
    // No limit is passed here, so the drawing uses the procedure's default one.
    Error err = InstallBGInfo(m, kBase, Collect(lines), p);
    EXPECT_EQ(err.Message(), c.want_error) << c.what;
    // A failed or overrunning drawing is only a warning: the procedure still succeeds and logs the
    // closing line.
    if (c.want_error.empty()) {
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines[lines.size() - 2], c.want_line) << c.what;
      EXPECT_EQ(lines.back(), "BGInfo: установлен, конфиг C:\\Program Files\\Velmo\\velmo.bgi");
    } else if (!c.want_line.empty()) {
      EXPECT_EQ(lines.back(), c.want_line) << c.what;
      // Skipped when the autorun failed, because by then both files have already been moved into
      // place.
      if (!m.autorun_error) {
        // Nothing on the desktop changed, and no file is left half-way.
        EXPECT_TRUE(m.Calls("RestoreWallpaper").empty()) << c.what;
        EXPECT_TRUE(m.Calls("ReplaceAutorun").empty()) << c.what;
        for (const std::string& d : m.Calls("Download ")) {
          // Cuts the path between " C:" and the last blank, e.g. "Download <url>
          // C:\...\velmo.bgi.new 16" gives "C:\...\velmo.bgi.new".
          const std::string part = d.substr(d.find(" C:") + 1, d.rfind(' ') - d.find(" C:") - 1);
          // Every ".new" file from an earlier download is removed exactly once; the last download
          // is exempt from this check.
          EXPECT_TRUE(m.Calls("RemoveFile " + part).size() == 1 || d == m.Calls("Download ").back()) << c.what << d;
        }
      }
    } else {
      // Cases with no expected line fail before "BGInfo: качаю", so nothing at all is logged and
      // the wallpaper is never restored.
      EXPECT_TRUE(lines.empty()) << c.what;
      EXPECT_TRUE(m.Calls("RestoreWallpaper").empty()) << c.what;
    }
  }
}

}  // namespace
