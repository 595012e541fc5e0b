// The Zabbix agent and SMART monitoring on the machine: smartmontools'
// installer, the agent package with its properties, removal of an agent
// found before, the SMART block in agent 2's configuration, the service
// check and restart, and the disks smartctl can see.
#pragma once

#include <string>

#include "api/plan.h"
#include "core/error.h"
#include "core/log.h"
#include "deploy/found.h"

namespace velmo::deploy {

// Installs the planned agent (classic or agent 2), after removing the agent
// found on the machine when the engineer chose to replace it; sets up SMART
// when the plan wants it, then makes sure the agent's service runs.
Error installZabbix(const Found& found, const std::string& base, const plan::Deploy& plan, const Decision& decision,
                    const LogFunc& log);

// Installs smartmontools with its silent switch, unless smartctl is already there.
Error installSmartmontools(const std::string& base, const LogFunc& log, const plan::Deploy& plan);

// The first smartctl.exe that exists where smartmontools installs it; empty
// when there is none.
std::string smartctlPath();

// Points agent 2's SMART plugin at smartctl: the block at the end of
// zabbix_agent2.conf, written afresh. Does not restart the agent.
Error configureSmart(const LogFunc& log);

// Writes the disks "smartctl --scan" lists, or a warning.
void reportDisks(const std::string& smartctl, const LogFunc& log);

}  // namespace velmo::deploy
