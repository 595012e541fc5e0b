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
  // Unused since Deploy sets the service up in place instead of deleting
  // it; kept for callers that still set them.
  std::chrono::milliseconds vanishInterval{1000};
  int vanishTests = 20;
  // Deploy: this many Install attempts while the old service is marked for
  // deletion, with this pause after each.
  std::chrono::milliseconds installPause{2000};
  int installAttempts = 10;
};

// Creates the service for the agent at `agentPath`, or sets up an existing
// one again in place (program, automatic start, Local System, name), gives
// it its description and recovery actions, registers the event-log source
// and starts it; a service already running counts as started. Errors:
// "диспетчер служб: %w (нужны права администратора)", "не запустилась:
// <system text>", or the manager's own error (a service marked for
// deletion gives ERROR_SERVICE_MARKED_FOR_DELETE, see MarkedForDeletion).
Error Install(const std::string& agentPath);

// True for an Install error that waiting cures: the old service is marked
// for deletion and its process has not ended yet.
bool MarkedForDeletion(const Error& err);

// Starts the installed service as it is configured; one already running is
// success. "служба VelmoAgent не установлена" when it is missing.
Error Start();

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

// Stops the installed service, if any, and installs the agent at
// `agentPath` over it (Install). Install is tried again, up to
// installAttempts times, only while the old service is marked for
// deletion; any other error is returned at once. Errors: Stop's, or
// Install's unchanged.
Error Deploy(const std::string& agentPath, const Waits& waits = Waits{});

}  // namespace velmo::service
