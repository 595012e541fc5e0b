// The deployment's rules without a machine: detection, the driver's order,
// lines, tags and report with fake tool procedures, download checks over a
// scripted transport, msiexec command lines and outcomes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/format.h"
#include "deploy/deploy.h"
#include "deploy/download.h"
#include "deploy/msi.h"
#include "fake_transport.h"

using namespace velmo;
using namespace velmo::deploy;
using velmo::winapps::Program;

namespace {

using Lines = std::vector<std::string>;

// --- Detection ---------------------------------------------------------------

Program Entry(std::string name, std::string version = "", std::string vendor = "") {
  // Fixes Cmd to a nonempty placeholder, so detection cases differ only in name, version and
  // vendor, and an omitted version or vendor stays empty.
  return Program{.Name = std::move(name), .Version = std::move(version), .Cmd = "x", .Vendor = std::move(vendor)};
}

// Cases pin the order of precedence and the text kept. Name and version are joined by one space,
// as in "RustDesk 1.2.3", and an empty version leaves the name alone. RustDesk and Zabbix keep
// only the first match, so 1.1.9 is dropped. VNC keeps every match, duplicates included. A title
// matching two kinds goes to the earlier kind only (RustDesk, then VNC, then Zabbix). A vendor
// match reports the name without the vendor, as "Viewer".
TEST(Detect, ClassifiesEachProgramOnceInListingOrder) {
  struct Case {
    const char* what;
    std::vector<Program> programs;
    Found want;
  } cases[] = {
      {"nothing of interest", {Entry("7-Zip", "23.01"), Entry("Notepad++")}, {}},
      {"the first RustDesk wins",
       {Entry("RustDesk", "1.2.3"), Entry("RustDesk", "1.1.9")},
       {.RustDesk = "RustDesk 1.2.3"}},
      {"RustDesk before VNC", {Entry("RustDesk VNC Server bridge")}, {.RustDesk = "RustDesk VNC Server bridge"}},
      {"every VNC title, twice when listed twice",
       {Entry("UltraVNC", "1.4"), Entry("TightVNC", "2.8.81"), Entry("TightVNC", "2.8.81"), Entry("uvnc bvba tools")},
       {.VNC = {"UltraVNC 1.4", "TightVNC 2.8.81", "TightVNC 2.8.81", "uvnc bvba tools"}}},
      {"VNC words in the vendor, and the two-word one",
       {Entry("Viewer", "", "RealVNC Ltd"), Entry("Some VNC Server")},
       {.VNC = {"Viewer", "Some VNC Server"}}},
      {"a plain viewer is no VNC server", {Entry("VNC Viewer")}, {}},
      {"VNC before Zabbix", {Entry("Zabbix TigerVNC monitor")}, {.VNC = {"Zabbix TigerVNC monitor"}}},
      {"the first Zabbix wins",
       {Entry("Zabbix Agent 2 (64-bit)", "6.4.0"), Entry("Zabbix Agent", "5.0")},
       {.Zabbix = "Zabbix Agent 2 (64-bit) 6.4.0"}},
      {"all three kinds",
       {Entry("Zabbix Agent"), Entry("TigerVNC Server"), Entry("RustDesk")},
       {.RustDesk = "RustDesk", .VNC = {"TigerVNC Server"}, .Zabbix = "Zabbix Agent"}},
  };
  // Whole Found values are compared, so an extra or missing VNC entry fails the case as surely as
  // a wrong RustDesk string.
  for (const Case& c : cases) EXPECT_EQ(detectIn(c.programs), c.want) << c.what;
}

// Any is true as soon as any one of the three kinds is filled; a default Found has none.
TEST(Found, AnyWhenOneKindIsPresent) {
  EXPECT_FALSE(Found{}.Any());
  EXPECT_TRUE((Found{.RustDesk = "RustDesk"}).Any());
  EXPECT_TRUE((Found{.VNC = {"TightVNC"}}).Any());
  EXPECT_TRUE((Found{.Zabbix = "Zabbix Agent"}).Any());
}

// --- The driver --------------------------------------------------------------

// Tool procedures that record what they were called with, write one line of
// their own through the callback they got, and fail when told to.
class FakeTools final : public Tools {
 public:
  // Detect hands this back unchanged, so each test sets it to the machine state it wants the
  // driver to see.
  Found found;
  // A procedure whose name is absent succeeds; one listed here returns this exact error, so
  // failure lines can be matched word for word.
  std::map<std::string, Error> fail;  // procedure name -> its error
  // Returned by a successful installRustDesk; the driver puts it in report.RustDeskID and in its
  // "готов, ID" line.
  std::string rustdesk_id = "123456789";
  // Every call is appended in order, Detect and restartService included, so the step number a
  // procedure logs equals its position here: Detect is 1, the first installer 2.
  Lines calls;
  // Only installRustDesk fills the seen_ fields; the other procedures ignore their Found, Decision
  // and base URL.
  Found seen_found;
  Decision seen_decision;
  std::string seen_base;

