// The machine's installed programs and the rules around them that need no
// Windows: titles, product-word matching, the silent uninstall command of an
// entry, splitting a registered command line and quoting a child's command
// line. The registry listing and the process runner are in winapps/system.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace velmo::winapps {

// A program and its arguments, as split from a command line or as run.
struct Command {
  std::string Path;
  std::vector<std::string> Args;

  bool operator==(const Command&) const = default;
};

// One entry of the machine's "Uninstall" list. Listed entries always have a
// Name and at least one of Cmd and Quiet.
struct Program {
  std::string Key;      // subkey name; the product code for Windows Installer
  std::string Name;     // DisplayName
  std::string Version;  // DisplayVersion
  std::string Cmd;      // UninstallString
  std::string Quiet;    // QuietUninstallString
  std::string Vendor;   // Publisher
  std::string Dir;      // InstallLocation

  // Name, and the version after a blank when there is one.
  std::string Title() const;
  // True when one of `words` occurs in the lower-cased "Name Vendor".
  // The words are taken as given, so callers pass them in lower case.
  bool Matches(const std::vector<std::string>& words) const;
  // How to remove the product without questions: the registered quiet
  // command, an installer's silent switches, or msiexec /x with the code.
  // A program given without a full path is refused ("не указан полный путь
  // к программе снятия"), except MsiExec.exe, which the runner takes from
  // the system folder.
  Result<Command> UninstallCommand() const;
};

// "C:\..." (any drive letter, either slash) or "\\server\...": a path that
// does not depend on the current folder or a search.
bool FullPath(std::string_view path);
// A program named without any folder or drive.
bool BareName(std::string_view program);
// Where a program named without a folder is started from: Windows' own
// folder `systemDir`, ".exe" added when the name has no extension. Never a
// search along PATH, whose folders a user may be able to write to.
std::string SystemProgram(std::string_view program, std::string_view systemDir);

// Splits a registered command line: double quotes group and are dropped,
// blanks and tabs outside quotes separate, as Windows itself splits (other
// Unicode white space, line breaks included, is part of a token).
// Backslashes are ordinary.
// The first token is the program; no tokens give an empty program.
Command SplitArgs(std::string_view line);

// The text before its first carriage return or line feed.
std::string FirstLine(std::string_view text);

// One argument as CommandLineToArgvW and the C runtime read it back: as is
// when it has no blank, tab or quote; quotes escaped with a backslash; in
// quotes when empty or with a blank or tab, backslashes before a quote or
// the closing quote doubled.
std::string QuoteArg(std::string_view arg);
// The child's whole command line: the program, then every argument, quoted.
std::string CommandLine(std::string_view program, const std::vector<std::string>& args);

// What Run gives back: the trimmed output, also when the program failed, and
// the outcome (none, the start failure, an ExitError, or the time-out).
struct [[nodiscard]] RunResult {
  std::string Output;
  Error Err;
};

// A process ended with a non-zero exit code. Its message reads
// "exit status N"; callers read the code back with As<ExitError>().
struct ExitError : ErrorDetail {
  explicit ExitError(uint32_t c) : code(c) {}
  uint32_t code;
};
Error ExitStatus(uint32_t code);
// The exit code an error reports for a process that ended with a non-zero
// code; -1 for every other error (time-out, failure to start, none).
int ExitCode(const Error& err);

}  // namespace velmo::winapps
