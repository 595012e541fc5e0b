/*
 * Builds the service's failure actions and start command as plain values, which setRecovery and
 * Install in service.cpp hand to the service control manager.
 */
#include "service/recovery.h"

#include "service/service.h"

namespace velmo::service {

Recovery RecoveryActions() {
  return Recovery{
      .resetPeriodSeconds = 86400,
      .rebootMessage = "",
      .command = "",
      .actions = {{ActionType::Restart, 30'000}, {ActionType::Restart, 120'000}, {ActionType::Restart, 300'000}},
  };
}

std::string CommandLine(std::string_view agentPath) {
  std::string cmd;
  // Only a blank or tab brings quotes: C:\Tools\agent.exe stays bare, C:\Program Files\A\agent.exe
  // is quoted.
  if (agentPath.find_first_of(" \t") != std::string_view::npos) {
    cmd = "\"" + std::string(agentPath) + "\"";
  } else {
    cmd = std::string(agentPath);
  }
  return cmd + " " + kServiceArg;
}

}  // namespace velmo::service
