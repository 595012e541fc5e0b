// The sign-in sequence over fake parts and a fake clock: what is opened,
// when the server is polled, and how it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "core/format.h"
#include "winutil/signin_flow.h"

using namespace velmo;
using namespace velmo::winutil;
using namespace std::chrono_literals;

namespace {

constexpr char kApi[] = "https://velmo.test";
// The fake digest: recognisable, and distinct from the verifier.
std::string FakeDigest(std::string_view s) { return "sha(" + std::string(s) + ")"; }

// A scripted world: every call is recorded in `events` with the fake time.
struct World {
  LoginClock::time_point t{};
  Duration poll_cost = 0s;
  std::deque<Result<api::PollAnswer>> answers;  // then "not ready" for ever
  Error random_error, open_error;
  OpenedBrowser opened{"chrome.exe", true, Error()};

  std::vector<std::string> events;
  std::vector<Duration> poll_times;  // since the start
  std::vector<std::string> verifiers, urls;

  Duration Since() const { return t - LoginClock::time_point{}; }

  LoginParts Parts() {
    LoginParts p;
    p.random_hex = [this](size_t n) -> Result<std::string> {
      events.push_back("random " + std::to_string(n));
      if (random_error) return random_error;
      return std::string(2 * n, 'a');
    };
    p.sha256_hex = [](std::string_view s) -> Result<std::string> { return FakeDigest(s); };
    p.open_private = [this](const std::string& url) {
      events.push_back("open_private");
      urls.push_back(url);
      if (open_error) return OpenedBrowser{kDefaultBrowserName, false, open_error};
      return OpenedBrowser{opened.name, opened.is_private, Error()};
    };
    p.open = [this](const std::string& url) {
      events.push_back("open");
      urls.push_back(url);
      return open_error;
    };
    p.poll = [this](const std::string& verifier) -> Result<api::PollAnswer> {
      events.push_back("poll");
      poll_times.push_back(Since());
      verifiers.push_back(verifier);
      t += poll_cost;
      if (answers.empty()) return api::PollAnswer{};
      auto a = answers.front();
      answers.pop_front();
      return a;
    };
    p.sleep = [this](Duration d) { t += d; };
    p.now = [this] { return t; };
    return p;
  }

  Result<std::string> Login(Duration limit, bool is_private) {
    return B24LoginWith(Parts(), kApi, limit, is_private, [this](const std::string& name, bool priv) {
      events.push_back(Format("callback %s %v", name, priv));
    });
  }
};

TEST(B24Login, OpensChallengeAddressThenPollsEveryTwoSecondsWithTheVerifier) {
  World w;
  w.answers = {api::PollAnswer{}, Error::New("503 Service Unavailable"), api::PollAnswer{"session-1", true}};
  auto token = w.Login(10min, true);
  ASSERT_TRUE(token.ok()) << token.error().Message();
  EXPECT_EQ(*token, "session-1");

  const std::string verifier(48, 'a');
  ASSERT_EQ(w.urls.size(), 1u);
  EXPECT_EQ(w.urls[0], "https://velmo.test/api/v1/auth/b24/login?desktop=" + FakeDigest(verifier));
  EXPECT_EQ(w.verifiers, std::vector<std::string>(3, verifier));
  EXPECT_EQ(w.events, (std::vector<std::string>{"random 24", "open_private", "callback chrome.exe true", "poll",
                                                "poll", "poll"}));
  EXPECT_EQ(w.poll_times, (std::vector<Duration>{2s, 4s, 6s}));
}

TEST(B24Login, ABrowserStartedAsAdministratorIsReportedAfterTheCallback) {
  for (bool elevated : {false, true}) {
    SCOPED_TRACE(elevated);
    World w;
    w.answers = {api::PollAnswer{"session-1", true}};
    LoginParts p = w.Parts();
    p.open_private = [elevated](const std::string&) { return OpenedBrowser{"chrome.exe", true, Error(), elevated}; };
    p.started_elevated = [&w] { w.events.push_back("elevated"); };
    auto token = B24LoginWith(p, "https://velmo.test", 10min, true,
                              [&w](const std::string&, bool) { w.events.push_back("callback"); });
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(w.events, elevated ? (std::vector<std::string>{"random 24", "callback", "elevated", "poll"})
                                 : (std::vector<std::string>{"random 24", "callback", "poll"}));
  }
}

TEST(B24Login, EndsWithTheServersTokenEvenWhenEmpty) {
  World w;
  w.answers = {api::PollAnswer{"", true}};
  auto token = w.Login(10min, true);
  ASSERT_TRUE(token.ok()) << token.error().Message();
  EXPECT_EQ(*token, "");
}

TEST(B24Login, NeverReadyEndsAtTheLimitWithItsText) {
  struct Case {
    Duration limit, poll_cost;
    std::string want;
    size_t polls;
  } cases[] = {
      {10min, 0s, "вход не завершён за 10m0s", 300},
      // Every poll takes its three attempts (about 6.5 s): the one started
      // before the limit is still waited for.
      {3s, 6500ms, "вход не завершён за 3s", 1},
  };
  for (const Case& c : cases) {
    World w;
    w.poll_cost = c.poll_cost;
    auto token = w.Login(c.limit, true);
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().Message(), c.want);
    EXPECT_EQ(w.poll_times.size(), c.polls) << c.want;
  }
}

