// What the program was started for, from its arguments: the wizard, the
// wizard that issues a roll-out key, or the unattended run with its key
// file and optional log path. Anything that is not understood is refused
// rather than ignored: an engine that mistyped a switch must get an exit
// code, not a window nobody will close.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace velmo::rollout {

enum class Mode { Wizard, IssueKey, Unattended };

struct Invocation {
  Mode mode = Mode::Wizard;
  std::string keyFile;  // Unattended: the key file's path
  std::string logFile;  // Unattended: the log's path; empty for the wizard's own log folder
};

// The environment variable that may name the key file instead of /keyfile.
inline constexpr char kKeyFileVariable[] = "VELMO_ROLLOUT_KEYFILE";

// `args` without the program itself; `envKeyFile` the value of
// VELMO_ROLLOUT_KEYFILE (nullopt or empty when unset). Switches start with
// "/" or "-" and are read case-insensitively:
//   (none)                                 the wizard
//   /rollout-key                           the wizard that issues a key
//   /unattended /keyfile PATH [/log PATH]  the unattended run
// A key itself (/key, or an argument that looks like one) is refused: a
// command line shows in process listings and in the scripts on shares.
// Errors carry BadInput and never repeat an argument's text, which could be
// a secret typed in the wrong place; they name its position instead.
Result<Invocation> ParseInvocation(const std::vector<std::string>& args,
                                   const std::optional<std::string>& envKeyFile);

// The path after "/log" when the arguments name one (and it is no key),
// for a command line that was refused otherwise: the refusal still goes
// where the engine looks.
std::optional<std::string> LogPathOf(const std::vector<std::string>& args);

// True for a text shaped like a roll-out key: the "vrk_" prefix followed by
// at least 32 letters, digits, "-" or "_".
bool LooksLikeKey(std::string_view text);

}  // namespace velmo::rollout
