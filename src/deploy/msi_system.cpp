/*
 * Runs msiexec on the machine: the command line and the reading of its result both come from
 * msi.h.
 */
#include "deploy/msi_system.h"

#include "deploy/msi.h"
#include "winapps/system.h"

namespace velmo::deploy {

Error msiInstall(const std::string& package, const std::vector<std::string>& properties) {
  return msiInstallWithin(kMsiLimit, package, properties);
}

Error msiInstallWithin(Duration limit, const std::string& package, const std::vector<std::string>& properties) {
  // The command line is built here and passed whole, so it is never split or logged on the way.
  return msiOutcome(winapps::RunLine(limit, "msiexec.exe", msiCommandLine(package, properties)));
}

}  // namespace velmo::deploy
