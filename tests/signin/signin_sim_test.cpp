// The sign-in under Wine against velmo-sim (started by run-with-sim.sh), with
// the stand-in browser as the default Chrome: it loads the login page it is
// given, as the engineer's browser would, and the simulator then treats the
// sign-in as done. Tokens and the verifier are compared, never printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "browser_fixture.h"
#include "sim_control.h"
#include "net/winhttp.h"
#include "signin/signin.h"

using namespace velmo;
using namespace velmo::testing;
using namespace velmo::signin;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kPollPath[] = "/api/v1/auth/desktop/poll";
constexpr char kLoginPath[] = "/api/v1/auth/b24/login";

class SimSignIn : public BrowserWorld {
 protected:
  void SetUp() override {
    ASSERT_FALSE(SimURL().empty()) << "run through run-with-sim.sh";
    ASSERT_TRUE(SimTransport());
    BrowserWorld::SetUp();
    Control("POST", "/_sim/reset");
    chrome_ = Browser(L"google", L"chrome.exe");
    SetDefault("\"" + win::Narrow(chrome_) + "\" -- \"%1\"");
    SetEnvironmentVariableW(L"VELMO_BROWSER_FETCH", L"1");
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"VELMO_BROWSER_FETCH", nullptr);
    BrowserWorld::TearDown();
  }

  struct Opened {
    std::string name;
    bool is_private;
  };
  std::vector<Opened> opened_;
  BrowserCallback Callback() {
    return [this](const std::string& name, bool is_private) { opened_.push_back({name, is_private}); };
  }

  std::wstring chrome_;
};

TEST_F(SimSignIn, PrivateChromeSignInReturnsTheIssuedSessionToken) {
  auto token = B24Login(SimURL(), 30s, true, Callback());
  ASSERT_TRUE(token.ok()) << token.error().Message() << "\n" << Record(chrome_);
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0].name, "chrome.exe");
  EXPECT_TRUE(opened_[0].is_private);

  // The browser got the private flag and the login address, and loaded it.
  const std::vector<std::string> args = StartedWith(chrome_);
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "--incognito");
  const std::string prefix = SimURL() + kLoginPath + "?desktop=";
  ASSERT_TRUE(args[1].starts_with(prefix)) << args[1];
  const std::string challenge = args[1].substr(prefix.size());
  EXPECT_EQ(challenge.size(), 64u);
  EXPECT_EQ(challenge.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(Record(chrome_).find("#fetch 200"), std::string::npos);

  // The token is a session the server knows.
  auto clients = api::New(SimURL(), *token).SetupClients();
  EXPECT_TRUE(clients.ok()) << clients.error().Message();

  // The verifier went only into poll bodies; the address holds its digest.
  const Json polls = Logged(kPollPath);
  ASSERT_GE(polls.size(), 1u);
  const std::string verifier = polls[0]["json"].value("verifier", "");
  ASSERT_EQ(verifier.size(), 48u);
  EXPECT_EQ(Sha256Hex(verifier).value_or(""), challenge);
  for (const Json& p : polls) EXPECT_TRUE(p["json"] == Json({{"verifier", verifier}}));
  const Json logins = Logged(kLoginPath);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].value("query", ""), "desktop=" + challenge);
  EXPECT_EQ(Record(chrome_).find(verifier), std::string::npos);
}

TEST_F(SimSignIn, PollsEveryTwoSecondsUntilTheLimit) {
  SetEnvironmentVariableW(L"VELMO_BROWSER_FETCH", nullptr);  // nobody signs in
  LoginParts parts = SystemLoginParts(SimURL());
  std::vector<Clock::time_point> polls;
  auto poll = parts.poll;
  parts.poll = [&](const std::string& v) {
    polls.push_back(Clock::now());
    return poll(v);
  };
  const auto start = Clock::now();
  auto token = B24LoginWith(parts, SimURL(), 7s, true, Callback());
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().Message(), "вход не завершён за 7s");
  ASSERT_GE(polls.size(), 3u);
  EXPECT_GE(polls[0] - start, 2s);
  for (size_t i = 1; i < polls.size(); ++i) {
    EXPECT_GE(polls[i] - polls[i - 1], 2s);
    EXPECT_LT(polls[i] - polls[i - 1], 3s);
  }
  EXPECT_EQ(Logged(kPollPath).size(), polls.size());
}

