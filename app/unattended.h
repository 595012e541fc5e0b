// The unattended run's entry: no window and no message box, a log file, the
// outcome in the registry, and an exit code a deployment engine acts on.
#pragma once

#include <string>

#include "core/result.h"
#include "rollout/command_line.h"

namespace velmo::app {

// Runs the unattended enrolment for `invocation` (or ends at once with
// 1639 when the command line was refused) and returns the exit code.
// `logPath` is where the log goes when the command line was refused.
int Unattended(const Result<rollout::Invocation>& invocation, const std::string& logPath);

}  // namespace velmo::app