TEST(B24Login, PlainWindowMakesNoCallback) {
  World w;
  w.answers = {api::PollAnswer{"t", true}};
  auto token = w.Login(1min, false);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(w.events, (std::vector<std::string>{"random 24", "open", "poll"}));
}

TEST(B24Login, CallbackHearsWhenNoPrivateWindowCouldBeHad) {
  World w;
  w.opened = {kDefaultBrowserName, false, Error()};
  w.answers = {api::PollAnswer{"t", true}};
  ASSERT_TRUE(w.Login(1min, true).ok());
  EXPECT_EQ(w.events[2], "callback браузер по умолчанию false");
}

TEST(B24Login, NothingOpenedNoPolls) {
  for (bool is_private : {true, false}) {
    World w;
    w.open_error = Error::New("Application not found (1155)");
    auto token = w.Login(1min, is_private);
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().Message(), "не удалось открыть браузер: Application not found (1155)");
    EXPECT_TRUE(token.error().Contains(w.open_error));
    EXPECT_TRUE(w.poll_times.empty());
    EXPECT_EQ(w.events.size(), 2u);  // random, open; no callback
  }
}

TEST(B24Login, RandomSourceFailureOpensNothing) {
  World w;
  w.random_error = Error::New("генератор недоступен");
  auto token = w.Login(1min, true);
  ASSERT_FALSE(token.ok());
  EXPECT_TRUE(token.error().Same(w.random_error));
  EXPECT_EQ(w.events, std::vector<std::string>{"random 24"});
}

TEST(Browsers, TableKeyOfAProgramPath) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(C:\Program Files\Google\Chrome\Application\chrome.exe)", "chrome"},
      {"C:/apps/Firefox.exe", "firefox"},
      {R"(C:\x\CHROME.EXE)", "chrome.exe"},  // only ".exe" as written is removed
      {R"(C:\x\msedge)", "msedge"},
      {".exe", ""},
      {"exe", "exe"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(browserBase(path), want) << path;
  EXPECT_EQ(privateFlag("chrome"), "--incognito");
  EXPECT_EQ(privateFlag("msedge"), "--inprivate");
  EXPECT_EQ(privateFlag("chrome.exe"), std::nullopt);
  EXPECT_EQ(fileName(R"(C:\x\y\msedge.exe)"), "msedge.exe");
}

TEST(Browsers, EveryOrderedBrowserHasAFlag) {
  for (std::string_view base : browserOrder) EXPECT_TRUE(privateFlag(base).has_value()) << base;
}

TEST(Browsers, TheBrowserIsStartedAsTheUserWheneverAnUnelevatedTokenExists) {
  struct Case {
    bool shell, filtered;
    StartAs want;
  } cases[] = {
      {true, true, StartAs::ShellUser},
      {true, false, StartAs::ShellUser},
      {false, true, StartAs::Filtered},
      {false, false, StartAs::Own},
  };
  for (const Case& c : cases) EXPECT_EQ(ChooseStart(c.shell, c.filtered), c.want) << c.shell << c.filtered;
}

TEST(Browsers, TheRegisteredCommandGetsTheAddress) {
  const std::string url = "https://velmo.test/login?desktop=00ff";
  const std::pair<std::string, std::string> cases[] = {
      {R"("C:\B\b.exe" -- "%1")", R"("C:\B\b.exe" -- "https://velmo.test/login?desktop=00ff")"},
      {R"("C:\B\b.exe" %L)", R"("C:\B\b.exe" https://velmo.test/login?desktop=00ff)"},
      {R"(C:\B\b.exe)", R"(C:\B\b.exe "https://velmo.test/login?desktop=00ff")"},
      {R"(C:\B\b.exe 100%)", R"(C:\B\b.exe 100% "https://velmo.test/login?desktop=00ff")"},
  };
  for (const auto& [command, want] : cases) EXPECT_EQ(FillCommand(command, url), want) << command;
}

TEST(HexLower, HighNibbleFirst) {
  const uint8_t bytes[] = {0x00, 0xab, 0x0f, 0xf0};
  EXPECT_EQ(HexLower(bytes), "00ab0ff0");
}

}  // namespace
