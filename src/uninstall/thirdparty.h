// The removal itself, apart from the machine: the recipes of the two
// product families, the generic procedure that carries out a recipe, the
// folder removal with its fallback for a busy folder (its leftovers deleted
// at the next restart). What touches the machine goes through `System`, so the
// whole procedure is tested natively with a scripted machine; the
// machine's own System is in system.cpp.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "core/log.h"
#include "core/result.h"
#include "uninstall/uninstall.h"
#include "winapps/winapps.h"

namespace velmo::uninstall {

// Every bound of a removal. The defaults are the real ones; tests shorten
// the waits so long paths run in seconds.
struct Limits {
  Duration ownCommand = std::chrono::seconds(180);   // the product's own uninstall command
  Duration uninstaller = std::chrono::seconds(600);  // one installed program's uninstaller
  int stopPolls = 30;                                // status queries after Stop
  Duration stopPoll = std::chrono::seconds(1);       // pause before each of them
  int dirAttempts = 3;                               // deletions of a folder before it counts as busy
  Duration dirPause = std::chrono::seconds(2);       // pause after each failed deletion
};

// removeService's answer: whether the service was there, and what went wrong.
struct ServiceRemoval {
  bool existed = false;
  Error err;
};

// The machine as a removal sees it.
class System {
 public:
  virtual ~System() = default;
  // The environment variable's value; empty when unset.
  virtual std::string Env(const char* name) = 0;
  // Installed programs, 64-bit registry view first.
  virtual std::vector<winapps::Program> Programs() = 0;
  virtual bool FileExists(const std::string& path) = 0;
  virtual bool DirExists(const std::string& path) = 0;
  virtual winapps::RunResult Run(Duration limit, const std::string& program, const std::vector<std::string>& args) = 0;
  // Stops the service (bounded by the limits) and marks it for deletion.
  virtual ServiceRemoval removeService(const std::string& name) = 0;
  // Deletes the folder with everything in it, once.
  virtual Error deleteTree(const std::string& path) = 0;
  // Marks what is left in the folder (files first, then each folder, the
  // deepest first) and the folder itself for deletion at the next restart
  // (MoveFileExW with MOVEFILE_DELAY_UNTIL_REBOOT). The files that wait,
  // relative to `path`.
  virtual Result<std::vector<std::string>> deleteAtRestart(const std::string& path) = 0;
  virtual void Sleep(Duration d) = 0;
  // Deletes HKEY_LOCAL_MACHINE\path with all its subkeys; missing is success.
  virtual Error deleteRegKey(const std::string& path) = 0;
};

// What to remove of one product family. Built afresh on every call.
struct target {
  std::string label;                               // in front of every log line
  std::vector<std::string> words;                  // lower case; matched against "name publisher"
  std::vector<std::string> services;               // service key names
  std::vector<std::vector<std::string>> commands;  // program path, then its arguments
  std::vector<std::string> programDirs;            // folder names under every Program Files root
  // Folder names under every Program Files root that the deployment
  // installs into right after the removal: what stays of them is never
  // scheduled for deletion, or the restart would take the new files too.
  std::vector<std::string> installsInto;
  std::vector<std::string> dirs;                   // absolute folder paths
  std::vector<std::string> regKeys;                // key paths under HKEY_LOCAL_MACHINE

  // The five steps (own commands, installed programs, services, folders,
  // registry keys), then the verdict. Never stops at a failure.
  Verdict remove(System& sys, const LogFunc& log, const Limits& limits = {}) const;
};

target vnc();
// Reads the Program Files variables for the agent's own uninstall commands.
target zabbix(System& sys);

// `name` joined to each of ProgramFiles, ProgramFiles(x86) and
// ProgramW6432 that is set, in that order, each folder once (case ignored).
std::vector<std::string> programFiles(const std::string& name, System& sys);
// True when `list` holds `path`, case ignored.
bool contains(const std::vector<std::string>& list, const std::string& path);

// Up to limits.dirAttempts deletions with a pause after each failure. A
// folder that stays busy is then left as it is when `installedInto` (the
// deployment installs into it): "занята — в неё ставится новая версия,
// остатки не трогаю"; otherwise its leftovers are marked for deletion at
// the next restart: "занята, снесётся после перезагрузки (ждут: a, b)".
// When marking fails, the last deletion error.
Error removeDir(const std::string& path, System& sys, const Limits& limits = {}, bool installedInto = false);

// The text before its first carriage return or line feed.
using winapps::FirstLine;
// The exit code of a process whose non-zero ending the error reports; -1
// for any other error.
using winapps::ExitCode;

// The Windows Installer codes an uninstaller may end with that still mean
// the product is gone: not installed (1605), removed with a restart due (3010).
inline constexpr int kMsiUnknownProduct = 1605;
inline constexpr int kMsiRestartNeeded = 3010;

}  // namespace velmo::uninstall
