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
// trust::CheckAgent on the file against this program's own publisher.
Error checkAgent(const std::string& file, const LogFunc& log);
// `pending` moved over the target, the old target kept as target + ".old"
// (replacing an older one) so that it can come back. A failure leaves the
// target as it was.
Error replaceAgent(const std::string& pending, const std::string& target);
// Removes target + ".new" and moves target + ".old" back over the target
// when it is there.
Error restoreAgent(const std::string& target);
// Removes target + ".old".
void dropBackup(const std::string& target);

// The sequence with the machine's own steps.
Error Install(const LogFunc& log, const Params& p);

}  // namespace velmo::setup
