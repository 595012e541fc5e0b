// The machine's side of the driver: detection from the installed programs,
// and Run with the machine's own tool procedures.
#pragma once

#include <functional>
#include <string>

#include "core/log.h"
#include "deploy/deploy.h"

namespace velmo::deploy {

// The tools already installed, from both registry views (64-bit first).
Found Detect();

// Run with a fresh detection and the machine's tool procedures. A tool whose
// procedure this build does not have fails with its "НЕ ВСТАЛ" line and tag.
api::DeployedRequest Run(const Decision& decision, const std::string& base, const LogFunc& log,
                         const plan::Deploy& plan, const std::function<bool()>& stopping = {});

}  // namespace velmo::deploy
