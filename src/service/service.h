// The agent's Windows service: install, test, stop, remove and replace the one
// service "VelmoAgent", with its recovery actions and its Application
// event-log source. Every call opens its own connection to the service
// control manager and closes every handle on every path.
//
// Paths and texts are UTF-8. No windows.h here: callers on either side of the
// portable line can name the service and its bounds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/error.h"

namespace velmo::service {

inline constexpr char kName[] = "VelmoAgent";
inline constexpr char kDisplayName[] = "Velmo Agent";
inline constexpr char kDescription[] = "Учёт техники: инвентарь и признак доступности";
// The single argument the service control manager starts the agent with.
inline constexpr char kServiceArg[] = "service";

// Every wait of this package. Production uses the defaults; tests pass
// shorter intervals so the long paths run in seconds.
struct Waits {
  // Stop: after the stop control, this many status queries, one per interval.
  std::chrono::milliseconds stopInterval{1000};
  int stopQueries = 30;
  // Deploy: after the old service was deleted, this many tests whether it
  // is gone, one per interval; then it goes on whatever the answer.
  std::chrono::milliseconds vanishInterval{1000};
  int vanishTests = 20;
  // Deploy: this many Install attempts, with this pause after each failure.
  std::chrono::milliseconds installPause{2000};
  int installAttempts = 10;
};

// Creates, configures (recovery actions) and starts the service for the
// agent at `agentPath`, and registers the event-log source. Errors:
// "диспетчер служб: %w (нужны права администратора)", "служба VelmoAgent уже
// установлена", or the manager's own error (the service is then left
// installed and not started).
Error Install(const std::string& agentPath);

// True when the service manager can be reached and the service opened.
bool Installed();
// True when the service is installed and reports RUNNING.
bool Running();

// Stops the service and waits until it has stopped. A missing or stopped
// service is success at once. Error after the last status query:
// "служба VelmoAgent не остановилась за 30 секунд".
Error Stop(const Waits& waits = Waits{});

// Sends the stop control (no waiting), removes the event-log source and
// deletes the service. "служба VelmoAgent не установлена" when it is missing.
Error Uninstall();

// Replaces any installed service by a fresh one (Stop, Uninstall, wait for
// it to vanish, then up to 10 Install attempts). Errors: Stop's, "снять
// старую службу: %w", or the last Install error unchanged.
Error Deploy(const std::string& agentPath, const Waits& waits = Waits{});

}  // namespace velmo::service
