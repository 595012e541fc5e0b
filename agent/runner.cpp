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

Schedule WithTestHeartbeat(Schedule schedule, uint32_t millis) {
  const Clock::duration asked = std::chrono::milliseconds(millis);
  if (millis > 0 && asked < schedule.heartbeat) schedule.heartbeat = asked;
  return schedule;
}

Level LevelOf(const Error& err) {
  if (err.Is<api::RetiredError>()) return Level::Error;
  // The client's text for any other 4xx begins with the status line.
  if (err.Message().rfind("401 ", 0) == 0) return Level::Error;
  return Level::Warning;
}

namespace {

// True when the report's refusal was an order whose uninstall has started.
bool report(const Parts& p, const std::function<Error()>& call, const char* what, Clock::duration next) {
  Error err = call();
  if (!err) return false;
  if (const std::optional<lifecycle::Order> order = lifecycle::OrderOf(err); order && p.retire) {
    p.event(Level::Warning, Format("сервер снял компьютер с обслуживания и велел удалить %s: %s",
                                   order->scope == lifecycle::Scope::All ? "агента и поставленные им инструменты"
                                                                         : "агента",
                                   order->message));
    Error started = p.retire(*order);
    if (!started) return true;
    p.event(Level::Error, Format("удаление не запустилось: %v; следующая попытка через %s", started, DurationText(next)));
    return false;
  }
  p.event(LevelOf(err), Format("%s: %v; следующая попытка через %s", what, err, DurationText(next)));
  return false;
}

}  // namespace

End Run(const Schedule& schedule, const Parts& p) {
  Clock::time_point nextHeartbeat = p.now(), nextInventory = p.now();
  for (;;) {
    const Clock::time_point now = p.now();
    if (now >= nextHeartbeat) {
      if (report(p, p.heartbeat, "отметка на сервере не прошла", schedule.heartbeat)) return End::Retired;
      // Counted from the attempt, so a slow answer does not bunch them up.
      nextHeartbeat = now + schedule.heartbeat;
    }
    // A stop asked for during the heartbeat does not wait for an inventory.
    if (p.waitUntil(now)) return End::Stopped;
    if (now >= nextInventory) {
      if (report(p, p.inventory, "инвентарь не отправлен", schedule.inventory)) return End::Retired;
      nextInventory = now + schedule.inventory;
    }
    if (p.waitUntil(std::min(nextHeartbeat, nextInventory))) return End::Stopped;
  }
}

}  // namespace velmo::agent
