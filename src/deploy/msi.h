// Windows Installer runs, the part that needs no Windows: msiexec's command
// line and what its exit code means. Running it is in deploy/msi_system.h.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "winapps/winapps.h"

namespace velmo::deploy {

// Limit for one msiexec run.
inline constexpr std::chrono::minutes kMsiLimit{15};
// msiexec exit codes that mean success: done, restart started, restart needed.
inline constexpr std::array<uint32_t, 3> msiSuccessCodes{0, 1641, 3010};
// msiexec's answer when another version of the same product is installed.
inline constexpr uint32_t kMsiOtherVersion = 1638;

// One "NAME=value" property as msiexec reads it: the value in double quotes
// when it is empty or holds a blank, a tab or a quote, quotes inside doubled.
// msiexec does not read its command line by the C runtime's rules: a bare
// "NAME=" would take the next property as its value, and a backslash does
// not escape a quote.
std::string msiProperty(std::string_view property);
// The whole msiexec command line: "/i" with the package, "/quiet",
// "/norestart", then the properties in the order given. It may hold
// passwords: it is never logged.
std::string msiCommandLine(std::string_view package, const std::vector<std::string>& properties);
// What a finished msiexec run means: success for the codes above, the
// 1638 message, otherwise the run's error with msiexec's first output line.
Error msiOutcome(const winapps::RunResult& run);

// The exit code an error reports for a process that ended with a non-zero
// code; -1 for every other error (time-out, failure to start, none).
int exitCode(const Error& err);

}  // namespace velmo::deploy