  Found Detect() override {
    calls.push_back("Detect");
    return found;
  }
  // The arguments are recorded before step runs, so they are kept even when this procedure is told
  // to fail.
  Result<std::string> installRustDesk(const Found& f, const std::string& base, const plan::Deploy&,
                                      const Decision& d, const LogFunc& log) override {
    seen_found = f;
    seen_decision = d;
    seen_base = base;
    // An Error converts to true only when it holds a failure, and on that path the Result is built
    // from the Error instead of the ID.
    if (Error err = step("installRustDesk", log)) return err;
    return rustdesk_id;
  }
  Error installVNC(const Found&, const std::string&, const plan::Deploy&, const Decision&,
                   const LogFunc& log) override {
    return step("installVNC", log);
  }
  Error InstallBGInfo(const std::string&, const LogFunc& log, const plan::Deploy&) override {
    return step("InstallBGInfo", log);
  }
  Error installSmartmontools(const std::string&, const LogFunc& log, const plan::Deploy&) override {
    return step("installSmartmontools", log);
  }
  Error installZabbix(const Found&, const std::string&, const plan::Deploy&, const Decision&,
                      const LogFunc& log) override {
    return step("installZabbix", log);
  }
  Error configureSmart(const LogFunc& log) override { return step("configureSmart", log); }
  // Appends to calls without logging and cannot fail, so it raises the step number of any later
  // procedure but adds no line of its own.
  void restartService(const std::string& name, const LogFunc&) override { calls.push_back("restartService " + name); }

