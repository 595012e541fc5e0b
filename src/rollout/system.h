// The unattended run on this machine: the Machine of run.h over the real
// registry, services, Windows Installer and server; the status values an
// engine or an engineer reads afterwards; and the key file written with an
// access list of its own.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "core/result.h"
#include "rollout/exit_codes.h"
#include "rollout/run.h"

namespace velmo::rollout {

// Windows Installer's mutex, held while an installation runs.
inline constexpr wchar_t kInstallerMutex[] = L"Global\\_MSIExecute";

// HKLM\SOFTWARE\Velmo\Setup (64-bit view): the last run's outcome, none of
// it secret: "LastResult" (the outcome line), "LastExitCode", "LastRun"
// (UTC, RFC 3339), "Version", "Number".
inline constexpr wchar_t kStatusKey[] = L"SOFTWARE\\Velmo\\Setup";

// True when another process holds Windows Installer's mutex now.
bool InstallerBusy();

// Writes the status values of `outcome`.
Error WriteStatus(const Outcome& outcome, const std::string& version);

// The current time in UTC as "2026-12-16T10:55:00Z".
std::string UtcNow();

// Writes `text` to `path` as a new file readable only by Administrators and
// SYSTEM, then moves it over whatever `path` held (so an existing file's
// looser access list is not kept). A failure leaves no partial file.
Error WriteSecretFile(const std::string& path, std::string_view text);

// Reads a key file of at most kMaxKeyFileBytes.
Result<std::string> ReadKeyFile(const std::string& path);

// The machine the program runs on.
std::unique_ptr<Machine> ThisMachine();

}  // namespace velmo::rollout