// The server sets the pace: each row scripts velmo-sim's answers and says
// how far apart the polls must come. Nobody signs in.
TEST_F(SimSignIn, PollsAtTheServersPace) {
  SetEnvironmentVariableW(L"VELMO_BROWSER_FETCH", nullptr);
  struct Row {
    const char* name;
    int interval;              // the simulator's "interval"; 0: none
    std::vector<Json> canned;  // answers before the normal ones
    Duration limit;
    // The least gap before each poll (the first from the start); later
    // polls keep the last one.
    std::vector<Duration> least;
  } rows[] = {
      // The first poll knows no interval yet.
      {"interval 5 s", 5, {}, 17s, {2s, 4500ms}},
      {"slow_down: the next gap 5 s longer",
       0,
       {{{"method", "POST"}, {"path", kPollPath}, {"status", 200}, {"json", {{"ready", false}, {"error", "slow_down"}}}}},
       17s,
       {2s, 7s}},
      {"429 with Retry-After 9: the next gap that long, then 5 s longer than before",
       0,
       {{{"method", "POST"}, {"path", kPollPath}, {"status", 429}, {"headers", {{"Retry-After", "9"}}},
         {"json", {{"detail", "не так часто"}}}}},
       22s,
       {2s, 9s, 7s}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::printf("[ pace     ] %s\n", r.name);
    std::fflush(stdout);
    Control("POST", "/_sim/reset");
    Control("POST", "/_sim/signin/pace", {{"interval", r.interval}});
    for (const Json& rule : r.canned) Control("POST", "/_sim/canned", rule);
    LoginParts parts = SystemLoginParts(SimURL());
    std::vector<Clock::time_point> polls;
    auto poll = parts.poll;
    parts.poll = [&](const std::string& v) {
      polls.push_back(Clock::now());
      return poll(v);
    };
    const auto start = Clock::now();
    auto token = B24LoginWith(parts, SimURL(), r.limit, true, Callback());
    ASSERT_FALSE(token.ok());
    ASSERT_GE(polls.size(), r.least.size());
    for (size_t i = 0; i < polls.size(); ++i) {
      const Duration gap = polls[i] - (i == 0 ? start : polls[i - 1]);
      const Duration least = r.least[std::min(i, r.least.size() - 1)];
      EXPECT_GE(gap, least) << "poll " << i;
      EXPECT_LT(gap, least + 2s) << "poll " << i;
    }
    EXPECT_EQ(Logged(kPollPath).size(), polls.size());
  }
}

TEST_F(SimSignIn, ReadyWithAnEmptyTokenIsSuccess) {
  Control("POST", "/_sim/canned",
          {{"method", "POST"}, {"path", kPollPath}, {"status", 200}, {"body", R"({"ready":true,"token":""})"},
           {"content_type", "application/json"}});
  auto token = B24Login(SimURL(), 30s, true, Callback());
  ASSERT_TRUE(token.ok()) << token.error().Message();
  EXPECT_TRUE(token->empty());  // a token is never printed
}

TEST_F(SimSignIn, ServerUnavailableKeepsPollingUntilTheLimit) {
  Control("POST", "/_sim/canned",
          {{"method", "POST"}, {"path", kPollPath}, {"status", 503}, {"count", 100},
           {"body", R"({"detail":"обслуживание"})"}, {"content_type", "application/json"}});
  const auto start = Clock::now();
  auto token = B24Login(SimURL(), 3s, true, Callback());
  const auto took = Clock::now() - start;
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().Message(), "вход не завершён за 3s");
  // One poll began before the limit and took its three attempts (waits of
  // 2 and 4 s and a little), and was waited for.
  EXPECT_EQ(Logged(kPollPath).size(), 3u);
  EXPECT_GE(took, 8s);
  EXPECT_LT(took, 12s);
}

}  // namespace