 private:
  // Because the name is appended first, calls.size() already counts this call: with only Detect
  // before it, the line reads "installRustDesk: шаг 2".
  Error step(const std::string& name, const LogFunc& log) {
    calls.push_back(name);
    log("%s: шаг %d", name, static_cast<int>(calls.size()));
    auto it = fail.find(name);
    return it == fail.end() ? Error() : it->second;
  }
};

// Plans all five tools, with values the driver's lines must echo.
plan::Deploy Everything() {
  plan::Deploy p;
  p.RustDesk = p.VNC = p.BGInfo = p.Smartmontools = p.Zabbix = true;
  p.VNCPort = 5901;
  // Two servers joined by ';' appear verbatim in the driver's Zabbix success line.
  p.ZabbixServer = "zbx1.velmo.test;zbx2.velmo.test";
  // Both passwords contain "secret", which lets the report be searched for any leak of either.
  p.RustDeskPassword = "rd-secret";
  p.VNCPassword = "vnc-secret";
  return p;
}

// The caller's log: what it was handed, format and arguments, formatted here.
struct OuterLog {
  Lines lines;
  Lines formats;
  // Keeps the format string apart from the formatted line, so a test can tell whether the driver
  // passed format and arguments or a finished string.
  LogFunc func() {
    return LogFunc([this](std::string_view format, std::span<const FmtArg> args) {
      formats.emplace_back(format);
      lines.push_back(FormatArgs(format, args));
    });
  }
};

// Even with RustDesk found, an empty plan runs Detect alone and leaves every report field and the
// outer log empty.
TEST(Run, NothingPlannedOnlyDetects) {
  FakeTools tools;
  tools.found = {.RustDesk = "RustDesk"};
  OuterLog outer;
  api::DeployedRequest report = deploy::Run(tools, {}, "https://velmo.test", outer.func(), plan::Deploy{});
  EXPECT_EQ(tools.calls, Lines{"Detect"});
  EXPECT_TRUE(report.RustDeskID.empty());
  EXPECT_TRUE(report.VNCHost.empty());
  EXPECT_TRUE(report.Failed.empty());
  EXPECT_TRUE(report.Log.empty());
  EXPECT_TRUE(outer.lines.empty());
}

// All five planned procedures succeed; the run must keep their fixed order and merge their lines
// with the driver's own.
TEST(Run, AllSucceedInOrderAndEveryLineIsCollectedAndForwarded) {
  FakeTools tools;
  tools.found = {.VNC = {"UltraVNC 1.4"}};
  OuterLog outer;
  // ReplaceZabbix is false while the other two are true, so the test below can see that the
  // decision is passed on unchanged and not rebuilt.
  const Decision decision{.TakeRustDesk = true, .ReplaceVNC = true, .ReplaceZabbix = false};
  api::DeployedRequest report = deploy::Run(tools, decision, "https://velmo.test", outer.func(), Everything());

  // Detect comes first, then RustDesk, VNC, BGInfo, smartmontools and Zabbix, the same order the
  // stop and failure tests rely on.
  EXPECT_EQ(tools.calls, (Lines{"Detect", "installRustDesk", "installVNC", "InstallBGInfo", "installSmartmontools",
                                "installZabbix"}));
  // Each procedure's own line comes first, then the driver's summary for that tool. The VNC line
  // shows the planned 5901, and the Zabbix line names both servers.
  const Lines want{
      "installRustDesk: шаг 2",
      "RustDesk: готов, ID 123456789",
      "installVNC: шаг 3",
      "VNC: готов, порт 5901",
      "InstallBGInfo: шаг 4",  // no line of the driver's own after BGInfo
      "installSmartmontools: шаг 5",
      "smartmontools: готов",
      "installZabbix: шаг 6",
      "Zabbix-агент: готов, отчитывается на zbx1.velmo.test;zbx2.velmo.test",
  };
  // Identical lists show that each line the procedures or the driver write is both collected into
  // the report and forwarded to the caller.
  EXPECT_EQ(report.Log, want);
  EXPECT_EQ(outer.lines, want);
  // The outer log gets the format itself, not a pre-formatted line.
  EXPECT_EQ(outer.formats[1], "RustDesk: готов, ID %s");
  EXPECT_EQ(report.RustDeskID, "123456789");
  EXPECT_TRUE(report.Failed.empty());
  EXPECT_TRUE(report.VNCHost.empty());
  // The procedures get the fresh detection, the decision and the base URL.
  EXPECT_EQ(tools.seen_found, tools.found);
  EXPECT_TRUE(tools.seen_decision.TakeRustDesk && tools.seen_decision.ReplaceVNC);
  EXPECT_FALSE(tools.seen_decision.ReplaceZabbix);
  EXPECT_EQ(tools.seen_base, "https://velmo.test");
  // No password reaches the report.
  for (const std::string& line : report.Log) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

// The stop predicate is asked once before each tool. When it first answers true, the remaining
// planned tools are named in plan order on one line, with VNC written as TightVNC, and none of
// them is begun.
TEST(Run, AStopIsTakenBetweenToolsAndNamesWhatIsLeft) {
  struct Case {
    const char* name;
    size_t stopAfter;  // tools begun before the stop
    Lines calls;
    std::string line;  // "" for none
  } cases[] = {
      {"before the first", 0, {"Detect"}, "не поставлено по просьбе инженера: RustDesk, TightVNC, BGInfo, smartmontools, "
                                          "Zabbix-агент"},
      {"after VNC", 2, {"Detect", "installRustDesk", "installVNC"},
       "не поставлено по просьбе инженера: BGInfo, smartmontools, Zabbix-агент"},
      {"after the last", 5,
       {"Detect", "installRustDesk", "installVNC", "InstallBGInfo", "installSmartmontools", "installZabbix"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    OuterLog outer;
    // Asked once before each tool: the tool in progress is never cut short.
    size_t asked = 0;
    // Post-increment makes the first stopAfter answers false. With stopAfter 2, asks 0 and 1 let
    // RustDesk and VNC start, and ask 2 stops before BGInfo.
    const auto stopping = [&] { return asked++ >= c.stopAfter; };
    api::DeployedRequest report = deploy::Run(tools, {}, "https://velmo.test", outer.func(), Everything(), stopping);
    EXPECT_EQ(tools.calls, c.calls);
    // With stopAfter 5 all planned tools have begun and nothing is left to name, so the log ends
    // with Zabbix's own success line.
    if (c.line.empty()) {
      EXPECT_EQ(report.Log.back(), "Zabbix-агент: готов, отчитывается на zbx1.velmo.test;zbx2.velmo.test");
    } else {
      EXPECT_EQ(report.Log.back(), c.line);
    }
    // A stop is not a failure: tools left out get no tag.
    EXPECT_TRUE(report.Failed.empty());
  }
}

// Port 0 is reported as 5900; other ports, 5900 itself included, are reported as given.
TEST(Run, VNCPortZeroMeansTheDefault) {
  for (int port : {0, 5900, 15900}) {
    FakeTools tools;
    plan::Deploy p;
    p.VNC = true;
    p.VNCPort = port;
    // A default LogFunc is passed as the outer log; Run still collects the tool's line and its own
    // summary into the report, two lines in all.
    api::DeployedRequest report = deploy::Run(tools, {}, "https://velmo.test", LogFunc(), p);
    ASSERT_EQ(report.Log.size(), 2u);
    EXPECT_EQ(report.Log[1], Format("VNC: готов, порт %d", port == 0 ? 5900 : port));
  }
}

// All five procedures fail. Each still runs, each gets a "НЕ ВСТАЛ" line carrying its error's
// message, and each adds its lowercase tag to Failed.
TEST(Run, EveryFailureGetsItsLineAndTagAndTheNextStepStillRuns) {
  FakeTools tools;
  for (const char* p : {"installRustDesk", "installVNC", "InstallBGInfo", "installSmartmontools", "installZabbix"}) {
    tools.fail[p] = Error::New(std::string(p) + " сломался");
  }
  api::DeployedRequest report = deploy::Run(tools, {}, "https://velmo.test", LogFunc(), Everything());
  // Tags follow the order in which the steps ran, not the order of the fail map, which is sorted
  // by name.
  EXPECT_EQ(report.Failed, (Lines{"rustdesk", "vnc", "bginfo", "smartmontools", "zabbix"}));
  EXPECT_EQ(report.Log, (Lines{
                            "installRustDesk: шаг 2",
                            "RustDesk: НЕ ВСТАЛ — installRustDesk сломался",
                            "installVNC: шаг 3",
                            "VNC: НЕ ВСТАЛ — installVNC сломался",
                            "InstallBGInfo: шаг 4",
                            "BGInfo: НЕ ВСТАЛ — InstallBGInfo сломался",
                            "installSmartmontools: шаг 5",
                            "smartmontools: НЕ ВСТАЛ — installSmartmontools сломался (SMART собираться не будет)",
                            "installZabbix: шаг 6",
                            "Zabbix-агент: НЕ ВСТАЛ — installZabbix сломался",
                        }));
  // A failed RustDesk step leaves no ID in the report even though rustdesk_id is set.
  EXPECT_TRUE(report.RustDeskID.empty());
}

// When installZabbix fails, the agent seen by Detect can still be given SMART settings. This
// happens only if one was found and smartmontools was planned; the agent is restarted only after
// configureSmart succeeds.
TEST(Run, ZabbixFailureSetsUpSmartOnTheAgentFoundBefore) {
  struct Case {
    const char* what;
    std::string found_zabbix;
    bool smartmontools;
    Error smart_error;
    Lines want_calls_after_zabbix;
    std::string want_last_line;
  } cases[] = {
      {"kept agent, SMART set up, agent restarted", "Zabbix Agent 2 6.0", true, Error(),
       {"configureSmart", "restartService Zabbix Agent 2"}, "configureSmart: шаг 4"},
      {"kept agent, SMART fails: no restart", "Zabbix Agent 2 6.0", true, Error::New("smartctl.exe не найден"),
       {"configureSmart"}, "Zabbix-агент: SMART не настроен — smartctl.exe не найден"},
      {"no agent before the step", "", true, Error(), {}, "Zabbix-агент: НЕ ВСТАЛ — занят"},
      {"SMART not planned", "Zabbix Agent 2 6.0", false, Error(), {}, "Zabbix-агент: НЕ ВСТАЛ — занят"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTools tools;
    // Empty means no agent before the run, which rules out the SMART setup below.
    tools.found.Zabbix = c.found_zabbix;
    tools.fail["installZabbix"] = Error::New("занят");
    // A default Error is false, so only the failing case puts configureSmart in the fail map.
    if (c.smart_error) tools.fail["configureSmart"] = c.smart_error;
    plan::Deploy p;
    p.Zabbix = true;
    p.Smartmontools = c.smartmontools;
    // Only Zabbix and possibly smartmontools are planned; the latter succeeds.
    api::DeployedRequest report = deploy::Run(tools, {}, "https://velmo.test", LogFunc(), p);

    // The calls after installZabbix are the ones this case is about. In the first case
    // configureSmart logs step 4 after Detect, smartmontools and Zabbix, and the silent restart
    // leaves that line last.
    const auto zabbix = std::find(tools.calls.begin(), tools.calls.end(), "installZabbix");
    ASSERT_NE(zabbix, tools.calls.end());
    EXPECT_EQ(Lines(zabbix + 1, tools.calls.end()), c.want_calls_after_zabbix);
    EXPECT_EQ(report.Log.back(), c.want_last_line);
    // In every case the SMART setup after a failed Zabbix step adds no tag of its own, even when
    // it fails.
    EXPECT_EQ(report.Failed, Lines{"zabbix"});
  }
}

// --- Plan paths --------------------------------------------------------------

TEST(ToolURL, ThePathMustStartWithExactlyOneSlash) {
  // toolURL refuses any path that does not start with exactly one '/', because such a path would
  // change the host, the user or the port, or would have no separator at all; "/" alone is
  // accepted.
  struct Case {
    const char* path;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"/files/rustdesk.msi", "https://velmo.test/files/rustdesk.msi"},
      {"/", "https://velmo.test/"},
      {".evil.test/x.msi", nullptr},  // would make the host velmo.test.evil.test
      {"@evil.test/x.msi", nullptr},  // would make velmo.test a user name
      {":8443/x.msi", nullptr},
      {"//evil.test/x.msi", nullptr},
      {"files/x.msi", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string> url = toolURL("https://velmo.test", c.path);
    if (c.want != nullptr) {
      ASSERT_TRUE(url.ok()) << c.path << ": " << url.error().Message();
      EXPECT_EQ(*url, c.want);
    } else {
      ASSERT_FALSE(url.ok()) << c.path;
      EXPECT_EQ(url.error().Message(),
                Format("путь загрузки из плана должен начинаться с одного «/»: «%s»", c.path));
    }
  }
}

// --- Downloads ---------------------------------------------------------------

// A file in memory that tells what was done to it.
class MemoryTarget final : public DownloadTarget {
 public:
  // Tests read these flags to prove a refused download never created the file and a bad one was
  // removed.
  bool created = false, closed = false, removed = false;
  std::string data;
  // Used by the chunk test to prove the body was not written in one piece.
  size_t writes = 0, largest_write = 0;
  // When set, every Write fails before anything is counted or stored.
  Error write_error;

  // Clearing on Create means data holds only bytes written since the last Create.
  Error Create() override {
    created = true;
    data.clear();
    return Error();
  }
  Error Write(std::string_view chunk) override {
    if (write_error) return write_error;
    ++writes;
    largest_write = std::max(largest_write, chunk.size());
    data.append(chunk);
    return Error();
  }
  Error Close() override {
    closed = true;
    return Error();
  }
  // Remove also empties data, so a removed target holds nothing.
  void Remove() override {
    removed = true;
    data.clear();
  }
};

// Any value works; the test checks it reaches the request as its timeout unchanged.
constexpr auto kLimit = std::chrono::seconds(7);
const std::string kURL = "https://velmo.test/files/tool.msi";

// Any scheme other than https is refused before a request is sent or the target created, and the
// error names the URL given.
TEST(Download, OnlyHttpsAndNothingIsSentOrWrittenOtherwise) {
  for (const char* url : {"http://velmo.test/files/tool.msi", "ftp://velmo.test/tool.msi", "velmo.test/tool.msi",
                          "file:///C:/tool.msi"}) {
    test::FakeTransport transport({test::Answer(200, "body")});
    MemoryTarget target;
    Error err = downloadTo(transport, kLimit, url, target, 1);
    ASSERT_TRUE(err) << url;
    EXPECT_NE(err.Message().find(url), std::string::npos) << err.Message();
    EXPECT_TRUE(transport.requests.empty()) << url;
    EXPECT_FALSE(target.created) << url;
  }
}

// The last argument is the minimum size; 300 equals the body's length, so the size check passes at
// its edge.
TEST(Download, OneBareGetWithTheOverallLimit) {
  test::FakeTransport transport({test::Answer(200, std::string(300, 'x'))});
  MemoryTarget target;
  ASSERT_FALSE(downloadTo(transport, kLimit, kURL, target, 300));
  ASSERT_EQ(transport.requests.size(), 1u);
  const net::Request& r = transport.requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.url.host, "velmo.test");
  EXPECT_EQ(r.url.target, "/files/tool.msi");
  EXPECT_TRUE(r.headers.empty());  // no credentials go with a download
  EXPECT_FALSE(r.body.has_value());
  EXPECT_EQ(r.timeout, kLimit);
  EXPECT_EQ(target.data, std::string(300, 'x'));
  EXPECT_TRUE(target.closed);
  EXPECT_FALSE(target.removed);
}

// A body over 5 MiB must reach the target in several writes of at most 64 KiB each, with no byte
// lost.
TEST(Download, TheBodyArrivesInChunks) {
  const std::string body(5 * 1024 * 1024 + 17, 'b');
  test::FakeTransport transport({test::Answer(200, body)});
  MemoryTarget target;
  ASSERT_FALSE(downloadTo(transport, kLimit, kURL, target, kFetchMinimum));
  EXPECT_EQ(target.data.size(), body.size());
  EXPECT_GT(target.writes, 1u);
  EXPECT_LE(target.largest_write, 64u * 1024);
}

// Each body is twice kFetchMinimum, so only the status refuses it; 206 is refused like 404. An
// empty reason is filled with the status's standard text.
TEST(Download, StatusOtherThan200LeavesNoFile) {
  struct Case {
    int status;
    const char* reason;
    const char* want;
  } cases[] = {
      {404, "Not Found", "сервер ответил 404 Not Found на https://velmo.test/files/tool.msi"},
      {503, "", "сервер ответил 503 Service Unavailable на https://velmo.test/files/tool.msi"},
      {206, "Partial Content", "сервер ответил 206 Partial Content на https://velmo.test/files/tool.msi"},
  };
  for (const Case& c : cases) {
    // The target is never created, so nothing needs removing.
    test::FakeTransport transport({test::Answer(c.status, std::string(2 * kFetchMinimum, 'x'), c.reason)});
    MemoryTarget target;
    Error err = downloadTo(transport, kLimit, kURL, target, kFetchMinimum);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_FALSE(target.created);
  }
}

// After a failure with either of the first two codes, the request is sent once more; after a
// second failure, or any other code, the error is returned.
TEST(Download, AConnectionTheServerClosedAsItWasReusedIsTriedOnceMore) {
  // Reset and unreadable answer: once more, and the file arrives.
  for (int code : {12030, 12152}) {
    // FakeTransport plays its scripted outcomes in order, one per request, so the second request
    // gets the 200.
    test::FakeTransport transport({test::Failure("соединение разорвано", code), test::Answer(200, std::string(300, 'x'))});
    MemoryTarget target;
    EXPECT_FALSE(downloadTo(transport, kLimit, kURL, target, 300)) << code;
    EXPECT_EQ(transport.requests.size(), 2u) << code;
    EXPECT_EQ(target.data.size(), 300u) << code;
  }
  // Twice in a row is the answer; a refused connection or a timeout is not
  // a reused one, and is not sent again.
  test::FakeTransport twice({test::Failure("сервер прислал неразборчивый ответ", 12152),
                             test::Failure("сервер прислал неразборчивый ответ", 12152)});
  MemoryTarget target;
  // The second failure's message is returned, and two requests in all show there is at most one
  // retry.
  EXPECT_EQ(downloadTo(twice, kLimit, kURL, target, 1).Message(), "сервер прислал неразборчивый ответ");
  EXPECT_EQ(twice.requests.size(), 2u);
  // For these codes the error comes back after one request, and the scripted 200 is never used.
  for (int code : {12029, 12002}) {
    test::FakeTransport once({test::Failure("нет связи", code), test::Answer(200, "x")});
    EXPECT_TRUE(downloadTo(once, kLimit, kURL, target, 1)) << code;
    EXPECT_EQ(once.requests.size(), 1u) << code;
  }
}

// A failure without a code is returned as the transport reported it, message and type unchanged,
// and the file is not created.
TEST(Download, TransportFailureIsReturnedAsTheClientReportsIt) {
  test::FakeTransport transport({test::Failure("нет связи с сервером velmo.test:443")});
  MemoryTarget target;
  Error err = downloadTo(transport, kLimit, kURL, target, 1);
  EXPECT_EQ(err.Message(), "нет связи с сервером velmo.test:443");
  EXPECT_TRUE(err.Is<net::TransportError>());
  EXPECT_FALSE(target.created);
}

// A body of exactly the minimum passes. Anything shorter is removed, and the message gives both
// counts, as in 4096 against kFetchMinimum.
TEST(Download, TooSmallIsDeletedAndBothNumbersAreNamed) {
  struct Case {
    uint64_t size, minimum;
    bool ok;
  } cases[] = {
      {kFetchMinimum, kFetchMinimum, true},
      {kFetchMinimum - 1, kFetchMinimum, false},
      {4096, kFetchMinimum, false},
      {kFetchSmallMinimum, kFetchSmallMinimum, true},
      {0, 16, false},
  };
  for (const Case& c : cases) {
    test::FakeTransport transport({test::Answer(200, std::string(c.size, 'x'))});
    MemoryTarget target;
    Error err = downloadTo(transport, kLimit, kURL, target, c.minimum);
    if (c.ok) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_FALSE(target.removed);
    } else {
      // The size is printed as received, so a zero-byte body reads "скачалось всего 0 байт".
      EXPECT_EQ(err.Message(), Format("скачалось всего %d байт, ожидалось хотя бы %d — файл битый или не тот",
                                      c.size, c.minimum));
      EXPECT_TRUE(target.removed);
    }
  }
}

// Every body is twice kFetchMinimum, so it clears the floor and only the announced length decides.
// Announcing 3×kFetchMinimum while 2× arrives removes the file; with no Content-Length there is
// nothing to compare.
TEST(Download, ABodyShorterThanAnnouncedIsRemoved) {
  struct Case {
    const char* name;
    std::string length;
    bool ok;
  } cases[] = {
      {"as announced", std::to_string(2 * kFetchMinimum), true},
      {"cut short, still over the floor", std::to_string(3 * kFetchMinimum), false},
      {"nothing announced", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted answer is copied before a header is added, so each case starts without
    // Content-Length.
    test::Scripted answer = test::Answer(200, std::string(2 * kFetchMinimum, 'x'));
    if (!c.length.empty()) answer.headers.push_back({"Content-Length", c.length});
    test::FakeTransport transport({answer});
    MemoryTarget target;
    Error err = downloadTo(transport, kLimit, kURL, target, kFetchMinimum);
    if (c.ok) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_FALSE(target.removed);
    } else {
      // The announced length is printed as the header's text, received bytes as a number.
      EXPECT_EQ(err.Message(), Format("скачалось %d байт из %s — связь оборвалась, файл неполный",
                                      2 * kFetchMinimum, c.length));
      EXPECT_TRUE(target.removed);
    }
  }
}

// Whether the stream breaks or the disk write fails, the partial file is removed and the first
// error is returned unchanged.
TEST(Download, BrokenBodyOrFailedWriteRemovesTheFile) {
  {
    test::Scripted broken = test::Answer(200, std::string(kFetchMinimum * 2, 'x'));
    // The fake cuts the body off part way with a reset, whose message comes back as the download's
    // error.
    broken.break_after = 100000;
    test::FakeTransport transport({broken});
    MemoryTarget target;
    Error err = downloadTo(transport, kLimit, kURL, target, kFetchMinimum);
    EXPECT_EQ(err.Message(), "fake transport: connection reset");
    EXPECT_TRUE(target.removed);
  }
  {
    test::FakeTransport transport({test::Answer(200, std::string(kFetchMinimum, 'x'))});
    MemoryTarget target;
    // Write fails on the first chunk, so nothing lands in data before the removal.
    target.write_error = Error::New("диск полон");
    Error err = downloadTo(transport, kLimit, kURL, target, kFetchMinimum);
    EXPECT_EQ(err.Message(), "диск полон");
    EXPECT_TRUE(target.removed);
  }
}

// The observer gets bytes written, bytes announced and a done flag. A first report with 0 written
// comes before any data, and done is set only on the last report. Announced is the Content-Length,
// or 0 without one.
TEST(Download, ProgressGoesToTheObserverAndFailuresCarryTheirKind) {
  struct Seen {
    uint64_t written, announced;
    bool done;
  };
  std::vector<Seen> seen;
  // The observer is process-wide and captures the local seen vector.
  SetDownloadObserver([&](uint64_t w, uint64_t a, bool d) { seen.push_back({w, a, d}); });
  const std::string body(200 * 1024, 'p');
  for (const char* length : {"204800", ""}) {
    SCOPED_TRACE(length);
    seen.clear();
    test::Scripted answer = test::Answer(200, body);
    if (*length) answer.headers = {{"Content-Length", length}};
    test::FakeTransport transport({answer});
    MemoryTarget target;
    ASSERT_FALSE(downloadTo(transport, kLimit, kURL, target, 1));
    // 200 KiB yields at least a start report, one in between, and the final done.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front().written, 0u);
    EXPECT_EQ(seen.back().written, body.size());
    EXPECT_TRUE(seen.back().done);
    for (size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_FALSE(seen[i].done);
    for (const Seen& s : seen) EXPECT_EQ(s.announced, *length ? body.size() : 0u);
  }
  // A refused download tells nobody it started; a short one ends its report.
  seen.clear();
  test::FakeTransport refused({test::Answer(404, "нет", "Not Found")});
  MemoryTarget target;
  Error err = downloadTo(refused, kLimit, kURL, target, 1);
  ASSERT_NE(err.As<DownloadRefused>(), nullptr);
  EXPECT_EQ(err.As<DownloadRefused>()->statusLine, "404 Not Found");
  EXPECT_TRUE(seen.empty());
  test::FakeTransport shortBody({test::Answer(200, "abc")});
  err = downloadTo(shortBody, kLimit, kURL, target, 16);
  ASSERT_NE(err.As<DownloadTooShort>(), nullptr);
  EXPECT_EQ(err.As<DownloadTooShort>()->bytes, 3u);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.back().done);
  // Cleared so that later downloads do not call into a lambda whose captured vector has gone out
  // of scope.
  SetDownloadObserver(nullptr);
}

// --- Windows Installer -------------------------------------------------------

TEST(Msi, PropertiesAreQuotedAsMsiexecReadsThem) {
  // A value is quoted when it is empty or contains a space or a tab; quotes inside are doubled, a
  // backslash stays as it is, and only the first '=' splits name from value. "say "hi"" becomes
  // "say ""hi""".
  struct Case {
    const char* property;
    const char* want;
  } cases[] = {
      {"ADDLOCAL=Server", "ADDLOCAL=Server"},
      {"VALUE_OF_RFBPORT=5900", "VALUE_OF_RFBPORT=5900"},
      {"SERVER=a b", R"(SERVER="a b")"},
      {"PASSWORD=", R"(PASSWORD="")"},  // bare, it would swallow the next property
      {R"(PASSWORD=say "hi")", R"(PASSWORD="say ""hi""")"},
      {R"(PASSWORD=a\"b)", R"(PASSWORD="a\""b")"},  // a backslash escapes nothing
      {R"(DIR=C:\Program Files\X\)", R"(DIR="C:\Program Files\X\")"},
      {"HOST=пк-07", "HOST=пк-07"},
      {"EXPR=a=b", "EXPR=a=b"},  // only the first "=" separates
      {"TAB=a\tb", "TAB=\"a\tb\""},
  };
  // Each property is quoted on its own, with no context from the others.
  for (const Case& c : cases) EXPECT_EQ(msiProperty(c.property), c.want) << c.property;
}

// The fixed switches follow /i, and then the properties come in the order given, each quoted as
// msiProperty does.
TEST(Msi, CommandLineKeepsThePropertiesInOrder) {
  EXPECT_EQ(msiCommandLine(R"(C:\ProgramData\Velmo\tmp\velmo-tightvnc.msi)", {"A=1", "B=", "C=x y"}),
            R"(msiexec.exe /i C:\ProgramData\Velmo\tmp\velmo-tightvnc.msi /quiet /norestart A=1 B="" C="x y")");
  EXPECT_EQ(msiCommandLine(R"(C:\Users\Инженер\AppData\Local\Temp\p.msi)", {}),
            R"(msiexec.exe /i C:\Users\Инженер\AppData\Local\Temp\p.msi /quiet /norestart)");
  // The package path is quoted only when it contains a space; Cyrillic alone leaves it bare.
  EXPECT_EQ(msiCommandLine(R"(C:\Program Files\Velmo\p.msi)", {}),
            R"(msiexec.exe /i "C:\Program Files\Velmo\p.msi" /quiet /norestart)");
}

// Exit 0 and the two restart cases count as success. 1638 gets its own advice. Other exit failures
// are followed by the first output line in parentheses, CR LF and all after it cut. Errors other
// than process exits come back as they were.
TEST(Msi, OutcomeOfARun) {
  // The expected message shows kMsiLimit printed with %v as 15m0s.
  const Error timeout = Errorf("не уложился в %v", kMsiLimit);
  const Error start = Error::New("запустить msiexec.exe: Файл не найден. (2)");
  struct Case {
    const char* what;
    winapps::RunResult run;
    const char* want;  // nullptr: success
  } cases[] = {
      {"exit 0", {"", Error()}, nullptr},
      {"restart started", {"", winapps::ExitStatus(1641)}, nullptr},
      {"restart needed, no remark", {"some text", winapps::ExitStatus(3010)}, nullptr},
      {"another version",
       {"", winapps::ExitStatus(1638)},
       "на машине уже стоит другая версия (msiexec 1638) — снимите её или выберите «перенастроить существующий»"},
      {"failure with output", {"Fatal error during installation.\r\nsecond line", winapps::ExitStatus(1603)},
       "exit status 1603 (Fatal error during installation.)"},
      {"failure without output", {"", winapps::ExitStatus(1603)}, "exit status 1603"},
      {"time-out", {"", timeout}, "не уложился в 15m0s"},
      {"start failure", {"", start}, "запустить msiexec.exe: Файл не найден. (2)"},
  };
  for (const Case& c : cases) {
    // A default Error means success, so a nullptr case expects err to be false.
    Error err = msiOutcome(c.run);
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << c.what << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want) << c.what;
    }
  }
  // The exit error stays reachable behind the first output line.
  Error err = msiOutcome({"Fatal error", winapps::ExitStatus(1603)});
  // Wrapping the first output line around the exit error keeps its code readable through exitCode.
  EXPECT_EQ(exitCode(err), 1603);
  // Without output the run's own error comes back unchanged.
  const Error bare = winapps::ExitStatus(1602);
  // Same checks that the very same error comes back, not a copy with an equal message.
  EXPECT_TRUE(msiOutcome({"", bare}).Same(bare));
}

// exitCode finds a process exit even when it is wrapped with %w; any other error, or none, gives
// -1.
TEST(ExitCode, OnlyAProcessExitCarriesACode) {
  EXPECT_EQ(exitCode(winapps::ExitStatus(3)), 3);
  EXPECT_EQ(exitCode(Errorf("установка: %w", winapps::ExitStatus(1603))), 1603);
  // A time-out is not a process exit, so it carries no code.
  EXPECT_EQ(exitCode(Errorf("не уложился в %v", kMsiLimit)), -1);
  EXPECT_EQ(exitCode(Error::New("запустить sc.exe: Файл не найден. (2)")), -1);
  EXPECT_EQ(exitCode(Error()), -1);
}

}  // namespace
