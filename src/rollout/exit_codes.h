// What an unattended run ends with. Deployment engines (Group Policy
// start-up scripts, Intune, Configuration Manager, PDQ, Ansible) read
// Windows Installer's exit codes, so the run speaks them: they decide
// whether the engine reports success, retries later or gives up.
#pragma once

#include <string>

#include "core/error.h"

namespace velmo::rollout {

// Done.
inline constexpr int kExitDone = 0;
// Done; a restart will finish removing a foreign tool's leftovers.
inline constexpr int kExitRestart = 3010;
// Another installation holds Windows Installer: engines retry later.
inline constexpr int kExitBusy = 1618;
// A bad command line or key file: retrying the same command cannot help.
inline constexpr int kExitBadInput = 1639;
// Any other failure.
inline constexpr int kExitFailed = 1603;

// Marks an error whose cause is the command line or the key file; it ends
// the run with kExitBadInput.
struct BadInput : ErrorDetail {};

// An error carrying BadInput.
Error BadInputError(std::string message);

// kExitBadInput for an error carrying BadInput, kExitFailed for any other.
int ExitCodeOf(const Error& err);

// How a run ended: its exit code and the one line that says so. The line is
// the log's last and the LastResult value; it never holds a secret.
struct Outcome {
  int code = kExitFailed;
  std::string text;
  std::string number;  // this computer's card number, when known
};

}  // namespace velmo::rollout
