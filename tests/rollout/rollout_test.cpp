// The unattended run without a machine: what the command line and the key
// file may hold, what the rules make of an enrolled or a new computer, and
// the whole run on a scripted machine, with the exit code and the outcome
// line an engine sees, and the key never in a line.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/errors.h"
#include "core/format.h"
#include "rollout/command_line.h"
#include "rollout/exit_codes.h"
#include "rollout/key_file.h"
#include "rollout/run.h"

using namespace velmo;
using namespace velmo::rollout;
using Lines = std::vector<std::string>;

namespace {

// The prefix and 64 letters are enough for LooksLikeKey to accept it, so every refusal below is
// tested with a value the parser must recognise as a key and must never echo back.
const std::string kKey = "vrk_" + std::string(64, 'a');

// ---------------------------------------------------------- command line

TEST(CommandLine, ModesAndTheirSwitches) {
  // Each row gives an argument list and an optional environment value for the key file, which
  // ParseInvocation takes as its second argument, together with the mode and the two paths it must
  // produce; an empty expected path means none was given.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> env;
    Mode mode;
    std::string keyFile, logFile;
  } cases[] = {
      {"no arguments: the wizard", {}, std::nullopt, Mode::Wizard, "", ""},
      {"issuing a key", {"/rollout-key"}, std::nullopt, Mode::IssueKey, "", ""},
      {"unattended", {"/unattended", "/keyfile", "\\\\srv\\velmo$\\key.json"}, std::nullopt, Mode::Unattended,
       "\\\\srv\\velmo$\\key.json", ""},
      {"dashes, any case, a log", {"-UNATTENDED", "-KeyFile", "k.json", "/LOG", "C:\\l.log"}, std::nullopt,
       Mode::Unattended, "k.json", "C:\\l.log"},
      {"the key file from the environment", {"/unattended"}, "D:\\key.json", Mode::Unattended, "D:\\key.json", ""},
      {"/keyfile wins over the environment", {"/unattended", "/keyfile", "a.json"}, "b.json", Mode::Unattended,
       "a.json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ASSERT ends the row on a failed parse, so the three checks below never reach into a Result
    // that holds an error.
    Result<Invocation> inv = ParseInvocation(c.args, c.env);
    ASSERT_TRUE(inv.ok()) << inv.error().Message();
    EXPECT_EQ(inv->mode, c.mode);
    EXPECT_EQ(inv->keyFile, c.keyFile);
    EXPECT_EQ(inv->logFile, c.logFile);
  }
}

TEST(CommandLine, RefusedWithBadInputAndNeverRepeatingAKey) {
  // Every row must be refused with the bad-input exit code and a message containing the given
  // phrase, whether the fault is a missing file, a key given in place of a file, or a malformed
  // switch list.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> env;
    std::string says;
  } cases[] = {
      {"no key file", {"/unattended"}, std::nullopt, "нужен файл ключа"},
      {"an empty variable is none", {"/unattended"}, "", "нужен файл ключа"},
      {"/key with the key", {"/unattended", "/key", kKey}, std::nullopt, "ключ в командной строке не принимается"},
      {"/key=value", {"/unattended", "/key=" + kKey}, std::nullopt, "ключ в командной строке не принимается"},
      {"the key as a bare argument", {"/unattended", "/keyfile", "k.json", kKey}, std::nullopt, "похож на ключ"},
      {"the key in place of the file", {"/unattended", "/keyfile", kKey}, std::nullopt, "стоит сам ключ"},
      {"the key in the variable", {"/unattended"}, kKey, "стоит сам ключ"},
      {"/keyfile without a path", {"/unattended", "/keyfile"}, std::nullopt, "нужен путь"},
      {"/keyfile followed by a switch", {"/unattended", "/keyfile", "/log", "x"}, std::nullopt, "нужен путь"},
      {"twice", {"/unattended", "/unattended", "/keyfile", "k"}, std::nullopt, "дважды"},
      {"/keyfile without /unattended: no window either", {"/keyfile", "k"}, std::nullopt, "только вместе с /unattended"},
      {"a typo", {"/unatended", "/keyfile", "k"}, std::nullopt, "параметр №1 не понят"},
      {"a stray value", {"/unattended", "/keyfile", "k", "extra"}, std::nullopt, "параметр №4 не понят"},
      {"both modes", {"/unattended", "/rollout-key", "/keyfile", "k"}, std::nullopt, "вместе не бывают"},
  };
  // SCOPED_TRACE tags any failure with the row's name, so a table of fourteen rows still shows
  // which row broke.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Invocation> inv = ParseInvocation(c.args, c.env);
    ASSERT_FALSE(inv.ok());
    EXPECT_EQ(ExitCodeOf(inv.error()), kExitBadInput);
    EXPECT_NE(inv.error().Message().find(c.says), std::string::npos) << inv.error().Message();
    // Only the 64 letters after the prefix are searched for, so a message that repeated the key
    // with its prefix altered or cut off would still fail the row.
    EXPECT_EQ(inv.error().Message().find(kKey.substr(4)), std::string::npos) << inv.error().Message();
  }
}

