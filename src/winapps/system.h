// The Windows half of winapps: the machine's installed-programs list read
// from the registry, and the one way the program starts other programs and
// waits for them.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "core/duration.h"
#include "winapps/winapps.h"

namespace velmo::winapps {

// The Uninstall entries of one registry view (KEY_WOW64_64KEY or
// KEY_WOW64_32KEY) that have a name and an uninstall command. Never fails:
// what cannot be read is left out.
std::vector<Program> listIn(REGSAM view);
// Both views, the 64-bit one first; the same product may appear in both.
std::vector<Program> All();

// Runs `program` (a bare file name is Windows' own program, started from the
// system folder, never looked up along PATH) with `args`,
// stdin empty, stdout and stderr together (as UTF-8: output in the OEM
// code page is converted), for at most `limit`. A non-zero
// exit gives an ExitError with the output kept; at the limit the process
// tree is killed and the result is "не уложился в <limit>" without output.
RunResult Run(Duration limit, const std::string& program, const std::vector<std::string>& args);
// As Run, with the child's whole command line (the program first) given as
// is, for a program that reads its command line by rules of its own, as
// msiexec does with its properties.
RunResult RunLine(Duration limit, const std::string& program, const std::string& command_line);

}  // namespace velmo::winapps
