// Downloads on the machine: the working folder the packages go to, and
// downloads to disk over WinHTTP.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "core/duration.h"
#include "core/log.h"
#include "core/result.h"
#include "deploy/download.h"

namespace velmo::deploy {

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

// A download that is run afterwards: its SHA-256 computed as it is written,
// then the file held (trust::Hold, the very file the download closed) and
// judged by `rule` (trust::Judge, with trust::Inspect for what can carry a
// signature). A file that fails is removed and its error returned.
Result<Package> downloadChecked(const std::string& url, const std::string& path, uint64_t minimum,
                                const trust::PackageRule& rule, const LogFunc& log);
// The same into workDir() under `name`, with the line "качаю <url>".
Result<Package> fetchChecked(const std::string& url, const std::string& name, uint64_t minimum,
                             const trust::PackageRule& rule, const LogFunc& log);

}  // namespace velmo::deploy