// LogPathOf reads only /log from a list that ParseInvocation refuses, so the refusal itself can
// still be written to the requested log. The value must look like a path: a key-like value or
// another switch gives nullopt, as does /log with nothing after it.
TEST(CommandLine, ARefusedCommandLineStillNamesItsLog) {
  EXPECT_EQ(LogPathOf({"/unattended", "/key", kKey, "/log", "C:\\l.log"}), "C:\\l.log");
  EXPECT_EQ(LogPathOf({"/log", kKey}), std::nullopt);
  EXPECT_EQ(LogPathOf({"/log"}), std::nullopt);
  EXPECT_EQ(LogPathOf({"/log", "/unattended"}), std::nullopt);
}

// As the cases show, the prefix matches in either case, 32 characters after it are accepted and 31
// are not, a value with a backslash and an extension counts as a path, and 64 letters without the
// prefix are not a key.
TEST(CommandLine, WhatLooksLikeAKey) {
  EXPECT_TRUE(LooksLikeKey(kKey));
  EXPECT_TRUE(LooksLikeKey("VRK_" + std::string(32, 'Z')));
  EXPECT_FALSE(LooksLikeKey("vrk_" + std::string(31, 'a')));   // too short to be one
  EXPECT_FALSE(LooksLikeKey("vrk_keys\\" + std::string(40, 'a') + ".json"));  // a path
  EXPECT_FALSE(LooksLikeKey(std::string(64, 'a')));
}

// -------------------------------------------------------------- key file

KeyFile SampleKey() {
  // Every member is filled so the round trip below compares them all. The name "PC-01" matches
  // FakeMachine::Hostname, so the run finds number 0001, and "nb-07" has an empty title so
  // BuildRequest can be shown falling back to the host name.
  KeyFile k;
  k.API = "https://velmo.example.ru";
  k.Key = kKey;
  k.ClientID = "crm/205";
  k.ClientTitle = "ООО «Ромашка»";
  k.ExpiresAt = "2026-12-23T10:55:00Z";
  k.Kind = "laptop";
  k.Tariff = "rmk";
  k.Wallpaper = false;
  k.ReplaceFound = true;
  k.numbers = {{"PC-01", {"0001", "Бухгалтерия"}}, {"nb-07", {"0007", ""}}};
  return k;
}

TEST(KeyFile, WrittenAndReadBackWithTheMembersInOrder) {
  // The expected prefix fixes the written order: the version marker 1 first, then api, then key.
  const std::string text = KeyFileText(SampleKey());
  EXPECT_TRUE(text.starts_with("{\n  \"velmo_rollout\": 1,\n  \"api\": \"https://velmo.example.ru\",\n  \"key\": "))
      << text;
  EXPECT_NE(text.find("\"client_title\": \"ООО «Ромашка»\""), std::string::npos);  // UTF-8, not \u escapes
  Result<KeyFile> k = ParseKeyFile(text);
  ASSERT_TRUE(k.ok()) << k.error().Message();
  const KeyFile want = SampleKey();
  EXPECT_EQ(k->API, want.API);
  EXPECT_EQ(k->Key, want.Key);
  EXPECT_EQ(k->ClientID, want.ClientID);
  EXPECT_EQ(k->ClientTitle, want.ClientTitle);
  EXPECT_EQ(k->ExpiresAt, want.ExpiresAt);
  EXPECT_EQ(k->Kind, "laptop");
  EXPECT_EQ(k->Tariff, "rmk");
  EXPECT_FALSE(k->Wallpaper);
  EXPECT_TRUE(k->ReplaceFound);
  EXPECT_EQ(k->numbers, want.numbers);
  // A byte-order mark and a trailing "/" of the address are accepted.
  std::string edited = "\xEF\xBB\xBF" + text;
  // The 17 characters replaced are the host name and its closing quote (16 + 1), so the address
  // becomes "velmo.example.ru//" and the parse must strip both trailing slashes.
  edited.replace(edited.find("velmo.example.ru\""), 17, "velmo.example.ru//\"");
  Result<KeyFile> again = ParseKeyFile(edited);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->API, "https://velmo.example.ru");
}

