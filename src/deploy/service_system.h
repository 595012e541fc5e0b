// Restarts of the tools' services through sc.exe, so that they read the
// settings just written.
#pragma once

#include <chrono>
#include <string>

#include "core/log.h"

namespace velmo::deploy {

// Limit for one sc.exe call, and the pause between stopping and starting.
inline constexpr std::chrono::seconds kScLimit{120};
inline constexpr std::chrono::seconds kRestartPause{2};

// Stops and starts the service through sc.exe. A start that fails writes one
// warning line; the caller is not told.
void restartService(const std::string& name, const LogFunc& log);

}  // namespace velmo::deploy
