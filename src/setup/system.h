// The install sequence on this machine: the program folder, the agent
// download, and the sequence with the machine's own steps (the agent's
// service, the enrolment record, the desktop number, the deployment, the
// inventory).
#pragma once

#include <string>

#include "core/duration.h"
#include "core/error.h"
#include "core/log.h"
#include "setup/setup.h"

namespace velmo::setup {

// ProgramFiles (or "C:\Program Files" when it is empty) joined with "Velmo".
std::string Dir();
// Dir() joined with "velmo-agent.exe".
std::string AgentPath();

// Downloads the agent from `url` (https only, checked before anything is
// created or sent) for `target`: the body is streamed into target + ".new"
// within kAgentDownloadLimit, and only a complete file of at least
// kAgentMinimum bytes stays there; the target itself is not touched. Every
// failure leaves no ".new" behind; a ".new" left by a killed run is
// replaced. Errors: "сервер ответил <status line>", "скачалось всего N байт
// — это не агент", the platform's own.
Error download(const std::string& url, const std::string& target);
// The same within another limit, for tests.
Error download(const std::string& url, const std::string& target, Duration limit);
// Moves `pending` over `target` in one step, so that no failure in between
// can leave the machine without an agent; on failure `pending` is removed.
Error replace(const std::string& pending, const std::string& target);
// trust::CheckAgent on the file against this program's own publisher.
Error checkAgent(const std::string& file, const LogFunc& log);

// The sequence with the machine's own steps.
Error Install(const LogFunc& log, const Params& p);

}  // namespace velmo::setup
