// BGInfo draws the machine's details on the desktop at every logon, from
// the configuration the service's server provides. It takes over from the
// wallpaper number, which is undone first so that the two never both draw.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/plan.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/log.h"
#include "deploy/machine.h"

namespace velmo::deploy {

// Smallest accepted BGInfo executable and configuration.
inline constexpr uint64_t kBGInfoExeMinimum = 1024 * 1024;
inline constexpr uint64_t kBGInfoConfigMinimum = 16;
// Limit for drawing the desktop now.
inline constexpr std::chrono::seconds kBGInfoDrawLimit{120};
// The Run values: BGInfo's own, and the wallpaper number's that it replaces.
inline constexpr char kBGInfoAutorun[] = "VelmoBGInfo";
inline constexpr char kNumberAutorun[] = "VelmoNumber";

// "Velmo" under ProgramFiles, or under "C:\Program Files" when it is empty.
std::string bginfoDir(std::string_view programFiles);
// The Run value's data: both paths in double quotes, then the switches
// that draw at once without asking anything.
std::string bginfoCommand(std::string_view exe, std::string_view config);

// The whole procedure; a drawing that fails now is only a warning.
Error InstallBGInfo(Machine& machine, const std::string& base, const LogFunc& log, const plan::Deploy& plan,
                    Duration drawLimit = kBGInfoDrawLimit);

}  // namespace velmo::deploy
