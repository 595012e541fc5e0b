// The agent's service loop on a fake clock: when it reports, what a failed
// report leaves in the event log, and how a stop ends it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "agent/runner.h"
#include "api/errors.h"

namespace velmo::agent {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// One call to the runner's event sink, kept whole so a test can compare both its level and its
// exact text.
struct Event {
  Level level;
  std::string text;
};

// A clock that jumps to each deadline; a stop arrives once `stopAt` is reached.
struct World {
  // t0 is the start of the fake clock and t its current time. Every recorded moment is t - t0, so
  // hours(6) means six fake hours after the runner began.
  Clock::time_point t0{}, t = t0;
  Clock::duration stopAt = hours(13);
  std::vector<Clock::duration> heartbeats, inventories;
  std::vector<Event> events;
  // The default results return an empty Error, so each report succeeds. Tests swap in lambdas to
  // script failures, and a lambda may read t to fail only after a given fake time.
  std::function<Error()> heartbeatResult = [] { return Error(); };
  std::function<Error()> inventoryResult = [] { return Error(); };
  std::vector<lifecycle::Order> orders;
  // What retire returns: an empty Error means the uninstall started, and a message means it did
  // not.
  Error retireResult;

  // The closures capture this World by pointer, so the World must outlive the Run call that uses
  // these Parts.
  Parts parts() {
    Parts p;
    p.heartbeat = [this] {
      heartbeats.push_back(t - t0);
      return heartbeatResult();
    };
    p.inventory = [this] {
      inventories.push_back(t - t0);
      return inventoryResult();
    };
    p.now = [this] { return t; };
    // A wait either reports a stop or jumps the clock. Example with stopAt 2h59m: a deadline of 2h
    // sets t to 2h and returns false, while a deadline of 3h sets t to 2h59m and returns true.
    p.waitUntil = [this](Clock::time_point deadline) {
      // The second test makes a stop that has already arrived stick: once t has reached stopAt,
      // any later wait returns true at once, even for an earlier deadline. With stopAt zero, the
      // very first wait stops.
      if (deadline - t0 >= stopAt || t - t0 >= stopAt) {
        t = t0 + stopAt;
        return true;
      }
      // max keeps the clock from running backwards when the runner asks for a deadline that is
      // already past.
      t = std::max(t, deadline);
      return false;
    };
    p.event = [this](Level level, const std::string& text) { events.push_back({level, text}); };
    p.retire = [this](const lifecycle::Order& order) {
      orders.push_back(order);
      return retireResult;
    };
    return p;
  }
};

// With stopAt 12h59m and ScheduleOf(1, 6), the runner sends thirteen heartbeats (0h to 12h) and
// three inventories (0h, 6h, 12h). The wait for the 13h deadline crosses stopAt and ends the run.
TEST(Runner, ReportsAtStartAndThenAtEachInterval) {
  World w;
  w.stopAt = hours(13) - minutes(1);
  agent::Run(ScheduleOf(1, 6), w.parts());
  std::vector<Clock::duration> beats;
  for (int h = 0; h <= 12; ++h) beats.push_back(hours(h));
  EXPECT_EQ(w.heartbeats, beats);
  EXPECT_EQ(w.inventories, (std::vector<Clock::duration>{hours(0), hours(6), hours(12)}));
  EXPECT_TRUE(w.events.empty());
}

// stopAt 2h59m allows heartbeats at 0h, 1h and 2h. Each failure gives exactly one event that names
// the 1h retry as "1h0m0s". A refused token and a retirement are logged as errors, and network or
// server trouble as warnings.
TEST(Runner, AFailedReportIsOneEventPerIntervalAndNeverEndsTheLoop) {
  const struct {
    const char* name;
    Error err;
    Level level;
  } cases[] = {
      {"refused token", Error::New("401 Unauthorized: неверный токен"), Level::Error},
      {"retired device", Error::Typed("устройство снято с обслуживания", api::RetiredError{}), Level::Error},
      {"network", Error::New("не удалось после 3 попыток: нет связи"), Level::Warning},
      {"server trouble", Error::New("не удалось после 3 попыток: 503 Service Unavailable: "), Level::Warning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.stopAt = hours(3) - minutes(1);
    // Captures the case by reference; the lambda is used only inside this iteration's Run.
    w.heartbeatResult = [&] { return c.err; };
    EXPECT_EQ(agent::Run(ScheduleOf(1, 6), w.parts()), End::Stopped);
    EXPECT_EQ(w.heartbeats.size(), 3u);  // tried again at the next interval, not sooner
    EXPECT_TRUE(w.orders.empty());       // a bare 410 orders nothing
    ASSERT_EQ(w.events.size(), 3u);
    for (const Event& e : w.events) {
      EXPECT_EQ(e.level, c.level);
      EXPECT_EQ(e.text, "отметка на сервере не прошла: " + c.err.Message() + "; следующая попытка через 1h0m0s");
    }
  }
}

// stopAt 59m leaves only the start reports. The single event belongs to the inventory and names
// its own 6h interval, not the heartbeat's 1h.
TEST(Runner, AFailedInventoryNamesItsInterval) {
  World w;
  w.stopAt = hours(1) - minutes(1);
  w.inventoryResult = [] { return Error::New("не удалось после 3 попыток: нет связи"); };
  agent::Run(ScheduleOf(1, 6), w.parts());
  ASSERT_EQ(w.events.size(), 1u);
  EXPECT_EQ(w.events[0].level, Level::Warning);
  EXPECT_EQ(w.events[0].text, "инвентарь не отправлен: не удалось после 3 попыток: нет связи; следующая попытка через 6h0m0s");
}

// With stopAt zero every wait returns true, and that is the World's only stop signal. The
// heartbeat at start still runs once, but the inventory that would follow it does not.
TEST(Runner, AStopDuringTheHeartbeatSkipsTheInventory) {
  World w;
  w.stopAt = Clock::duration::zero();
  agent::Run(ScheduleOf(1, 6), w.parts());
  EXPECT_EQ(w.heartbeats.size(), 1u);
  EXPECT_TRUE(w.inventories.empty());
}

// A retirement that carries an uninstall order ends Run with End::Retired instead of Stopped. The
// message text differs with the scope: "all" also names the tools the agent installed.
TEST(Runner, AnOrderOfTheServerStartsTheUninstallAndEndsTheLoop) {
  const Error all = api::retiredFrom(R"({"detail":{"uninstall":"all","message":"компьютер продан"}})");
  const Error agentOnly = api::retiredFrom(R"({"detail":{"uninstall":"agent","message":"списан"}})");
  {
    SCOPED_TRACE("from the heartbeat");
    World w;
    w.heartbeatResult = [&] { return all; };
    // Here the default stopAt of 13h is never reached, because the very first heartbeat already
    // returns the order.
    EXPECT_EQ(agent::Run(ScheduleOf(1, 6), w.parts()), End::Retired);
    EXPECT_EQ(w.orders, (std::vector<lifecycle::Order>{{lifecycle::Scope::All, "компьютер продан"}}));
    EXPECT_TRUE(w.inventories.empty());
    ASSERT_EQ(w.events.size(), 1u);
    EXPECT_EQ(w.events[0].level, Level::Warning);
    EXPECT_EQ(w.events[0].text,
              "сервер снял компьютер с обслуживания и велел удалить агента и поставленные им инструменты: "
              "компьютер продан");
  }
  {
    SCOPED_TRACE("from an inventory, hours later");
    World w;
    // Reads the fake time at each call, so the inventory at 0h succeeds and the one at 6h returns
    // the order. By then heartbeats have run at 0h through 6h, which makes seven.
    w.inventoryResult = [&] { return w.t - w.t0 >= hours(6) ? agentOnly : Error(); };
    EXPECT_EQ(agent::Run(ScheduleOf(1, 6), w.parts()), End::Retired);
    EXPECT_EQ(w.orders, (std::vector<lifecycle::Order>{{lifecycle::Scope::Agent, "списан"}}));
    EXPECT_EQ(w.heartbeats.size(), 7u);
    EXPECT_EQ(w.events.back().text, "сервер снял компьютер с обслуживания и велел удалить агента: списан");
  }
}

// stopAt 1h59m gives two refused heartbeats, at 0h and 1h. Since retire fails, each refusal passes
// the order to retire again and logs two events, so four events in all. The second of them is the
// failed start, with its retry in 1h.
TEST(Runner, AnUninstallThatDoesNotStartIsTriedAgainWithTheNextRefusal) {
  World w;
  w.stopAt = hours(2) - minutes(1);
  w.heartbeatResult = [] { return api::retiredFrom(R"({"detail":{"uninstall":"agent","message":"списан"}})"); };
  w.retireResult = Error::New("копия агента для удаления: отказано в доступе");
  EXPECT_EQ(agent::Run(ScheduleOf(1, 6), w.parts()), End::Stopped);
  EXPECT_EQ(w.orders.size(), 2u);
  ASSERT_EQ(w.events.size(), 4u);
  EXPECT_EQ(w.events[1].level, Level::Error);
  EXPECT_EQ(w.events[1].text,
            "удаление не запустилось: копия агента для удаления: отказано в доступе; следующая попытка через 1h0m0s");
}

// A test heartbeat in milliseconds is taken only when it is shorter than the scheduled one. Zero,
// exactly one hour (3600000), longer values and the largest DWORD all leave 1h in place. The
// inventory interval stays 6h in every case.
TEST(Runner, ATestMayOnlyShortenTheHeartbeat) {
  const Schedule s = ScheduleOf(1, 6);
  EXPECT_EQ(WithTestHeartbeat(s, 1500).heartbeat, std::chrono::milliseconds(1500));
  EXPECT_EQ(WithTestHeartbeat(s, 1500).inventory, hours(6));
  for (uint32_t ignored : {0u, 3600000u, 7200000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(WithTestHeartbeat(s, ignored).heartbeat, hours(1)) << ignored;
  }
}

// A zero count of hours becomes one hour for each interval. Nonzero values such as 2 and 24 are
// taken as given.
TEST(Runner, ZeroHoursCountAsOne) {
  const Schedule s = ScheduleOf(0, 0);
  EXPECT_EQ(s.heartbeat, hours(1));
  EXPECT_EQ(s.inventory, hours(1));
  EXPECT_EQ(ScheduleOf(2, 24).inventory, hours(24));
}

// 720 hours is thirty days; 721, 100000 and 0xFFFFFFFF are all held to that value for both
// intervals.
TEST(Runner, HugeHoursAreHeldToThirtyDays) {
  // Any DWORD can sit in the registry; in nanoseconds these would overflow.
  struct Case {
    uint32_t hours;
    Clock::duration want;
  } cases[] = {{720, hours(720)}, {721, hours(720)}, {100000, hours(720)}, {0xFFFFFFFFu, hours(720)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hours);
    const Schedule s = ScheduleOf(c.hours, c.hours);
    EXPECT_EQ(s.heartbeat, c.want);
    EXPECT_EQ(s.inventory, c.want);
  }
}

}  // namespace
}  // namespace velmo::agent
