// Starting other programs: with captured output under a time limit, or
// hidden without waiting. Command lines arrive already quoted; the program
// is given separately as the file to start, so nothing is searched twice.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>

#include "core/duration.h"
#include "core/result.h"

namespace velmo::win {

// `name` looked up in the folders of PATH only, in their order, with ".exe"
// added when the name has no extension: the plain "msiexec.exe" and "sc.exe"
// resolve to the system folder as on any Windows, and neither the current
// folder nor the program's own folder can slip a same-named file in.
Result<std::wstring> FindOnPath(const std::wstring& name);

// After the program itself has ended, its output is still read this long
// for what it wrote last; a descendant that keeps the pipe open longer does
// not hold the caller up.
inline constexpr std::chrono::milliseconds kOutputDrain{1000};
// How long the end of a killed process tree and the cancelled read are
// waited for.
inline constexpr std::chrono::seconds kKillWait{5};

struct Captured {
  std::string output;      // stdout and stderr, in the order written
  DWORD exit_code = 0;
  bool timed_out = false;  // the tree was killed at the limit; output is partial
};

// Runs `application` (a path) with `command_line` (argv[0] included), stdin
// from NUL, stdout and stderr into one pipe. The process and everything it
// starts run in a job: at the limit the whole tree is killed. A tree that
// ends in time is left alone, so helpers a program leaves behind (as
// self-relocating uninstallers do) keep running. Errors are start failures.
Result<Captured> RunCaptured(const std::wstring& application, std::wstring command_line, Duration limit);

// Starts `application` with `command_line` and the show-window setting
// hidden, without waiting, with the process-creation `flags` given. Only a
// failure to create the process is an error.
Error StartHidden(const std::wstring& application, std::wstring command_line, DWORD flags = 0);

}  // namespace velmo::win
