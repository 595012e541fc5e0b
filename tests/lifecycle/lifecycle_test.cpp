// Velmo's own lifecycle without a machine: the Programs and Features values,
// what counts as deployed by Velmo, which 410 is an order, the command line,
// and the uninstall's steps, lines and exit codes on a machine of fakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "api/errors.h"
#include "core/format.h"
#include "lifecycle/entry.h"
#include "lifecycle/retire.h"
#include "lifecycle/tools.h"
#include "lifecycle/uninstall.h"
#include "winapps/winapps.h"

namespace velmo::lifecycle {
namespace {

using Lines = std::vector<std::string>;
using Type = EntryValue::Type;

// The install folder and the agent inside it; both Uninstall strings in the expected entry are the
// agent path in quotes followed by the verb, so a change to kAgent changes them too.
constexpr char kDir[] = "C:\\Program Files\\Velmo";
constexpr char kAgent[] = "C:\\Program Files\\Velmo\\velmo-agent.exe";

// EntryValues is compared as a whole vector, so the order of the ten values matters as much as
// their names, types and data; text values leave the number at 0, and DWORD values leave the text
// empty.
TEST(Entry, ValuesOfTheEntry) {
  const std::vector<EntryValue> want = {
      {"DisplayName", Type::Text, "Velmo Agent", 0},
      {"DisplayVersion", Type::Text, "1.4.2", 0},
      {"Publisher", Type::Text, "Velmo", 0},
      {"InstallLocation", Type::Text, kDir, 0},
      {"DisplayIcon", Type::Text, kAgent, 0},
      {"EstimatedSize", Type::Dword, "", 3073},
      {"NoModify", Type::Dword, "", 1},
      {"NoRepair", Type::Dword, "", 1},
      {"UninstallString", Type::Text, "\"C:\\Program Files\\Velmo\\velmo-agent.exe\" uninstall", 0},
      {"QuietUninstallString", Type::Text, "\"C:\\Program Files\\Velmo\\velmo-agent.exe\" uninstall /quiet", 0},
  };
  // The size is 3 MiB plus one byte, 3145729 bytes: 3072 whole KiB plus a partial one, which
  // rounds up to the expected EstimatedSize of 3073.
  EXPECT_EQ(EntryValues(kDir, kAgent, "1.4.2", 3 * 1024 * 1024 + 1), want);
  // An unreadable version leaves the value out instead of a blank one.
  for (const EntryValue& v : EntryValues(kDir, kAgent, "", 0)) EXPECT_NE(v.name, "DisplayVersion");
}

// KiB rounds a byte count up to whole kilobytes and stops at the largest DWORD, since
// EstimatedSize is stored as a 32-bit value.
TEST(Entry, SizeInKilobytesRoundsUpAndIsCapped) {
  EXPECT_EQ(KiB(0), 0u);
  EXPECT_EQ(KiB(1), 1u);
  // Exactly 1024 bytes is one KiB, with nothing left over to round up.
  EXPECT_EQ(KiB(1024), 1u);
  // One byte past a kilobyte already counts as a second one.
  EXPECT_EQ(KiB(1025), 2u);
  // 2^50 bytes is 2^40 KiB, far past 32 bits, so the result is clamped rather than wrapped.
  EXPECT_EQ(KiB(uint64_t{1} << 50), 0xFFFFFFFFu);
}

// A version block as a resource holds it: header, name, padding, then the
// fixed information with its signature on a 4-byte boundary.
std::string VersionBlock(size_t padding, uint32_t ms, uint32_t ls) {
  // The padding stands for the resource header and name; its length decides whether the signature
  // lands on a 4-byte boundary.
  std::string b(padding, '\x01');
  // put appends a 32-bit value low byte first, the byte order the parser reads.
  auto put = [&b](uint32_t v) {
    for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  // The signature, then the field after it, then the most and least significant halves of the file
  // version.
  put(0xFEEF04BD);
  put(0x00010000);
  // ms carries the major number in its high 16 bits and the minor in its low 16 bits.
  put(ms);
  // Only the high half of ls is used; its low half is not part of the three-part version.
  put(ls);
  return b;
}

TEST(Entry, VersionFromTheFixedFileInformation) {
  // ms = (2<<16)|7 gives 2 and 7, and ls = (13<<16)|99 gives 13, while the 99 is dropped, so the
  // result is "2.7.13". A padding of 40 keeps the signature aligned.
  EXPECT_EQ(VersionOf(VersionBlock(40, (2u << 16) | 7u, (13u << 16) | 99u)), "2.7.13");
  EXPECT_EQ(VersionOf(VersionBlock(0, 0, 0)), "0.0.0");
  // Off the boundary, cut short, or absent: no version.
  EXPECT_EQ(VersionOf(VersionBlock(41, 1u << 16, 0)), std::nullopt);
  // The full block is 40 + 16 = 56 bytes; cutting it to 50 keeps the signature but not all of the
  // version.
  EXPECT_EQ(VersionOf(VersionBlock(40, 1u << 16, 0).substr(0, 50)), std::nullopt);
  // Sixty-four zero bytes hold no signature anywhere.
  EXPECT_EQ(VersionOf(std::string(64, '\0')), std::nullopt);
  EXPECT_EQ(VersionOf(""), std::nullopt);
}

// Installed lists a tool only if it was planned and did not fail; smartmontools that were already
// there before are left out. The output follows a fixed order (rustdesk, vnc, bginfo,
// smartmontools, zabbix) whatever the order of the failed list.
TEST(Tools, WhatADeploymentLeavesAsVelmos) {
  plan::Deploy all;
  // All five tools are planned; each case then takes some away through failures or smartBefore.
  all.RustDesk = all.VNC = all.BGInfo = all.Smartmontools = all.Zabbix = true;
  struct Case {
    const char* name;
    plan::Deploy plan;
    bool smartBefore;
    Lines failed, want;
  } cases[] = {
      {"everything installed", all, false, {}, {"rustdesk", "vnc", "bginfo", "smartmontools", "zabbix"}},
      // A kept VNC server or Zabbix agent fails its step: never listed.
      {"kept foreign tools and a failed one", all, false, {"vnc", "zabbix", "bginfo"},
       {"rustdesk", "smartmontools"}},
      {"smartmontools that were there before stay the customer's", all, true, {}, {"rustdesk", "vnc", "bginfo", "zabbix"}},
      {"nothing planned", plan::Deploy{}, false, {"vnc"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failure named for an unplanned tool changes nothing, as the "nothing planned" case shows.
    EXPECT_EQ(Installed(c.plan, c.smartBefore, c.failed), c.want);
  }
}

// Merged joins the tags of an earlier enrolment with the new ones into one sorted list without
// duplicates, dropping unknown and empty tags.
TEST(Tools, AReEnrolmentKeepsWhatEarlierOnesInstalled) {
  // vnc appears in both inputs and comes out once; the result is sorted, not kept in input order.
  EXPECT_EQ(Merged({"zabbix", "vnc"}, {"rustdesk", "vnc"}), (Lines{"rustdesk", "vnc", "zabbix"}));
  // "notepad" is not a Velmo tool and the empty string is no tag, so only vnc survives.
  EXPECT_EQ(Merged({"vnc", "notepad", ""}, {}), (Lines{"vnc"}));
  EXPECT_EQ(Merged({}, {}), Lines{});
}

// A machine that lists the given programs and knows nothing else.
class Listing final : public uninstall::System {
 public:
  // A fake System whose only data are the given programs and ProgramFiles; every removal call
  // reports success with nothing done, and Run only records the program it was asked to start.
  explicit Listing(std::vector<winapps::Program> programs) : programs_(std::move(programs)) {}
  // Only ProgramFiles resolves, so recipes can build paths under C:\Program Files.
  std::string Env(const char* name) override { return std::string(name) == "ProgramFiles" ? "C:\\Program Files" : ""; }
  std::vector<winapps::Program> Programs() override { return programs_; }
  bool FileExists(const std::string&) override { return false; }
  bool DirExists(const std::string&) override { return false; }
  // Records the program name in ran and returns a default RunResult, which the recipe has to
  // accept as success.
  winapps::RunResult Run(Duration, const std::string& program, const std::vector<std::string>&) override {
    ran.push_back(program);
    return {};
  }
  // The service, tree, restart-deletion and registry calls all succeed with empty results, so only
  // Programs and Run shape the outcome.
  uninstall::ServiceRemoval removeService(const std::string&) override { return {}; }
  Error deleteTree(const std::string&) override { return Error(); }
  Result<std::vector<std::string>> deleteAtRestart(const std::string&) override { return std::vector<std::string>{}; }
  void Sleep(Duration) override {}
  Error deleteRegKey(const std::string&) override { return Error(); }
  Lines ran;

 private:
  std::vector<winapps::Program> programs_;
};

// Builds a Programs and Features entry whose command is MsiExec /I followed by the given product
// code, the shape a recipe looks for when picking an MSI package.
winapps::Program Msi(const std::string& name, const std::string& code) {
  winapps::Program p;
  p.Name = name;
  p.Cmd = "MsiExec.exe /I" + code;
  return p;
}

// With three packages listed, the vnc recipe removes exactly one of them, running msiexec once;
// sys.ran also shows the recipe starts msiexec by its own lower-case name rather than the listed
// command.
TEST(Tools, RecipesTakeOnlyVelmosOwnPackage) {
  // A VNC server the engineer kept is of another maker: /all leaves it.
  Listing sys({Msi("UltraVNC", "{U}"), Msi("TightVNC", "{T}"), Msi("RustDesk", "{R}")});
  std::optional<uninstall::target> vnc = Recipe("vnc", sys);
  ASSERT_TRUE(vnc);
  // Complete means the removal left nothing behind.
  EXPECT_TRUE(vnc->remove(sys, LogFunc()).Complete);
  EXPECT_EQ(sys.ran, Lines{"msiexec.exe"});
  for (const char* tag : {"rustdesk", "smartmontools", "zabbix"}) EXPECT_TRUE(Recipe(tag, sys)) << tag;
  // BGInfo has no installed-program recipe, so Recipe gives nothing for it.
  EXPECT_FALSE(Recipe("bginfo", sys));  // not an installed program: the machine removes it
  EXPECT_FALSE(Recipe("notepad", sys));
}

// A verdict that is not complete counts as a failed removal only when it reports something left
// over; a tool that was not found on the machine is no failure.
TEST(Tools, OnlyALeftOverCountsAsAFailedRemoval) {
  EXPECT_FALSE(LeftSomething({true, "снят"}));
  EXPECT_FALSE(LeftSomething({false, "не найден на машине"}));
  EXPECT_TRUE(LeftSomething({false, "осталось: служба tvnserver"}));
}

// OrderOf yields an Order only for a RetiredError that is marked Named and whose value is exactly
// "agent" or "all"; it finds that error through wrapping, and the error's message becomes the
// order's message.
TEST(Retire, OnlyANamedRemovalIsAnOrder) {
  // retired builds a typed error carrying a RetiredError with the given wipe value and Named flag.
  const auto retired = [](std::string wipe, bool named) {
    api::RetiredError r(std::move(wipe), "списан");
    r.Named = named;
    return Error::Typed("списан", r);
  };
  struct Case {
    const char* name;
    Error err;
    std::optional<Order> want;
  } cases[] = {
      {"agent", retired("agent", true), Order{Scope::Agent, "списан"}},
      {"all", retired("all", true), Order{Scope::All, "списан"}},
      {"wrapped on the way up", Errorf("отметка: %w", retired("agent", true)), Order{Scope::Agent, "списан"}},
      // The default "all" of a bare 410 is no order.
      {"bare 410", retired("all", false), std::nullopt},
      {"a value nobody knows", retired("everything", true), std::nullopt},
      {"a value in another case", retired("ALL", true), std::nullopt},
      {"another error", Error::New("401 Unauthorized: "), std::nullopt},
  };
  // Each case runs under its own trace name, so a failure names the case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OrderOf(c.err), c.want);
  }
  // From the wire, through the client's own reading of a 410.
  EXPECT_EQ(OrderOf(api::retiredFrom(R"({"detail":{"uninstall":"all","message":"ушёл"}})")),
            (Order{Scope::All, "ушёл"}));
  // A 410 body without an "uninstall" member reads as a bare 410, so it is no order.
  EXPECT_EQ(OrderOf(api::retiredFrom(R"({"detail":{"message":"ушёл"}})")), std::nullopt);
  // An empty body gives no order either.
  EXPECT_EQ(OrderOf(api::retiredFrom("")), std::nullopt);
}

// ParseArgs takes /quiet, /all and /ordered with a slash or a dash, in any letter case and order,
// with repeats allowed; Switches turns Options back into arguments.
TEST(CommandLine, SwitchesInAnyOrderAndCase) {
  struct Case {
    Lines args;
    Options want;
  } cases[] = {
      {{}, {}},
      {{"/quiet"}, {.quiet = true}},
      {{"/ALL", "-Quiet"}, {.quiet = true, .all = true}},
      {{"/quiet", "/all", "/ordered", "/quiet"}, {.quiet = true, .all = true, .ordered = true}},
  };
  for (const Case& c : cases) {
    Result<Options> got = ParseArgs(c.args);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    // Round trip: parsing Switches of the result must give the same Options; value_or({}) makes a
    // failed reparse show up as a mismatch.
    EXPECT_EQ(ParseArgs(Switches(*got)).value_or({}), c.want);
  }
  // An unknown switch, a word with no prefix, an empty argument and an abbreviation all fail with
  // the unknown-switch message, and one bad argument fails the whole line.
  for (const Lines& bad : {Lines{"/quiet", "/force"}, Lines{"quiet"}, Lines{""}, Lines{"/q"}}) {
    Result<Options> got = ParseArgs(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().Message().find("неизвестный ключ"), std::string::npos);
  }
}

// AsideName writes the 64-bit number as 16 lower-case hex digits, zero padded; IsAside must accept
// those names and reject every name an installer uses.
TEST(CommandLine, AsideNamesAreNeverAnInstallersNames) {
  const std::string a = AsideName(0), b = AsideName(0xfedcba9876543210ull);
  EXPECT_EQ(a, "velmo-agent-removed-0000000000000000.exe");
  EXPECT_EQ(b, "velmo-agent-removed-fedcba9876543210.exe");
  EXPECT_TRUE(IsAside(a));
  // IsAside ignores letter case and accepts fewer than 16 digits.
  EXPECT_TRUE(IsAside("VELMO-AGENT-REMOVED-00ff.EXE"));
  // The agent's own name, its .new copy, a name with no number and another program's file are
  // never taken for aside copies.
  for (const char* installed : {"velmo-agent.exe", "velmo-agent.exe.new", "velmo-agent-removed-.exe", "Bginfo64.exe"}) {
    EXPECT_FALSE(IsAside(installed)) << installed;
  }
}

// Records every step as one call and answers as it is told.
class FakeMachine final : public Machine {
 public:
  // By default every trace of Velmo is present, so Uninstall goes through every step.
  Presence there{.service = true, .record = true, .files = true, .entry = true, .autorun = true};
  // The enrolment holds the server URL, the agent token and the tools Velmo deployed, in that
  // order.
  Enrolment record{"https://velmo.test", "agent-secret", {"vnc", "bginfo"}};
  Error serverErr, recordErr, entryErr;
  // Setting service to an Error makes the service step fail.
  Result<bool> service = true;
  // Each line RestoreWallpaper returns is logged with the wallpaper prefix, as the expected log
  // shows.
  std::vector<std::string> restored = {"автозапуск надписи на обоях убран", "обои возвращены (1 польз.)"};
  // A tag without a verdict here is removed completely, with the plain removed text.
  std::map<std::string, uninstall::Verdict> verdicts;
  FilesOutcome files;
  Lines calls;
  Lines kept;

  Presence Look() override {
    calls.push_back("Look");
    return there;
  }
  Enrolment Record() override {
    calls.push_back("Record");
    return record;
  }
  Error TellServer(const std::string& api, const std::string& token) override {
    calls.push_back("TellServer " + api + " " + token);
    return serverErr;
  }
  Result<bool> RemoveService() override {
    calls.push_back("RemoveService");
    return service;
  }
  std::vector<std::string> RestoreWallpaper() override {
    calls.push_back("RestoreWallpaper");
    return restored;
  }
  // Writes through the log it is given, so tests can see that Uninstall passes its own log down to
  // each tool.
  uninstall::Verdict RemoveTool(const std::string& tag, const LogFunc& log) override {
    calls.push_back("RemoveTool " + tag);
    log("%s: снимаю", tag);
    auto it = verdicts.find(tag);
    return it != verdicts.end() ? it->second : uninstall::Verdict{true, "снят"};
  }
  Error RemoveRecord() override {
    calls.push_back("RemoveRecord");
    return recordErr;
  }
  // Keeps the list Uninstall asks to spare, so tests can compare it with KeptFiles.
  FilesOutcome RemoveFiles(const std::vector<std::string>& keep) override {
    calls.push_back("RemoveFiles");
    kept = keep;
    return files;
  }
  Error RemoveEntry() override {
    calls.push_back("RemoveEntry");
    return entryErr;
  }
};

// Formats each log call into a line and appends it; lines is captured by reference, so it has to
// outlive the LogFunc.
LogFunc Collecting(Lines& lines) {
  return LogFunc([&lines](std::string_view f, std::span<const FmtArg> a) { lines.push_back(FormatArgs(f, a)); });
}

// Without /all no tool is removed, and the server is told before the service stops.
TEST(Uninstall, EveryStepInOrderTellingTheServerFirst) {
  FakeMachine m;
  Lines log;
  const Outcome out = Uninstall(m, Collecting(log), Options{.quiet = true});
  EXPECT_EQ(out.code, kExitDone);
  EXPECT_TRUE(out.found);
  // TellServer gets the URL and token from the record, after Look and Record and before anything
  // is removed.
  EXPECT_EQ(m.calls, (Lines{"Look", "Record", "TellServer https://velmo.test agent-secret", "RemoveService",
                            "RestoreWallpaper", "RemoveRecord", "RemoveFiles", "RemoveEntry"}));
  // Without /all BGInfo keeps running from the program folder.
  EXPECT_EQ(m.kept, (Lines{"Bginfo64.exe", "velmo.bgi"}));
  // One line per step in step order; the kept tools are listed instead of removed, and the closing
  // line comes last.
  EXPECT_EQ(log, (Lines{
                     "удаляю Velmo с этого компьютера",
                     "сообщаю серверу https://velmo.test об удалении",
                     "сервер знает: карточка снята с обслуживания",
                     "служба VelmoAgent остановлена и удалена",
                     "обои: автозапуск надписи на обоях убран",
                     "обои: обои возвращены (1 польз.)",
                     "поставленные Velmo инструменты остаются: vnc, bginfo",
                     "запись о регистрации и номер компьютера удалены",
                     "файлы программы удалены",
                     "запись в «Программы и компоненты» удалена",
                     "Velmo удалён",
                 }));
  // A clean run gives the short summary; the log path is left out when nothing failed.
  EXPECT_EQ(Summary(out, "C:\\log"), "Velmo удалён с этого компьютера.");
}

// When Look finds nothing, Uninstall stops after it and still exits as done, with found false.
TEST(Uninstall, NothingThereIsDoneWithNothingTouched) {
  FakeMachine m;
  // An empty Presence has every part false.
  m.there = Presence{};
  Lines log;
  const Outcome out = Uninstall(m, Collecting(log), Options{.quiet = true, .all = true});
  EXPECT_EQ(out.code, kExitDone);
  EXPECT_FALSE(out.found);
  // Look is the only step taken, so nothing on the machine is touched.
  EXPECT_EQ(m.calls, Lines{"Look"});
  EXPECT_EQ(log, Lines{"Velmo на этом компьютере не найден"});
  // Summary gives the not-found text even when no log path is given.
  EXPECT_EQ(Summary(out, ""), "Velmo на этом компьютере не найден.");
  // Any one trace is enough to go through with it.
  for (bool Presence::*part : {&Presence::service, &Presence::record, &Presence::files, &Presence::entry,
                               &Presence::autorun}) {
    // Each of the five parts alone is enough to make Any true.
    Presence p;
    p.*part = true;
    EXPECT_TRUE(p.Any());
  }
}

// A tool left by an earlier uninstall (the tools part only) does not count as Velmo without /all;
// with /all, Uninstall goes ahead and removes the record's tools.
TEST(Uninstall, AToolAnEarlierUninstallLeftIsNoVelmoUnlessAllAsksForIt) {
  {
    FakeMachine m;
    m.there = Presence{.tools = true};
    Lines log;
    const Outcome out = Uninstall(m, Collecting(log), Options{.quiet = true});
    EXPECT_FALSE(out.found);
    EXPECT_EQ(log, Lines{"Velmo на этом компьютере не найден"});
  }
  FakeMachine m;
  m.there = Presence{.tools = true};
  // A record with no URL and no token, listing only bginfo.
  m.record = Enrolment{"", "", {"bginfo"}};
  Lines log;
  const Outcome out = Uninstall(m, Collecting(log), Options{.quiet = true, .all = true});
  EXPECT_EQ(out.code, kExitDone);
  EXPECT_NE(std::find(m.calls.begin(), m.calls.end(), "RemoveTool bginfo"), m.calls.end());
  // With /all and bginfo removed, RemoveFiles is asked to keep nothing.
  EXPECT_TRUE(m.kept.empty());
  // Whatever the record says, BGInfo keeps its files while it stays.
  EXPECT_EQ(KeptFiles({}, false), (Lines{"Bginfo64.exe", "velmo.bgi"}));
  EXPECT_EQ(KeptFiles({}, true), (Lines{"Bginfo64.exe", "velmo.bgi"}));
  // Only with /all and bginfo in the record is the program folder cleared completely.
  EXPECT_EQ(KeptFiles({"vnc", "bginfo"}, true), Lines{});
}

// With /all, each recorded tool is removed in record order, between restoring the wallpaper and
// removing the record.
TEST(Uninstall, AllRemovesTheDeployedToolsAndKeepsNoFiles) {
  FakeMachine m;
  // A tool already gone yields a not-complete verdict that is still no failure.
  m.verdicts["bginfo"] = {false, "не найден на машине"};  // gone already: no failure
  Lines log;
  const Outcome out = Uninstall(m, Collecting(log), Options{.quiet = true, .all = true});
  EXPECT_EQ(out.code, kExitDone);
  EXPECT_EQ(m.calls, (Lines{"Look", "Record", "TellServer https://velmo.test agent-secret", "RemoveService",
                            "RestoreWallpaper", "RemoveTool vnc", "RemoveTool bginfo", "RemoveRecord", "RemoveFiles",
                            "RemoveEntry"}));
  EXPECT_TRUE(m.kept.empty());
  // The first log line says the tools go too when /all is given.
  EXPECT_EQ(log[0], "удаляю Velmo с этого компьютера вместе с поставленными им инструментами");
  const auto has = [&](const std::string& line) { return std::find(log.begin(), log.end(), line) != log.end(); };
  EXPECT_TRUE(has("vnc: снимаю"));
  EXPECT_TRUE(has("инструмент vnc: снят"));
  EXPECT_TRUE(has("инструмент bginfo: не найден на машине"));
}

// Failures in the server, service and tool steps are collected in step order while every later
// step still runs; RemoveEntry stays last.
TEST(Uninstall, AFailedStepStopsNoOtherAndIsNamed) {
  FakeMachine m;
  m.serverErr = Error::New("не удалось после 3 попыток: нет связи");
  m.service = Error::New("служба VelmoAgent не остановилась за 30 секунд");
  m.verdicts["vnc"] = {false, "осталось: служба tvnserver"};
  // Files left for the restart would give the restart code on their own.
  m.files.later = {"C:\\Program Files\\Velmo\\velmo-agent-removed-1.exe"};
  Lines log;
  const Outcome out = Uninstall(m, Collecting(log), Options{.quiet = true, .all = true});
  // A failure outweighs the restart: the engineer has to look.
  EXPECT_EQ(out.code, kExitFailed);
  // The server and service failures go by their step names; a tool goes by its tag.
  EXPECT_EQ(out.failed, (Lines{"сервер", "служба", "vnc"}));
  EXPECT_EQ(m.calls.back(), "RemoveEntry");
  for (const std::string& want : {
           std::string("ОШИБКА: сервер: не удалось после 3 попыток: нет связи"),
           std::string("ОШИБКА: служба: служба VelmoAgent не остановилась за 30 секунд"),
           std::string("C:\\Program Files\\Velmo\\velmo-agent-removed-1.exe удалится при перезагрузке"),
           std::string("удаление закончено с ошибками: сервер, служба, vnc"),
       }) {
    EXPECT_NE(std::find(log.begin(), log.end(), want), log.end()) << want;
  }
  // With failures, the summary names them and adds the log path after a blank line.
  EXPECT_EQ(Summary(out, "C:\\ProgramData\\Velmo\\logs\\u.log"),
            "Velmo удалён не полностью, не получилось: сервер, служба, vnc.\n\nПодробности в журнале:\n"
            "C:\\ProgramData\\Velmo\\logs\\u.log");
}

// TellServer is skipped when the server ordered the removal or when there is no token; an answer
// that the card is already retired counts as success.
TEST(Uninstall, TheServerIsToldOnlyWhenItDidNotOrderItAndThereIsAToken) {
  struct Case {
    const char* name;
    Options options;
    std::string token;
    Error answer;
    bool told;
    std::string line;
  } cases[] = {
      {"ordered by the server", {.quiet = true, .ordered = true}, "t", Error(), false,
       "удалить агента велел сервер — сообщать ему не нужно"},
      {"no record", {.quiet = true}, "", Error(), false, "записи о регистрации нет — сообщать серверу нечего"},
      {"already retired there", {.quiet = true}, "t", Error::Typed("снят", api::RetiredError{}), true,
       "карточка на сервере уже снята с обслуживания"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    m.record.Token = c.token;
    m.serverErr = c.answer;
    Lines log;
    const Outcome out = Uninstall(m, Collecting(log), c.options);
    EXPECT_EQ(out.code, kExitDone);
    // calls[2] is the third call, after Look and Record, which is where TellServer comes whenever
    // it runs.
    EXPECT_EQ(m.calls[2].starts_with("TellServer"), c.told);
    EXPECT_NE(std::find(log.begin(), log.end(), c.line), log.end()) << c.line;
  }
}

// Files left for the restart give kExitRestart and are passed through in out.later; the agent
// token must not appear in any log line.
TEST(Uninstall, FilesLeftForTheRestartEndWith3010AndTheTokenIsNeverWritten) {
  FakeMachine m;
  m.files.later = {"C:\\Program Files\\Velmo\\velmo-agent-removed-2.exe", kDir};
  Lines log;
  const Outcome out = Uninstall(m, Collecting(log), Options{.quiet = true});
  EXPECT_EQ(out.code, kExitRestart);
  EXPECT_EQ(out.later, m.files.later);
  EXPECT_EQ(log.back(), "Velmo удалён; остальное уберёт перезагрузка");
  EXPECT_EQ(Summary(out, ""), "Velmo удалён. Оставшиеся файлы удалятся после перезагрузки компьютера.");
  // Every line is checked for the token, not just the server's.
  for (const std::string& line : log) EXPECT_EQ(line.find("agent-secret"), std::string::npos) << line;
}

}  // namespace
}  // namespace velmo::lifecycle