TEST(KeyFile, BrokenFilesAreBadInputNamingTheMemberNotTheKey) {
  // Each row edits a fresh copy of this parsed JSON, so one row's change never leaks into the
  // next.
  nlohmann::json good = nlohmann::json::parse(KeyFileText(SampleKey()));
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> edit;
    std::string says;
  } cases[] = {
      {"not ours", [](auto& j) { j.erase("velmo_rollout"); }, "это не файл ключа"},
      {"a later version", [](auto& j) { j["velmo_rollout"] = 2; }, "версия 2"},
      {"plain http", [](auto& j) { j["api"] = "http://velmo.example.ru"; }, "«api»"},
      {"no key", [](auto& j) { j.erase("key"); }, "нет поля «key»"},
      {"a key with a line break", [](auto& j) { j["key"] = kKey + "\r\nX-Evil: 1"; }, "не похоже на ключ"},
      {"a key of another type", [](auto& j) { j["key"] = 12; }, "«key» должно быть текстом"},
      {"an unknown kind", [](auto& j) { j["kind"] = "server"; }, "«kind»"},
      {"wallpaper as text", [](auto& j) { j["wallpaper"] = "yes"; }, "«wallpaper» должно быть true или false"},
      {"no replace_found", [](auto& j) { j.erase("replace_found"); }, "нет поля «replace_found»"},
      {"numbers as a list", [](auto& j) { j["numbers"] = nlohmann::json::array(); }, "«numbers» должно быть объектом"},
      {"an entry without its number", [](auto& j) { j["numbers"]["pc-9"] = {{"title", "x"}}; }, "нужен номер"},
      {"one name in two spellings", [](auto& j) { j["numbers"]["pc-01"] = {{"number", "9"}}; }, "одно и то же имя"},
      {"a blank in a name", [](auto& j) { j["numbers"]["pc 9"] = {{"number", "9"}}; }, "пробел"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json j = good;
    c.edit(j);
    Result<KeyFile> k = ParseKeyFile(j.dump());
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(ExitCodeOf(k.error()), kExitBadInput);
    EXPECT_NE(k.error().Message().find(c.says), std::string::npos) << k.error().Message();
    // Here the whole key, prefix included, is what must not appear, since the rows feed it to the
    // parser in place.
    EXPECT_EQ(k.error().Message().find(kKey), std::string::npos);
  }
  // These inputs fail before any member is read: text that is not JSON, a top-level array, a
  // string with a byte that is not valid UTF-8, and text one byte over kMaxKeyFileBytes. Each must
  // still map to bad input.
  for (const std::string& junk : {std::string("not json"), std::string("[1]"), std::string("{\"a\":\"\xFF\"}"),
                                  std::string(kMaxKeyFileBytes + 1, ' ')}) {
    Result<KeyFile> k = ParseKeyFile(junk);
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(ExitCodeOf(k.error()), kExitBadInput);
  }
}

