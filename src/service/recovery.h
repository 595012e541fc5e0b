// What the service is made of, as plain data: the command line the service
// control manager starts, the recovery actions and the event-log source's
// values. Portable, so the exact content is tested natively; service.cpp
// turns it into the structures of the Win32 calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::service {

// The action kinds of a failure action, numbered as the service control
// manager numbers them (SC_ACTION_TYPE).
enum class ActionType : uint32_t { None = 0, Restart = 1, Reboot = 2, RunCommand = 3 };

struct Action {
  ActionType type;
  uint32_t delayMs;
};

// The content of the failure-actions configuration.
struct Recovery {
  uint32_t resetPeriodSeconds;  // failure count reset after this long without failures
  std::string rebootMessage;    // empty: none
  std::string command;          // empty: none
  std::vector<Action> actions;  // the last one repeats for every later failure
};

// Restart after 30, 120 and 300 seconds; count reset after one day.
Recovery RecoveryActions();

// The service's command line: the agent path, in double quotes when it
// contains a blank, then " service".
std::string CommandLine(std::string_view agentPath);

// The event-log source, under HKLM (not redirected).
inline constexpr wchar_t kEventLogKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VelmoAgent";
inline constexpr char kEventMessageFile[] = "%SystemRoot%\\System32\\EventCreate.exe";
inline constexpr uint32_t kCustomSource = 1;
// Error, warning and information.
inline constexpr uint32_t kTypesSupported = 7;

}  // namespace velmo::service
