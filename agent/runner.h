// The agent's service loop without Windows: a heartbeat at start and every
// heartbeat interval, an inventory upload at start and every inventory
// interval, one event per failed report, and an end as soon as a stop is
// asked for. The service (main.cpp) fills the parts with the real ones;
// tests run whole days of it on a fake clock.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <string>

#include "core/error.h"
#include "lifecycle/retire.h"

namespace velmo::agent {

enum class Level { Info, Warning, Error };

using Clock = std::chrono::steady_clock;

struct Schedule {
  Clock::duration heartbeat;
  Clock::duration inventory;
};

// The longest interval the record can ask for: 30 days. Larger values (the
// registry holds any DWORD) would overflow the clock's nanoseconds.
inline constexpr uint32_t kMaxIntervalHours = 720;

// Intervals from the enrolment record's hours, each held to 1..720 hours.
Schedule ScheduleOf(uint32_t heartbeatHours, uint32_t inventoryHours);

// The heartbeat interval an end-to-end test asks for, in milliseconds: it
// can only shorten the interval; 0 leaves it as it is.
Schedule WithTestHeartbeat(Schedule schedule, uint32_t millis);

// Everything the loop touches outside itself.
struct Parts {
  std::function<Error()> heartbeat;
  std::function<Error()> inventory;
  std::function<Clock::time_point()> now;
  // Waits until `deadline` or a stop request; true when a stop was asked for.
  // A deadline already past only tells whether a stop was asked for.
  std::function<bool(Clock::time_point deadline)> waitUntil;
  // One event-log entry; never given a secret.
  std::function<void(Level, const std::string&)> event;
  // Starts the uninstall the server ordered (lifecycle/retire.h); empty:
  // an order is logged like any refusal.
  std::function<Error(const lifecycle::Order&)> retire;
};

enum class End { Stopped, Retired };

// Runs until a stop is asked for, or until the uninstall the server ordered
// has started (Retired: the service then ends). A failed report is one
// event and is tried again at its next interval, never sooner; no other
// failure ends the loop, so the service control manager's restarts are kept
// for real crashes. An order whose uninstall does not start is tried again
// with the next refusal.
End Run(const Schedule& schedule, const Parts& parts);

// The level of a failed report's event: a refused token (401, 410) is an
// error, anything else (network, server trouble) a warning.
Level LevelOf(const Error& err);

}  // namespace velmo::agent