TEST(NumbersFile, GoodLinesAreTakenAndEveryBadOneIsNamedByItsLine) {
  const std::string text =
      "\xEF\xBB\xBF# имя;номер;описание\r\n"
      "PC-01;0001;Бухгалтерия\r\n"
      "\r\n"
      "  nb-07 ; 0007 \r\n"
      "pc-02\r\n"                  // 5: no number
      "pc-03;;x\r\n"               // 6: empty number
      "pc-04;4;a;b\r\n"            // 7: four fields
      "pc 05;5\r\n"                // 8: a blank in the name
      "PC-01;0009\r\n"             // 9: the same name again
      "pc-06;\xCF\xEA\r\n"         // 10: Windows-1251, not UTF-8
      "ПК-Склад;0010;склад";       // the last line without a line break
  // ParseNumbers does not stop at a bad line. It keeps every good one and gives one problem text
  // per bad line, in file order.
  NumbersFile f = ParseNumbers(text);
  EXPECT_EQ(f.numbers, (Numbers{{"PC-01", {"0001", "Бухгалтерия"}}, {"nb-07", {"0007", ""}},
                                {"ПК-Склад", {"0010", "склад"}}}));
  EXPECT_EQ(f.problems, (Lines{"строка 5: нужно «имя;номер» или «имя;номер;описание»", "строка 6: нет номера",
                               "строка 7: нужно «имя;номер» или «имя;номер;описание»",
                               "строка 8: в имени компьютера пробел, «;» или управляющий символ",
                               "строка 9: PC-01 уже было в строке 2",
                               "строка 10: не UTF-8 (сохраните файл в кодировке UTF-8)"}));
  // Looked up by this computer's name, letter case ignored (Cyrillic too).
  EXPECT_EQ(NumberFor(f.numbers, "pc-01")->Number, "0001");
  EXPECT_EQ(NumberFor(f.numbers, "пк-склад")->Number, "0010");
  // The full DNS name does not match the short name "PC-01", and an empty name matches nothing.
  EXPECT_FALSE(NumberFor(f.numbers, "pc-01.corp.local"));
  EXPECT_FALSE(NumberFor(f.numbers, ""));
}

// ----------------------------------------------------------------- rules

TEST(Rules, WhatAnEnrolmentRecordMakesOfTheRun) {
  const KeyFile key = SampleKey();
  // "mine" agrees with the key file on server and client. Each variant below changes one thing:
  // the client, the server, or the client ID cleared as in a record without its client.
  const Enrolment mine{key.API, "dev-7", "0042", key.ClientID, key.ClientTitle};
  Enrolment otherClient = mine;
  otherClient.ClientID = "crm/9";
  otherClient.ClientTitle = "ИП Петров";
  Enrolment otherServer = mine;
  otherServer.API = "https://test.velmo.example.ru";
  Enrolment legacy = mine;
  legacy.ClientID.clear();
  struct Case {
    const char* name;
    std::optional<Enrolment> record;
    bool running;
    Path path;
    std::string text, deviceID;
  } cases[] = {
      {"not enrolled", std::nullopt, false, Path::Enrol, "", ""},
      {"this client, agent running", mine, true, Path::Done, "уже в системе: карточка 0042", ""},
      {"this client, agent stopped", mine, false, Path::Reenrol, "", "dev-7"},
      {"another client", otherClient, true, Path::Refuse,
       "компьютер привязан к клиенту «ИП Петров»; перенести его может только инженер", ""},
      {"another server", otherServer, true, Path::Refuse,
       "компьютер заведён на другом сервере (https://test.velmo.example.ru); перенести его может только инженер", ""},
      {"a record without its client", legacy, true, Path::AskServer, "", "dev-7"},
  };
  // Decide maps the record and agent state to a path. With no record it enrols. For this client it
  // is done if the agent runs and enrols again with the record's device ID if not. Another client
  // or server is refused by name. A record with no client ID asks the server and carries the
  // device ID.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Choice got = Decide(c.record, c.running, key);
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.deviceID, c.deviceID);
  }

  // A record without its client: the server's answer for the key decides.
  api::DeviceState same;
  same.ClientID = key.ClientID;
  // Resolve settles the ask-server case. A server client ID equal to the key's gives Done or
  // Reenrol, depending on whether the agent runs.
  EXPECT_EQ(Resolve(legacy, true, key, same).path, Path::Done);
  EXPECT_EQ(Resolve(legacy, false, key, same).path, Path::Reenrol);
  const auto refused = [](int status, const char* detail) {
    return Result<api::DeviceState>(Error::Typed("x", api::RefusedError(status, detail)));
  };
  // A 403 gets the run's own wording rather than the server's detail, a 401 passes the server's
  // detail through, and any other refusal, such as 404, is still Refuse.
  EXPECT_EQ(Resolve(legacy, true, key, refused(403, "ключ массовой установки выдан для другого клиента")).text,
            "компьютер привязан к другому клиенту; перенести его может только инженер");
  EXPECT_EQ(Resolve(legacy, true, key, refused(401, "срок ключа массовой установки истёк")).text,
            "срок ключа массовой установки истёк");
  EXPECT_EQ(Resolve(legacy, true, key, refused(404, "устройство не найдено")).path, Path::Refuse);
}

