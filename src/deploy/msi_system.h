// Windows Installer packages installed on the machine through msiexec.
#pragma once

#include <string>
#include <vector>

#include "core/duration.h"
#include "core/error.h"

namespace velmo::deploy {

// Installs a Windows Installer package quietly without a restart, the
// properties ("NAME=value") passed in order; within kMsiLimit.
Error msiInstall(const std::string& package, const std::vector<std::string>& properties);
// The same within another limit, for tests of the time-out.
Error msiInstallWithin(Duration limit, const std::string& package, const std::vector<std::string>& properties);

}  // namespace velmo::deploy
