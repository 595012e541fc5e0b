/*
 * Table-driven unit tests of the winapps helpers, with no registry and no processes involved.
 * Program turns registry fields into a title, a word match and an uninstall Command. SplitArgs,
 * QuoteArg and CommandLine convert between command lines and argument lists. SystemProgram,
 * BareName and FullPath decide which program names may be run. Each row prints its input when it
 * fails.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/format.h"
#include "winapps/winapps.h"

using namespace velmo;
using velmo::winapps::Command;
using velmo::winapps::Program;
using velmo::winapps::BareName;
using velmo::winapps::FullPath;
using velmo::winapps::SystemProgram;

namespace {

using Args = std::vector<std::string>;

TEST(Program, TitleAddsVersionOnlyWhenPresent) {
  // The version follows after one blank only when it is non-empty.
  EXPECT_EQ((Program{.Name = "7-Zip", .Version = "23.01"}).Title(), "7-Zip 23.01");
  EXPECT_EQ((Program{.Name = "7-Zip"}).Title(), "7-Zip");
}

TEST(Program, MatchesLowerCasedNameAndVendor) {
  // Matches succeeds when any given word occurs in the lower-cased name and vendor joined by one
  // blank, e.g. "tightvnc glavsoft llc.". The words are taken as given, and an empty list matches
  // nothing.
  const Program vnc{.Key = "tightvnc-key", .Name = "TightVNC", .Version = "2.8 vnc", .Vendor = "GlavSoft LLC."};
  const Program agent{.Name = "Агент Zabbix", .Vendor = "Zabbix SIA"};
  const Program split{.Name = "Ultra", .Vendor = "VNC Team"};
  struct Case {
    const Program& p;
    Args words;
    bool want;
  } cases[] = {
      {vnc, {"vnc"}, true},
      {vnc, {"zabbix", "glavsoft"}, true},  // any word, vendor included
      {vnc, {"VNC"}, false},                // the words are not lower-cased
      {vnc, {"tightvnc-key"}, false},       // the key plays no part
      {vnc, {"2.8"}, false},                // nor the version
      {vnc, {}, false},
      {agent, {"агент"}, true},             // Cyrillic lower-casing
      {split, {"ultra vnc"}, true},         // name and vendor joined by one blank
  };
  for (const Case& c : cases) {
    // Only the first word goes into the failure message.
    EXPECT_EQ(c.p.Matches(c.words), c.want) << c.p.Name << " / " << (c.words.empty() ? "" : c.words[0]);
  }
}

TEST(Program, UninstallCommand) {
  // Expected paths are unquoted. Arguments already registered come before any appended switches,
  // so setup.exe --remove gives --remove then /S. "unins" is found in the Uninstall folder name
  // regardless of case, and a UNC path counts as a full path that gets the default /S.
  struct Case {
    Program p;
    Command want;
  } cases[] = {
      // The quiet string is taken as registered, nothing appended.
      {{.Cmd = "x.exe", .Quiet = R"("C:\Program Files\RD\uninst.exe" /S)"}, {R"(C:\Program Files\RD\uninst.exe)", {"/S"}}},
      // A quiet string without a program falls back to the plain one.
      {{.Cmd = R"(C:\Tools\setup.exe --remove)", .Quiet = R"("")"}, {R"(C:\Tools\setup.exe)", {"--remove", "/S"}}},
      // "unins" anywhere in the path: Inno Setup's switches.
      {{.Cmd = R"("C:\Program Files\App\unins000.exe")"},
       {R"(C:\Program Files\App\unins000.exe)", {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"}}},
      {{.Cmd = R"("C:\Apps\Uninstall\remove.exe" /x)"},
       {R"(C:\Apps\Uninstall\remove.exe)", {"/x", "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"}}},
      // Windows Installer: the code glued to /I, or the subkey name, or the last one given.
      {{.Cmd = "MsiExec.exe /I{1234-AB}"}, {"msiexec.exe", {"/x", "{1234-AB}", "/qn", "/norestart"}}},
      {{.Key = "{K-1}", .Cmd = "MsiExec.exe /X"}, {"msiexec.exe", {"/x", "{K-1}", "/qn", "/norestart"}}},
      {{.Key = "{K-1}", .Cmd = "msiexec /x{A} {B}"}, {"msiexec.exe", {"/x", "{B}", "/qn", "/norestart"}}},
      {{.Cmd = R"("C:\Windows\System32\MSIEXEC.EXE" /i /x{C})"}, {"msiexec.exe", {"/x", "{C}", "/qn", "/norestart"}}},
      {{.Cmd = "msiexec.exe /I {D}"}, {"msiexec.exe", {"/x", "{D}", "/qn", "/norestart"}}},
      // A bare MsiExec.exe in the quiet string is the system's own.
      {{.Cmd = "x.exe", .Quiet = "MsiExec.exe /X{E} /qn"}, {"MsiExec.exe", {"/X{E}", "/qn"}}},
      {{.Cmd = R"(\\srv\share\remove.exe)"}, {R"(\\srv\share\remove.exe)", {"/S"}}},
  };
  for (const Case& c : cases) {
    // Each row's Cmd labels a failure, even where the quiet string is the one taken.
    auto got = c.p.UninstallCommand();
    ASSERT_TRUE(got.ok()) << c.p.Cmd << ": " << got.error().Message();
    EXPECT_EQ(got->Path, c.want.Path) << c.p.Cmd;
    EXPECT_EQ(got->Args, c.want.Args) << c.p.Cmd;
  }
}

TEST(Program, UninstallCommandErrors) {
  // Expected failures: neither string names a program; a Cmd of blanks only, which is echoed in
  // the message; and an MSI command with no code in it. The key "Product" is not taken as the code
  // the way {K-1} is above. The remaining rows are programs without a full path, including a
  // drive-relative path and a bare name in the quiet string while Cmd is full.
  struct Case {
    Program p;
    std::string want;
  } cases[] = {
      {{}, "не указано, чем снимать"},
      {{.Quiet = "   "}, "не указано, чем снимать"},
      {{.Cmd = "  \t"}, "невнятная команда снятия:   \t"},
      {{.Key = "Product", .Cmd = "msiexec.exe /i pkg.msi"}, "не нашёлся код продукта MSI"},
      {{.Key = "Product", .Cmd = "msiexec.exe /I"}, "не нашёлся код продукта MSI"},
      // Run elevated, a program without its folder would be searched for
      // where a user may have planted one.
      {{.Cmd = "uninst.exe /x"}, "не указан полный путь к программе снятия"},
      {{.Cmd = R"("App\unins000.exe")"}, "не указан полный путь к программе снятия"},
      {{.Cmd = R"(C:\App\remove.exe)", .Quiet = "remove.exe /quiet"}, "не указан полный путь к программе снятия"},
      {{.Cmd = "x.exe", .Quiet = R"(C:remove.exe /quiet)"}, "не указан полный путь к программе снятия"},
  };
  for (const Case& c : cases) {
    auto got = c.p.UninstallCommand();
    ASSERT_FALSE(got.ok()) << c.p.Cmd;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(SystemProgram, BareNamesComeFromTheSystemFolder) {
  // SystemProgram joins a bare name to the given system folder, with or without a trailing
  // backslash, and adds .exe when the name has none. BareName rejects any drive or separator.
  // FullPath needs a drive letter with a root separator of either slash, or a UNC prefix, so
  // C:a.exe, \x\a.exe, 1:\a.exe and the empty string fail.
  struct Case {
    std::string program, dir, want;
  } cases[] = {
      {"msiexec.exe", R"(C:\Windows\System32)", R"(C:\Windows\System32\msiexec.exe)"},
      {"ping", R"(C:\Windows\System32\)", R"(C:\Windows\System32\ping.exe)"},
      {"sc.exe", R"(D:\WIN\system32)", R"(D:\WIN\system32\sc.exe)"},
  };
  for (const Case& c : cases) EXPECT_EQ(SystemProgram(c.program, c.dir), c.want) << c.program;
  for (const char* bare : {"msiexec.exe", "ping", "MsiExec.EXE"}) EXPECT_TRUE(BareName(bare)) << bare;
  for (const char* path : {R"(C:\x\a.exe)", "sub/a.exe", "C:a.exe", R"(\\srv\a.exe)"}) EXPECT_FALSE(BareName(path)) << path;
  for (const char* full : {R"(C:\x\a.exe)", "c:/x/a.exe", R"(\\srv\share\a.exe)"}) EXPECT_TRUE(FullPath(full)) << full;
  for (const char* part : {"a.exe", "C:a.exe", R"(\x\a.exe)", R"(x\a.exe)", "1:\\a.exe", ""}) {
    EXPECT_FALSE(FullPath(part)) << part;
  }
}

TEST(SplitArgs, QuotesGroupAndBackslashesAreOrdinary) {
  // Quotes group blanks and are dropped wherever they fall, so a"b c"d is the single argument ab
  // cd. Backslashes never escape, so "C:\dir\" ends at its last quote. An unclosed quote runs to
  // the end of the line. A quoted empty argument is kept, but an empty first token leaves Path
  // empty.
  struct Case {
    std::string line;
    Command want;
  } cases[] = {
      {"", {"", {}}},
      {"  \t ", {"", {}}},
      {R"("")", {"", {}}},
      {"a  b", {"a", {"b"}}},
      {R"("C:\Program Files\x.exe" /S)", {R"(C:\Program Files\x.exe)", {"/S"}}},
      {R"(prog "" x)", {"prog", {"", "x"}}},
      {R"(prog a"b c"d)", {"prog", {"ab cd"}}},
      {R"(prog "unclosed arg)", {"prog", {"unclosed arg"}}},
      {R"(prog "C:\dir\" next)", {"prog", {R"(C:\dir\)", "next"}}},
      // Only blanks and tabs separate, as on Windows.
      {"prog\targ \t two", {"prog", {"arg", "two"}}},
      {"prog\u2003arg\u00a0two \u3000x", {"prog\u2003arg\u00a0two", {"\u3000x"}}},
      {"prog\narg\r\v\fx", {"prog\narg\r\v\fx", {}}},
      {R"("C:\Программы\агент.exe" /тихо)", {R"(C:\Программы\агент.exe)", {"/тихо"}}},
      {"prog \x8f\xe0 x", {"prog", {"\x8f\xe0", "x"}}},  // bytes that are not UTF-8 pass unchanged
  };
  for (const Case& c : cases) {
    const Command got = winapps::SplitArgs(c.line);
    EXPECT_EQ(got.Path, c.want.Path) << c.line;
    EXPECT_EQ(got.Args, c.want.Args) << c.line;
  }
}

TEST(FirstLine, StopsAtEitherLineBreak) {
  // FirstLine cuts at the first \r or \n, so text that starts with a break gives an empty line and
  // text without one comes back whole.
  const std::pair<std::string, std::string> cases[] = {
      {"a\r\nb", "a"}, {"a\nb", "a"}, {"a\rb", "a"}, {"abc", "abc"}, {"", ""}, {"\nx", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(winapps::FirstLine(in), want) << in;
}

TEST(QuoteArg, ReadsBackAsGiven) {
  // An argument stays bare unless it is empty or holds a blank or tab. Backslashes before a quote
  // are doubled and the quote gets its own backslash, so a\"b becomes a\\\"b. Trailing backslashes
  // are doubled only when the argument is wrapped in quotes.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {R"(a"b)", R"(a\"b)"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"(a\\\"b)"},                                     // backslashes before a quote doubled
      {R"(C:\dir\)", R"(C:\dir\)"},                                 // not quoted: trailing backslash as is
      {R"(C:\Program Files\X\)", R"("C:\Program Files\X\\")"},      // ...quoted: doubled before the closing quote
      {R"(a\\b c)", R"("a\\b c")"},                                 // backslashes elsewhere untouched
      {"кириллица с пробелом", "\"кириллица с пробелом\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(winapps::QuoteArg(in), want) << in;
}

TEST(CommandLine, ProgramThenQuotedArguments) {
  // The program is quoted because of its blank, the parts are joined by single spaces, and an
  // empty argument stays visible as "".
  EXPECT_EQ(winapps::CommandLine(R"(C:\Program Files\App\app.exe)", {"/S", "", "a b"}),
            R"("C:\Program Files\App\app.exe" /S "" "a b")");
  EXPECT_EQ(winapps::CommandLine("msiexec.exe", {}), "msiexec.exe");
}

TEST(ExitStatus, TextAndCodeSurviveWrapping) {
  // %w in Errorf keeps the ExitError reachable through As after wrapping. The text reads the
  // prefix and then "exit status N", with 0xFFFFFFFF printed as 4294967295.
  for (uint32_t code : {3u, 1605u, 0xFFFFFFFFu}) {
    Error err = Errorf("снять TightVNC: %w", winapps::ExitStatus(code));
    EXPECT_EQ(err.Message(), "снять TightVNC: exit status " + std::to_string(code));
    ASSERT_NE(err.As<winapps::ExitError>(), nullptr);
    EXPECT_EQ(err.As<winapps::ExitError>()->code, code);
  }
}

}  // namespace