TEST(Rules, TheRegistrationTakesTheFilesChoices) {
  KeyFile key = SampleKey();
  deploy::Found found;
  found.VNC = {"UltraVNC"};
  deploy::Decision d;
  // BuildRequest also fills the Decision passed by reference. With replace_found true and a VNC
  // server detected, both WantVNC and d.ReplaceVNC come out set, while the number and title come
  // from the "numbers" entry for "pc-01".
  api::RegisterRequest listed = BuildRequest(key, {Path::Enrol, "", ""}, "pc-01", {"10.0.0.5"}, found, d);
  EXPECT_EQ(listed.ClientID, "crm/205");
  EXPECT_EQ(listed.Number, "0001");
  EXPECT_EQ(listed.Title, "Бухгалтерия");
  EXPECT_EQ(listed.Kind, "laptop");
  EXPECT_EQ(listed.Tariff, "rmk");
  EXPECT_EQ(listed.Platform, "windows");
  EXPECT_EQ(listed.Addresses, Lines{"10.0.0.5"});
  EXPECT_TRUE(listed.WantVNC && listed.WantRustDesk && listed.WantZabbix);
  EXPECT_TRUE(d.ReplaceVNC);

  // Not listed: the host name is number and title; replace_found false keeps
  // the VNC server found, and families not found are still taken.
  key.ReplaceFound = false;
  // d is reused from the call above, and ReplaceVNC now reads false, so each call sets the
  // Decision afresh rather than adding to it.
  api::RegisterRequest unlisted = BuildRequest(key, {Path::Enrol, "", ""}, "WS-99", {}, found, d);
  EXPECT_EQ(unlisted.Number, "WS-99");
  EXPECT_EQ(unlisted.Title, "WS-99");
  EXPECT_FALSE(unlisted.WantVNC);
  EXPECT_FALSE(d.ReplaceVNC);
  EXPECT_TRUE(unlisted.WantRustDesk && d.TakeRustDesk && unlisted.WantZabbix && d.ReplaceZabbix);

  // A listed computer without a title gets its host name.
  EXPECT_EQ(BuildRequest(key, {Path::Enrol, "", ""}, "NB-07", {}, {}, d).Title, "NB-07");

  // Enrolled again: the record's card, nothing a new card would carry.
  api::RegisterRequest again = BuildRequest(key, {Path::Reenrol, "", "dev-7"}, "pc-01", {}, {}, d);
  EXPECT_EQ(again.DeviceID, "dev-7");
  EXPECT_TRUE(again.Number.empty() && again.Title.empty() && again.Tariff.empty());
}

// ----------------------------------------------------------- the run

// A machine and a server whose answers a test scripts; it records calls.
class FakeMachine : public Machine {
 public:
  // The fields down to "states" are inputs a test sets before the run. Their defaults describe an
  // elevated, idle, unenrolled machine with a valid key file, so each row changes only what it
  // tests.
  bool elevated = true;
  Result<std::string> keyFile = KeyFileText(SampleKey());
  bool busy = false;
  std::optional<Enrolment> record;
  bool running = false;
  deploy::Found found;
  Error installError;
  bool restart = false;
  std::deque<Result<api::RegisterResponse>> registrations;
  // This is only the answer to a State query made before Install, the record's card. It defaults
  // to an error.
  Result<api::DeviceState> cardKind = Error::New("нет");
  std::vector<std::string> states;  // statuses of the watch, the last repeats

  // The fields from here on record what the run did and are read back by the assertions.
  std::vector<api::RegisterRequest> registered;
  std::vector<std::string> tokensUsed;
  std::optional<setup::Params> installed;
  std::optional<api::DeployedRequest> reported;
  int stateQueries = 0;
  // Fake time moves only in Sleep, so a watch of minutes ends instantly and deterministically.
  std::chrono::steady_clock::time_point clock{};

