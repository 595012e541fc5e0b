// The machine's side of the deployment: detection from the installed
// programs, the working folder, downloads to disk over WinHTTP, msiexec and
// service restarts, and Run with the machine's own tool procedures.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/duration.h"
#include "core/log.h"
#include "core/result.h"
#include "deploy/deploy.h"

namespace velmo::deploy {

// The tools already installed, from both registry views (64-bit first).
Found Detect();

// Run with a fresh detection and the machine's tool procedures. A tool whose
// procedure this build does not have fails with its "НЕ ВСТАЛ" line and tag.
api::DeployedRequest Run(const Decision& decision, const std::string& base, const LogFunc& log,
                         const plan::Deploy& plan, const std::function<bool()>& stopping = {});

// "Velmo\tmp" under the system's ProgramData, as win::VelmoDir secures it:
// created when missing, each level opened without following a link, a
// level that is a link or another user's moved aside and made afresh;
// Administrators and SYSTEM alone may write in it. Packages downloaded
// here are run elevated; a level that cannot be moved aside is an error,
// and there is no fall-back folder. `log`, when given, hears what was moved.
Result<std::string> workDir(const LogFunc& log = {});
// The owner rule of workDir (win::OwnerAccepted): Administrators, SYSTEM or
// `self` (the account the program runs as); reachable for tests.
bool ownerAccepted(PSID owner, PSID self);

// Downloads `url` (https only) to `path` through WinHTTP within
// kDownloadLimit, streaming the body to disk. A status other than 200, a
// body under `minimum` bytes or any failure leaves no file behind.
Error download(const std::string& url, const std::string& path, uint64_t minimum);
// The same within another overall limit.
Error download(const std::string& url, const std::string& path, uint64_t minimum, Duration limit);

// `download` into workDir() under `name`, with the line "качаю <url>";
// at least kFetchMinimum bytes, or kFetchSmallMinimum for fetchSmall.
Result<std::string> fetch(const std::string& url, const std::string& name, const LogFunc& log);
Result<std::string> fetchSmall(const std::string& url, const std::string& name, const LogFunc& log);

// Installs a Windows Installer package quietly without a restart, the
// properties ("NAME=value") passed in order; within kMsiLimit.
Error msiInstall(const std::string& package, const std::vector<std::string>& properties);
// The same within another limit, for tests of the time-out.
Error msiInstallWithin(Duration limit, const std::string& package, const std::vector<std::string>& properties);

// Stops and starts the service through sc.exe. A start that fails writes one
// warning line; the caller is not told.
void restartService(const std::string& name, const LogFunc& log);

}  // namespace velmo::deploy
