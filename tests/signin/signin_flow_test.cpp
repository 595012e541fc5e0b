// The sign-in sequence over fake parts and a fake clock: what is opened,
// when the server is polled, and how it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "api/errors.h"
#include "core/format.h"
#include "net/http.h"
#include "signin/signin_flow.h"

using namespace velmo;
using namespace velmo::signin;
using namespace std::chrono_literals;

namespace {

// The base that Login passes; the opened URL is expected to be this plus the b24 login path and
// "?desktop=" followed by the challenge.
constexpr char kApi[] = "https://velmo.test";
// The fake digest: recognisable, and distinct from the verifier.
std::string FakeDigest(std::string_view s) { return "sha(" + std::string(s) + ")"; }

// A scripted world: every call is recorded in `events` with the fake time.
struct World {
  // The fake clock starts at the epoch, so Since() is the time since the login began. It moves
  // only through sleep and poll_cost.
  LoginClock::time_point t{};
  // Time each poll adds to the clock after its start is recorded, to model a slow request.
  Duration poll_cost = 0s;
  // Consumed front first; once empty, every poll returns a default PollAnswer, which the tests
  // treat as not ready, so the login can only end at its limit.
  std::deque<Result<api::PollAnswer>> answers;  // then "not ready" for ever
  // When set, random_hex, or the open calls, fail with this error.
  Error random_error, open_error;
  OpenedBrowser opened{"chrome.exe", true, Error()};

  std::vector<std::string> events;
  std::vector<Duration> poll_times;  // since the start
  std::vector<std::string> verifiers, urls;

  Duration Since() const { return t - LoginClock::time_point{}; }