  bool Elevated() override { return elevated; }
  Result<std::string> ReadKeyFile(const std::string&) override { return keyFile; }
  bool InstallerBusy() override { return busy; }
  std::string Hostname() override { return "PC-01"; }
  std::optional<Enrolment> Record() override { return record; }
  bool AgentRunning() override { return running; }
  deploy::Found Detect() override { return found; }
  std::vector<std::string> Addresses() override { return {"10.0.0.5"}; }
  // The logged line carries both secrets through the run's own log function, so the assertions can
  // require that they come out as "***". OnDeployed is then called with a RustDesk ID and an
  // address before the scripted error, which is default-constructed unless a row sets it, is
  // returned.
  Error Install(const LogFunc& log, const setup::Params& p) override {
    installed = p;
    // A careless line with both secrets in it must not reach the log.
    log("отладка: ключ %s, токен %s", kKey, p.Token);
    if (p.OnDeployed) p.OnDeployed("123 456 789", "10.0.0.5", {}, {"VNC: готов, порт 5900"});
    return installError;
  }
  bool RestartPending() override { return restart; }
  void Sleep(Duration d) override { clock += d; }
  std::chrono::steady_clock::time_point Now() override { return clock; }
  // Each call takes the next scripted answer in order, and a call with none scripted gets an
  // error. The key passed as bearer token is recorded for the check that it is the rollout key
  // throughout.
  Result<api::RegisterResponse> Register(const std::string&, const std::string& key,
                                         const api::RegisterRequest& req) override {
    tokensUsed.push_back(key);
    registered.push_back(req);
    if (registrations.empty()) return Error::New("no answer scripted");
    Result<api::RegisterResponse> r = registrations.front();
    registrations.pop_front();
    return r;
  }
  Error Deployed(const std::string&, const std::string& key, const std::string&,
                 const api::DeployedRequest& report) override {
    tokensUsed.push_back(key);
    reported = report;
    return Error();
  }
  Result<api::DeviceState> State(const std::string&, const std::string& key, const std::string&) override {
    tokensUsed.push_back(key);
    // Before Install has recorded its parameters, a State query can only be the run asking for the
    // record's card. After it, the queries belong to the watch.
    if (installed == std::nullopt) return cardKind;  // asked before the install: the record's card
    api::DeviceState s;
    // The index is clamped to the last entry: with states {"new","new","online"} the third and
    // later queries read "online", and with no states every query reads "new". stateQueries counts
    // only queries made after the install.
    s.Status = states.empty() ? "new" : states[std::min<size_t>(static_cast<size_t>(stateQueries), states.size() - 1)];
    ++stateQueries;
    return s;
  }
  // True once any of Register, Deployed or State was called, since each records the token it was
  // given.
  bool TalkedToServer() const { return !tokensUsed.empty(); }
};

// Answer is a successful registration whose agent token the run must pass to Install but never
// log.
api::RegisterResponse Answer(const std::string& number) {
  api::RegisterResponse r;
  r.DeviceID = "dev-1";
  r.AgentToken = "agent-token-0123456789";
  r.Number = number;
  return r;
}

struct Ran {
  Outcome outcome;
  Lines lines;
};

// Every log call is formatted and kept as one line. The invocation's key file path is fixed, and
// the version string given here opens the first line.
Ran RunOn(FakeMachine& m, Limits limits = {}) {
  Ran ran;
  LogFunc log([&](std::string_view format, std::span<const FmtArg> args) {
    ran.lines.push_back(FormatArgs(format, args));
  });
  ran.outcome = Run(m, Invocation{Mode::Unattended, "C:\\keys\\office.json", ""}, log, limits, "velmo-setup 0.2.0");
  return ran;
}

