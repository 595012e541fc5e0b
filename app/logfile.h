// The install log: every line of the log pane also goes, stamped the same
// way, to a file that stays on the machine for the engineer to attach to a
// ticket: %ProgramData%\Velmo\logs\velmo-setup-<date>-<time>.log, UTF-8,
// CR LF, in a folder that only Administrators and SYSTEM may write to. Its
// first line names the program version. Lines are what the pane shows, so
// no secret reaches the file either.
#pragma once

#include <string>

#include "core/error.h"
#include "win/handle.h"

namespace velmo::app {

class LogFile {
 public:
  // Creates the folder (securing it) and a new file named after the local
  // date and time; writes `firstLine`. The file's path is kept either way.
  Error Open(const std::string& firstLine);
  // Appends the line and CR LF. Without an open file nothing happens.
  void Write(const std::string& line);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  win::Handle file_;
};

// ProgramData\Velmo\logs (C:\ProgramData when the variable is empty).
std::wstring LogDir();

}  // namespace velmo::app
