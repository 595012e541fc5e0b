// The install log: every line of the log pane also goes, stamped the same
// way, to a file that stays on the machine for the engineer to attach to a
// ticket: %ProgramData%\Velmo\logs\velmo-setup-<date>-<time>.log, UTF-8,
// CR LF, in a folder that only Administrators and SYSTEM may write to
// (win/secure_dir.h). Its
// first line names the program version. Lines are what the pane shows, so
// no secret reaches the file either.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "win/handle.h"

namespace velmo::app {

class LogFile {
 public:
  // Opens or creates ProgramData\Velmo\logs (win::VelmoDir: levels that
  // are links or a user's are moved aside) and a new file named after the
  // local date and time; writes `firstLine`. The file's path is kept either
  // way (only its name when the folder was refused).
  Error Open(const std::string& firstLine);
  // What was moved aside on the way to the folder, for the log.
  const std::vector<std::string>& notes() const { return notes_; }
  // Appends the line and CR LF. Without an open file nothing happens.
  void Write(const std::string& line);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::string> notes_;
  win::Handle file_;
};

}  // namespace velmo::app