TEST(Run, ANewComputerIsEnrolledWithTheFilesChoicesAndTheKey) {
  FakeMachine m;
  m.registrations.push_back(Answer("0001"));
  // The agent reports "online" at the third query, so the watch makes exactly three queries.
  m.states = {"new", "new", "online"};
  Ran r = RunOn(m);
  EXPECT_EQ(r.outcome.code, kExitDone);
  EXPECT_EQ(r.outcome.text, "готово: компьютер в системе, карточка 0001");
  EXPECT_EQ(r.outcome.number, "0001");
  ASSERT_EQ(m.registered.size(), 1u);
  EXPECT_EQ(m.registered[0].Number, "0001");  // from "numbers", by this computer's name
  // This covers Register, Deployed and State alike; any other token would fail the loop.
  for (const std::string& t : m.tokensUsed) EXPECT_EQ(t, kKey);  // the key is the bearer token throughout
  ASSERT_TRUE(m.installed);
  EXPECT_EQ(m.installed->ClientID, "crm/205");
  EXPECT_EQ(m.installed->ClientTitle, "ООО «Ромашка»");
  EXPECT_FALSE(m.installed->Wallpaper);
  EXPECT_EQ(m.installed->Token, "agent-token-0123456789");
  ASSERT_TRUE(m.reported);
  EXPECT_EQ(m.reported->RustDeskID, "123 456 789");
  EXPECT_EQ(m.stateQueries, 3);
  EXPECT_EQ(r.lines.front(), "velmo-setup 0.2.0: установка без участия инженера, файл ключа C:\\keys\\office.json");
  EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), "компьютер PC-01, клиент ООО «Ромашка», номер 0001 (из файла ключа)"),
            r.lines.end());
  // Install's careless debug line must appear with both secrets masked, and the loop below checks
  // that neither raw secret is in any line.
  EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), "отладка: ключ ***, токен ***"), r.lines.end());
  for (const std::string& l : r.lines) {
    EXPECT_EQ(l.find(kKey), std::string::npos) << l;
    EXPECT_EQ(l.find("agent-token-0123456789"), std::string::npos) << l;
  }
}

TEST(Run, OutcomesAndExitCodes) {
  const KeyFile key = SampleKey();
  const Enrolment mine{key.API, "dev-7", "0042", key.ClientID, key.ClientTitle};
  const Enrolment theirs{key.API, "dev-9", "0099", "crm/9", "ИП Петров"};
  // The error's message carries the status, yet the expected outcome texts are the bare detail.
  // Only the untyped network error gets the "регистрация: " prefix.
  const auto refusal = [](int status, const char* detail) {
    return Result<api::RegisterResponse>(
        Error::Typed(Format("%d: %s", status, detail), api::RefusedError(status, detail)));
  };
  struct Case {
    const char* name;
    // Each row changes the default machine, then checks the exit code, the outcome text, whether
    // the server was contacted and whether Install ran. The first five rows must end without any
    // server call.
    std::function<void(FakeMachine&)> set;
    int code;
    std::string text;
    bool server, install;
  } cases[] = {
      {"not elevated", [](auto& m) { m.elevated = false; }, kExitFailed, "нужны права администратора", false, false},
      {"a key file that cannot be read", [](auto& m) { m.keyFile = Error::New("доступ запрещён"); }, kExitBadInput,
       "файл ключа C:\\keys\\office.json не читается: доступ запрещён", false, false},
      {"a broken key file", [](auto& m) { m.keyFile = std::string("{}"); }, kExitBadInput,
       "файл ключа: нет поля «velmo_rollout» — это не файл ключа", false, false},
      {"another installation running", [](auto& m) { m.busy = true; }, kExitBusy,
       "идёт другая установка (Windows Installer занят) — повторите позже", false, false},
      {"enrolled here, agent running: a start-up script at every boot",
       [&](auto& m) { m.record = mine; m.running = true; }, kExitDone, "уже в системе: карточка 0042", false, false},
      {"enrolled to another client", [&](auto& m) { m.record = theirs; m.running = true; }, kExitFailed,
       "компьютер привязан к клиенту «ИП Петров»; перенести его может только инженер", false, false},
      {"an expired key", [&](auto& m) { m.registrations.push_back(refusal(401, "срок ключа массовой установки истёк")); },
       kExitFailed, "срок ключа массовой установки истёк", true, false},
      {"a used-up key", [&](auto& m) { m.registrations.push_back(refusal(403, "ключ массовой установки исчерпан")); },
       kExitFailed, "ключ массовой установки исчерпан", true, false},
      {"a network failure", [](auto& m) { m.registrations.push_back(Error::New("не удалось после 3 попыток: тайм-аут")); },
       kExitFailed, "регистрация: не удалось после 3 попыток: тайм-аут", true, false},
      {"the install sequence fails", [](auto& m) {
         m.registrations.push_back(Answer("0001"));
         m.installError = Error::New("скачать агента: сервер ответил 404 Not Found");
       }, kExitFailed, "установка прервана: скачать агента: сервер ответил 404 Not Found", true, true},
      {"a foreign tool's leftovers wait for a restart", [](auto& m) {
         m.registrations.push_back(Answer("0001"));
         m.states = {"online"};
         m.restart = true;
       }, kExitRestart, "готово: карточка 0001; перезагрузка завершит удаление прежних программ", true, true},
      {"the agent does not report within the watch", [](auto& m) { m.registrations.push_back(Answer("0001")); },
       kExitDone, "готово: компьютер в системе, карточка 0001", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    c.set(m);
    Ran r = RunOn(m);
    EXPECT_EQ(r.outcome.code, c.code);
    EXPECT_EQ(r.outcome.text, c.text);
    EXPECT_EQ(m.TalkedToServer(), c.server);
    EXPECT_EQ(m.installed.has_value(), c.install);
  }
}

TEST(Run, AConflictBindsTheCardTheServerNames) {
  // The first registration fails with a typed conflict naming card 0003. The run must register
  // again bound to that card's device and kind, sending nothing a new card would carry, which
  // makes two Register calls.
  FakeMachine m;
  api::ConflictError dupe;
  dupe.Code = "hostname_dupe";
  dupe.Message = "компьютер PC-01 уже есть в карточке 0003";
  dupe.DeviceID = "dev-3";
  dupe.Number = "0003";
  dupe.Kind = "pc";
  m.registrations.push_back(Error::Typed(dupe.Message, dupe));
  m.registrations.push_back(Answer("0003"));
  m.states = {"online"};
  Ran r = RunOn(m);
  EXPECT_EQ(r.outcome.code, kExitDone);
  ASSERT_EQ(m.registered.size(), 2u);
  EXPECT_EQ(m.registered[1].DeviceID, "dev-3");
  EXPECT_EQ(m.registered[1].Kind, "pc");  // the card's, not the file's "laptop"
  EXPECT_TRUE(m.registered[1].Number.empty() && m.registered[1].Title.empty() && m.registered[1].Tariff.empty());
  EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), "имя PC-01 уже есть в карточке 0003 — привязываю компьютер к ней"),
            r.lines.end());
}