  // Every lambda captures this, so the World must outlive the returned parts and the login that
  // uses them.
  LoginParts Parts() {
    LoginParts p;
    p.random_hex = [this](size_t n) -> Result<std::string> {
      events.push_back("random " + std::to_string(n));
      if (random_error) return random_error;
      // Two characters per requested byte, like real hex: with n = 24 the verifier is 48 'a's.
      return std::string(2 * n, 'a');
    };
    p.sha256_hex = [](std::string_view s) -> Result<std::string> { return FakeDigest(s); };
    p.open_private = [this](const std::string& url) {
      events.push_back("open_private");
      urls.push_back(url);
      // A failed private open reports the default browser's name, not private, along with the
      // error.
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
      // The start time is recorded before poll_cost is added, so poll_times holds when each poll
      // began.
      poll_times.push_back(Since());
      verifiers.push_back(verifier);
      t += poll_cost;
      if (answers.empty()) return api::PollAnswer{};
      auto a = answers.front();
      answers.pop_front();
      return a;
    };
    // Sleeping only advances the fake clock, so a ten-minute limit runs instantly.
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
  // The 503 neither ends the login nor changes the pace: polls come at 2, 4 and 6 s, and the third
  // answer, which is ready, returns "session-1".
  auto token = w.Login(10min, true);
  ASSERT_TRUE(token.ok()) << token.error().Message();
  EXPECT_EQ(*token, "session-1");

  const std::string verifier(48, 'a');
  ASSERT_EQ(w.urls.size(), 1u);
  // The address carries the digest of the verifier, never the verifier itself; each poll sends the
  // verifier.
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
    // Replaces the World's open_private, so no "open_private" event is logged; only the callback
    // and the elevation report appear.
    p.open_private = [elevated](const std::string&) { return OpenedBrowser{"chrome.exe", true, Error(), elevated}; };
    p.started_elevated = [&w] { w.events.push_back("elevated"); };
    auto token = B24LoginWith(p, "https://velmo.test", 10min, true,
                              [&w](const std::string&, bool) { w.events.push_back("callback"); });
    ASSERT_TRUE(token.ok());
    // The elevation report comes after the callback and before the first poll, and only when the
    // opened browser says it is elevated.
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

// The first case polls at 2, 4, …, 600 s, which is 300 polls. In the second, the poll started at 2
// s ends at 8.5 s, past the 3 s limit, so it is the only poll.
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

// The pace the server sets: each case scripts the poll answers and says when
// the polls come (seconds since the browser opened).
TEST(B24Login, PollsAtThePaceTheServerAsksFor) {
  // An answer carrying the server's interval in seconds and an optional error word, not ready.
  const auto answer = [](int64_t interval, std::string error = "") {
    api::PollAnswer a;
    a.Interval = interval;
    a.Error = std::move(error);
    return Result<api::PollAnswer>(a);
  };
  const auto throttled = [](std::optional<Duration> retry) {
    api::ThrottledError t;
    t.RetryAfter = retry;
    return Result<api::PollAnswer>(Error::Typed("429 Too Many Requests: ", t));
  };
  // The wrapped TransportError is what marks this as an unreachable server; the test expects it to
  // double the gap.
  const auto unreachable = [] {
    return Result<api::PollAnswer>(
        Errorf("не удалось после 3 попыток: %w", Error::Typed("соединение не установлено", net::TransportError(12029, false))));
  };
  // A plain error with no transport error inside: per the last case, it resets the gap like an
  // answer.
  const auto refused = [] { return Result<api::PollAnswer>(Error::New("422 Unprocessable Entity: verifier")); };
  struct Case {
    const char* name;
    std::vector<Result<api::PollAnswer>> answers;
    std::vector<int> at;  // seconds; then the case ends (ready)
  } cases[] = {
      {"no interval: every 2 s", {answer(0), answer(0)}, {2, 4, 6}},
      {"the server's interval", {answer(5), answer(5)}, {2, 7, 12}},
      {"an interval without a later one keeps the pace", {answer(5), answer(0)}, {2, 7, 12}},
      {"below 2 s and above 30 s are kept within", {answer(1), answer(100), answer(0)}, {2, 4, 34, 64}},
      {"a negative interval is the least", {answer(-7)}, {2, 4}},
      {"slow_down adds 5 s each time, for the rest", {answer(0, "slow_down"), answer(0, "slow_down"), answer(0)},
       {2, 9, 21, 33}},
      {"slow_down on top of the server's interval", {answer(30, "slow_down"), answer(30, "slow_down")}, {2, 37, 77}},
      {"another error word changes nothing", {answer(0, "authorization_pending")}, {2, 4}},
      {"429 adds 5 s; its Retry-After holds the next poll", {throttled(20s), answer(0)}, {2, 22, 29}},
      {"Retry-After beyond 30 s is cut to 30 s", {throttled(300s), answer(0)}, {2, 32, 39}},
      {"a 429 without Retry-After", {throttled(std::nullopt)}, {2, 9}},
      {"transport failures double the gap up to 30 s, an answer ends it",
       {unreachable(), unreachable(), unreachable(), unreachable(), unreachable(), answer(0)},
       {2, 6, 14, 30, 60, 90, 92}},
      {"doubling starts from the server's interval", {answer(10), unreachable(), answer(0)}, {2, 12, 32, 42}},
      {"a refusal is an answer: no doubling", {unreachable(), refused()}, {2, 6, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.answers.assign(c.answers.begin(), c.answers.end());
    // A final ready answer ends each case in success, so poll_times lists every poll the case
    // scripts.
    w.answers.push_back(api::PollAnswer{"t", true});
    auto token = w.Login(10min, true);
    ASSERT_TRUE(token.ok()) << token.error().Message();
    std::vector<Duration> want;
    for (int s : c.at) want.push_back(std::chrono::seconds(s));
    EXPECT_EQ(w.poll_times, want);
  }
}

// Polls come at 2, 4 and 6 s. The third answer sets a 30 s pace, so the next poll would fall at 36
// s, past the 20 s limit; it is not started, and the clock only sleeps up to 20 s.
TEST(B24Login, NoPollStartsThatTheLimitCannotHold) {
  // At 5 s a poll, then a 30-second pace: the next would come after the limit.
  World w;
  api::PollAnswer slow;
  slow.Interval = 30;
  w.answers = {api::PollAnswer{}, api::PollAnswer{}, slow};
  auto token = w.Login(20s, true);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().Message(), "вход не завершён за 20s");
  EXPECT_EQ(w.poll_times, (std::vector<Duration>{2s, 4s, 6s}));
  EXPECT_EQ(w.Since(), 20s);  // waited to the limit, not past it
}

// Drives PollPace directly: 100 slow_down answers, then 100 transport failures, each leave the gap
// at kPollGapMax and not beyond it.
TEST(PollPace, TheGapNeverPassesItsBound) {
  PollPace pace;
  api::PollAnswer slow;
  slow.Error = "slow_down";
  for (int i = 0; i < 100; ++i) pace.Answered(slow);
  EXPECT_EQ(pace.Gap(), kPollGapMax);
  for (int i = 0; i < 100; ++i) pace.Failed(Error::Typed("x", net::TransportError(12002, true)));
  EXPECT_EQ(pace.Gap(), kPollGapMax);
}

TEST(B24Login, PlainWindowMakesNoCallback) {
  World w;
  w.answers = {api::PollAnswer{"t", true}};
  auto token = w.Login(1min, false);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(w.events, (std::vector<std::string>{"random 24", "open", "poll"}));
}

// The callback is the third event, after "random 24" and "open_private", and names the default
// browser as not private.
TEST(B24Login, CallbackHearsWhenNoPrivateWindowCouldBeHad) {
  World w;
  w.opened = {kDefaultBrowserName, false, Error()};
  w.answers = {api::PollAnswer{"t", true}};
  ASSERT_TRUE(w.Login(1min, true).ok());
  EXPECT_EQ(w.events[2], "callback браузер по умолчанию false");
}

// For both window kinds, a failed open wraps the open error, makes no callback and starts no poll.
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

// The random source's error is returned as it is, and nothing is opened.
TEST(B24Login, RandomSourceFailureOpensNothing) {
  World w;
  w.random_error = Error::New("генератор недоступен");
  auto token = w.Login(1min, true);
  ASSERT_FALSE(token.ok());
  EXPECT_TRUE(token.error().Same(w.random_error));
  EXPECT_EQ(w.events, std::vector<std::string>{"random 24"});
}

// browserBase keeps the file name after either kind of slash and lowercases it. It drops ".exe"
// only when written in lowercase, so "CHROME.EXE" gives "chrome.exe" and ".exe" alone gives "".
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
  // The flag table is keyed by the base without the extension.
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
  // The shell user is chosen whenever a shell is available; the filtered token is chosen only
  // without one; the process's own token is the last resort.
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
  // %1 and %L are replaced by the address, %1 keeping its quotes. With no placeholder the quoted
  // address is appended. A lone % is left as it is.
  for (const auto& [command, want] : cases) EXPECT_EQ(FillCommand(command, url), want) << command;
}

// Each byte becomes two lowercase digits, high nibble first: 0x0f gives "0f" and 0xf0 gives "f0".
TEST(HexLower, HighNibbleFirst) {
  const uint8_t bytes[] = {0x00, 0xab, 0x0f, 0xf0};
  EXPECT_EQ(HexLower(bytes), "00ab0ff0");
}

}  // namespace
