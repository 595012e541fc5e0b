#include "agent/runner.h"

#include <algorithm>

#include "api/errors.h"
#include "core/duration.h"
#include "core/format.h"

namespace velmo::agent {

Schedule ScheduleOf(uint32_t heartbeatHours, uint32_t inventoryHours) {
  const auto hours = [](uint32_t h) -> Clock::duration {
    return std::chrono::hours(std::clamp<uint32_t>(h, 1, kMaxIntervalHours));
  };
  return Schedule{hours(heartbeatHours), hours(inventoryHours)};
}

Level LevelOf(const Error& err) {
  if (err.Is<api::RetiredError>()) return Level::Error;
  // The client's text for any other 4xx begins with the status line.
  if (err.Message().rfind("401 ", 0) == 0) return Level::Error;
  return Level::Warning;
}

namespace {

void report(const Parts& p, const std::function<Error()>& call, const char* what, Clock::duration next) {
  Error err = call();
  if (!err) return;
  p.event(LevelOf(err), Format("%s: %v; следующая попытка через %s", what, err, DurationText(next)));
}

}  // namespace

void Run(const Schedule& schedule, const Parts& p) {
  Clock::time_point nextHeartbeat = p.now(), nextInventory = p.now();
  for (;;) {
    const Clock::time_point now = p.now();
    if (now >= nextHeartbeat) {
      report(p, p.heartbeat, "отметка на сервере не прошла", schedule.heartbeat);
      // Counted from the attempt, so a slow answer does not bunch them up.
      nextHeartbeat = now + schedule.heartbeat;
    }
    // A stop asked for during the heartbeat does not wait for an inventory.
    if (p.waitUntil(now)) return;
    if (now >= nextInventory) {
      report(p, p.inventory, "инвентарь не отправлен", schedule.inventory);
      nextInventory = now + schedule.inventory;
    }
    if (p.waitUntil(std::min(nextHeartbeat, nextInventory))) return;
  }
}

}  // namespace velmo::agent