// The record is this client's and the agent is stopped, so the run re-enrols. It asks State for
// the card before installing and takes its kind "pc" over the file's "laptop".
TEST(Run, AStoppedAgentIsEnrolledAgainToTheRecordsCardKeepingItsKind) {
  const KeyFile key = SampleKey();
  FakeMachine m;
  m.record = Enrolment{key.API, "dev-7", "0042", key.ClientID, key.ClientTitle};
  api::DeviceState card;
  card.Kind = "pc";
  m.cardKind = card;
  m.registrations.push_back(Answer("0042"));
  m.states = {"online"};
  Ran r = RunOn(m);
  EXPECT_EQ(r.outcome.code, kExitDone);
  ASSERT_EQ(m.registered.size(), 1u);
  EXPECT_EQ(m.registered[0].DeviceID, "dev-7");
  EXPECT_EQ(m.registered[0].Kind, "pc");
}

TEST(Run, TheWatchIsBounded) {
  FakeMachine m;
  m.registrations.push_back(Answer("0001"));
  // The first limit is the query interval and the second the deadline, as the expected "5m0s" in
  // the message shows.
  Limits limits{std::chrono::seconds(5), std::chrono::minutes(5)};
  Ran r = RunOn(m, limits);
  EXPECT_EQ(r.outcome.code, kExitDone);
  // The first at once, one every 5 s, the deadline tested after each.
  EXPECT_EQ(m.stateQueries, 62);
  EXPECT_NE(std::find(r.lines.begin(), r.lines.end(),
                      "агент за 5m0s не вышел на связь — сервер увидит его, когда он отзовётся"),
            r.lines.end());
}

TEST(Redact, EverySecretEverywhereInTheLine) {
  // Every occurrence is masked, so two adjacent copies give "******". The empty entry in the list
  // masks nothing, and an empty list leaves the line unchanged.
  EXPECT_EQ(Redact("a SECRET b SECRETSECRET", {"SECRET", ""}), "a *** b ******");
  EXPECT_EQ(Redact("nothing", {}), "nothing");
}

}  // namespace
