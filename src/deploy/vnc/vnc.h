// The TightVNC server as a service with the plan's port and password, after
// the foreign VNC servers found on the machine are removed — or not at all,
// when the engineer chose to leave them.
#pragma once

#include <string>
#include <vector>

#include "api/plan.h"
#include "core/error.h"
#include "core/log.h"
#include "deploy/found.h"
#include "deploy/machine.h"

namespace velmo::deploy {

// The port TightVNC listens on when the plan gives none.
inline constexpr int kDefaultVNCPort = 5900;
// The server's service, restarted so that it takes the new settings.
inline constexpr char kVNCService[] = "tvnserver";
// The downloaded package's name in the working folder.
inline constexpr char kVNCPackage[] = "velmo-tightvnc.msi";

// The port in effect: the plan's, or kDefaultVNCPort when it gives none.
int vncPort(const plan::Deploy& plan);
// The fifteen Windows Installer properties, in the package's order. They
// hold the password twice: never logged.
std::vector<std::string> vncProperties(const plan::Deploy& plan);

// The whole procedure. The package, when one was downloaded, is gone again
// on every return; the password never reaches a line or an error text.
Error installVNC(Machine& machine, const Found& found, const std::string& base, const plan::Deploy& plan,
                 const Decision& decision, const LogFunc& log);

}  // namespace velmo::deploy
