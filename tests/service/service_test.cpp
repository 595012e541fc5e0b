// What the service is made of, as data: recovery actions and command line.
#include <gtest/gtest.h>

#include "service/recovery.h"
#include "service/service.h"

namespace velmo::service {
namespace {

// The recovery policy expected here is three restart actions with growing delays, a failure count
// that resets after 86400 seconds, and no reboot message or command.
TEST(Recovery, ThreeRestartsAndADailyReset) {
  const Recovery r = RecoveryActions();
  EXPECT_EQ(r.resetPeriodSeconds, 86400u);
  EXPECT_EQ(r.rebootMessage, "");
  EXPECT_EQ(r.command, "");
  ASSERT_EQ(r.actions.size(), 3u);
  // The delays are in milliseconds (30 s, 2 min, 5 min). Checking each action i against delays[i]
  // checks their order as well as their values.
  const uint32_t delays[] = {30'000, 120'000, 300'000};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The manager's own numbering: 1 is "restart the service".
    EXPECT_EQ(static_cast<uint32_t>(r.actions[i].type), 1u);
    EXPECT_EQ(r.actions[i].delayMs, delays[i]);
  }
}

// CommandLine appends the "service" argument and wraps the path in double quotes when it holds a
// blank. The tab case shows that a tab counts as a blank, and the Cyrillic case shows non-ASCII
// paths are quoted the same way.
TEST(CommandLine, QuotedOnlyWhenThePathHasBlanks) {
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {R"(C:\Program Files\Velmo\velmo-agent.exe)", R"("C:\Program Files\Velmo\velmo-agent.exe" service)"},
      {R"(C:\Velmo\velmo-agent.exe)", R"(C:\Velmo\velmo-agent.exe service)"},
      {"C:\\Tab\tDir\\velmo-agent.exe", "\"C:\\Tab\tDir\\velmo-agent.exe\" service"},
      {R"(C:\Программы\Велмо агент\velmo-agent.exe)", R"("C:\Программы\Велмо агент\velmo-agent.exe" service)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CommandLine(c.path), c.want);
  }
}

// A default Waits must carry these bounds. For example, the stop is queried 30 times 1000 ms apart
// (about 30 s), the vanish test runs 20 × 1000 ms, and the install makes 10 attempts 2000 ms
// apart.
TEST(Waits, DefaultsAreTheProductionBounds) {
  const Waits w;
  EXPECT_EQ(w.stopInterval.count(), 1000);
  EXPECT_EQ(w.stopQueries, 30);
  EXPECT_EQ(w.vanishInterval.count(), 1000);
  EXPECT_EQ(w.vanishTests, 20);
  EXPECT_EQ(w.installPause.count(), 2000);
  EXPECT_EQ(w.installAttempts, 10);
}

}  // namespace
}  // namespace velmo::service
