/*
 * Tags errors as bad input and maps any error to the unattended run's exit code.
 */
#include "rollout/exit_codes.h"

namespace velmo::rollout {

Error BadInputError(std::string message) { return Error::Typed(std::move(message), BadInput{}); }

int ExitCodeOf(const Error& err) { return err.Is<BadInput>() ? kExitBadInput : kExitFailed; }

}  // namespace velmo::rollout
