// Finding and opening a browser under Wine, with copies of the stand-in
// browser as Chrome and Edge; and the system's random source and SHA-256.
#include <gtest/gtest.h>

#include "browser_fixture.h"
#include "core/text.h"
#include "signin/browser.h"
#include "signin/signin.h"

using namespace velmo;
using namespace velmo::testing;
using namespace velmo::signin;

namespace {

// The address every open test passes; each test expects it back from the copy's record as a single
// argument after the private flag, if any.
constexpr char kUrl[] = "https://velmo.test/api/v1/auth/b24/login?desktop=00ff";

// Compares the narrow path reported by the code under test with the fixture's wide path, ordinally
// and ignoring letter case (the TRUE argument); the -1 lengths make both strings count up to their
// terminating null.
bool SamePath(const std::string& a, const std::wstring& b) {
  return CompareStringOrdinal(win::Wide(a).c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

using Browsers = BrowserWorld;

// The registered command carries its own switch and a %1 placeholder, yet the expected start holds
// only the private flag and the address, so the registered arguments are not reused when opening
// privately.
TEST_F(Browsers, DefaultChromeOpensIncognito) {
  const std::wstring chrome = Browser(L"google", L"chrome.exe");
  SetDefault("\"" + win::Narrow(chrome) + "\" --single-argument %1");

  auto found = defaultBrowser();
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(SamePath(found->path, chrome));
  EXPECT_EQ(found->flag, "--incognito");

  OpenedBrowser opened = OpenBrowserPrivate(kUrl);
  EXPECT_FALSE(opened.err) << opened.err.Message();
  EXPECT_EQ(opened.name, "chrome.exe");
  EXPECT_TRUE(opened.is_private);
  EXPECT_EQ(StartedWith(chrome), (std::vector<std::string>{"--incognito", kUrl}));
}

// The browser holds the engineer's portal session: it must not run with the
// wizard's administrator token. Wine has no desktop shell window, so the
// filtered twin of this process's token is what it gets here.
TEST_F(Browsers, TheBrowserRunsUnelevated) {
  // Set only around the open and cleared straight after, so later tests in this process run
  // without it.
  SetEnvironmentVariableW(L"VELMO_BROWSER_ELEVATION", L"1");
  const std::wstring chrome = Browser(L"google", L"chrome.exe");
  SetDefault("\"" + win::Narrow(chrome) + "\" %1");
  OpenedBrowser opened = OpenBrowserPrivate(kUrl);
  SetEnvironmentVariableW(L"VELMO_BROWSER_ELEVATION", nullptr);
  EXPECT_FALSE(opened.err) << opened.err.Message();
  EXPECT_FALSE(opened.elevated);
  EXPECT_EQ(StartedWith(chrome), (std::vector<std::string>{"--incognito", kUrl}));
  // The first record line can be written before the "#elevated" line, so the record is read again
  // every 100 ms until the marker shows or kRecordWait runs out.
  const auto end = std::chrono::steady_clock::now() + kRecordWait;
  while (Record(chrome).find("#elevated") == std::string::npos && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The newlines around the marker make only a whole line reading "#elevated 0" count.
  EXPECT_NE(Record(chrome).find("\n#elevated 0\n"), std::string::npos) << Record(chrome);
}

// Neither default is recognised: "otherbrowser" has no table entry, and "CHROME.EXE" keeps its
// capital extension. Each round expects a fall-through to the Edge copy found through App Paths,
// and no start of the default itself.
TEST_F(Browsers, UnknownOrUpperCaseDefaultFallsThroughToTheOrderedList) {
  const std::wstring edge = Browser(L"edge", L"msedge.exe");
  AppPath(L"msedge.exe", "\"" + win::Narrow(edge) + "\"");
  const std::wstring other = Browser(L"other", L"otherbrowser.exe");
  // Named like Chrome, but ".EXE" in capitals is not taken off: no table entry.
  const std::wstring upper = Browser(L"upper", L"CHROME.EXE");

  for (const std::wstring& default_exe : {other, upper}) {
    SCOPED_TRACE(win::Narrow(default_exe));
    // Removed each round so that StartedWith reads this round's start of Edge and not the previous
    // round's log.
    DeleteFileW((edge + L".log").c_str());
    SetDefault("\"" + win::Narrow(default_exe) + "\" \"%1\"");
    EXPECT_FALSE(defaultBrowser().has_value());

    OpenedBrowser opened = OpenBrowserPrivate(kUrl);
    EXPECT_FALSE(opened.err) << opened.err.Message();
    EXPECT_EQ(opened.name, "msedge.exe");
    EXPECT_TRUE(opened.is_private);
    EXPECT_EQ(StartedWith(edge), (std::vector<std::string>{"--inprivate", kUrl}));
    // Record returns "" when the log is missing, so this checks that the default copy never ran.
    EXPECT_EQ(Record(default_exe), "");
  }
}

TEST_F(Browsers, ChromeOnTheListComesBeforeEdge) {
  const std::wstring edge = Browser(L"edge", L"msedge.exe");
  AppPath(L"msedge.exe", win::Narrow(edge));
  const std::wstring chrome = Browser(L"google", L"chrome.exe");
  // Chrome is registered only in the 32-bit view and Edge in the 64-bit one, yet Chrome is
  // expected: both views are searched, and the list order decides.
  AppPath(L"chrome.exe", win::Narrow(chrome), KEY_WOW64_32KEY);

  OpenedBrowser opened = OpenBrowserPrivate(kUrl);
  EXPECT_EQ(opened.name, "chrome.exe");
  EXPECT_EQ(StartedWith(chrome), (std::vector<std::string>{"--incognito", kUrl}));
  EXPECT_EQ(Record(edge), "");
}

// Two Chrome copies exist, one on PATH and one in App Paths, and the PATH copy is expected. Edge's
// registration is quoted but is expected back as a bare path.
TEST_F(Browsers, FindBrowserTriesPathThenAppPaths) {
  const std::wstring on_path = Browser(L"path", L"chrome.exe");
  const std::wstring registered = Browser(L"registered", L"chrome.exe");
  const std::wstring edge = Browser(L"edge", L"msedge.exe");
  PrependPath(win::JoinPath(root_, L"path"));
  AppPath(L"chrome.exe", win::Narrow(registered));
  AppPath(L"msedge.exe", "\"" + win::Narrow(edge) + "\"");
  // A registration whose file is gone does not count.
  AppPath(L"firefox.exe", win::Narrow(win::JoinPath(root_, L"gone\\firefox.exe")));

  struct Case {
    std::string exe;
    std::wstring want;  // empty: not found
  } cases[] = {
      {"chrome.exe", on_path},
      {"msedge.exe", edge},
      {"firefox.exe", L""},
      {"vivaldi.exe", L""},
  };
  for (const Case& c : cases) {
    auto got = findBrowser(c.exe);
    if (c.want.empty()) {
      // The streamed *got is evaluated only when the assertion fails, that is, when got
      // unexpectedly holds a path.
      ASSERT_FALSE(got.ok()) << c.exe << " -> " << *got;
      EXPECT_EQ(got.error().Message(), c.exe + " не найден");
    } else {
      ASSERT_TRUE(got.ok()) << c.exe << ": " << got.error().Message();
      EXPECT_TRUE(SamePath(*got, c.want)) << c.exe << " -> " << *got;
    }
  }
}

// Clean removed every known browser's App Paths entry, so the open falls back to the shell's https
// handler. No private flag is passed, and the address is the only argument.
TEST_F(Browsers, NoKnownBrowserOpensThroughTheShell) {
  const std::wstring shell_browser = Browser(L"shell", L"shellbrowser.exe");
  SetShellOpen("\"" + win::Narrow(shell_browser) + "\" \"%1\"");

  OpenedBrowser opened = OpenBrowserPrivate(kUrl);
  EXPECT_FALSE(opened.err) << opened.err.Message();
  EXPECT_EQ(opened.name, "браузер по умолчанию");
  EXPECT_FALSE(opened.is_private);
  EXPECT_EQ(StartedWith(shell_browser), std::vector<std::string>{kUrl});
}

// 24 bytes give 48 lowercase hex digits; two draws must differ. Zero bytes give an empty string,
// not an error, since the "x" fallback would make the comparison fail.
TEST(System, RandomHexIsFreshLowerHex) {
  auto a = RandomHex(24), b = RandomHex(24);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 48u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomHex(0).value_or("x"), "");
}

// Fixed expected digests for a three-letter input and for the empty input.
TEST(System, Sha256KnownAnswers) {
  EXPECT_EQ(Sha256Hex("abc").value_or(""), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex("").value_or(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
