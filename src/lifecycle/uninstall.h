// Velmo's own uninstall, apart from the machine: the command line, the
// steps in their order with their lines, and the outcome as a Windows
// Installer exit code. Every step is logged and none stops the next one: a
// clean-up never fails as a whole, it reports what it could not do. What
// touches the machine goes through `Machine` (system.h has the real one).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/result.h"
#include "uninstall/uninstall.h"

namespace velmo::lifecycle {

// Exit codes by Windows Installer's convention, which deployment tools act on.
inline constexpr int kExitDone = 0;
inline constexpr int kExitCancelled = 1602;  // the engineer said no
inline constexpr int kExitFailed = 1603;     // a step failed; the log names it
inline constexpr int kExitUsage = 1639;      // an unknown switch
inline constexpr int kExitRestart = 3010;    // done; a restart removes the rest

// The switch the service adds when the server ordered the removal: the
// server is not told again (it knows, and the token is already retired).
inline constexpr char kOrderedSwitch[] = "/ordered";

struct Options {
  bool quiet = false;    // no questions, no boxes
  bool all = false;      // the tools Velmo deployed go too
  bool ordered = false;  // the server ordered it

  bool operator==(const Options&) const = default;
};

// The switches after "uninstall" (agent) or "/uninstall" (wizard): /quiet,
// /all and /ordered, in any order and case, with "/" or "-".
Result<Options> ParseArgs(const std::vector<std::string>& args);
// The switches that start an uninstall with `o`, as ParseArgs reads them.
std::vector<std::string> Switches(const Options& o);

inline constexpr char kUsage[] = "использование: velmo-agent.exe uninstall [/quiet] [/all]";

// A file a running agent is moved to before it is deleted: a name no
// installation ever writes, unique per `unique`, so a delete pending until
// the next restart can never take a newly installed agent with it.
std::string AsideName(uint64_t unique);
bool IsAside(std::string_view fileName);

// What is on the machine before anything is removed.
struct Presence {
  bool service = false;  // the VelmoAgent service
  bool record = false;   // the enrolment record's key
  bool files = false;    // the program folder or the number file
  bool entry = false;    // the Programs and Features entry
  bool autorun = false;  // the wallpaper number's Run value
  // A tool Velmo deployed is still there (BGInfo's Run value): what an
  // uninstall without /all leaves on purpose, so it alone is no Velmo.
  bool tools = false;

  bool Any() const { return service || record || files || entry || autorun; }
};

// What the enrolment record says, read before it is deleted. The token is
// a secret: it goes to the server and nowhere else.
struct Enrolment {
  std::string API;
  std::string Token;
  std::vector<std::string> Deployed;  // known tags only, in the deployment's order
};

// The program folder's removal: an error for what could not be removed or
// scheduled, and the paths left for the next restart.
struct FilesOutcome {
  Error err;
  std::vector<std::string> later;
};

class Machine {
 public:
  virtual ~Machine() = default;
  virtual Presence Look() = 0;
  virtual Enrolment Record() = 0;
  // Tells the server that Velmo leaves this computer.
  virtual Error TellServer(const std::string& api, const std::string& token) = 0;
  // Stops and deletes the service and its event-log source; whether the
  // service was there.
  virtual Result<bool> RemoveService() = 0;
  // The wallpaper restore of the desktop number; the texts of what was undone.
  virtual std::vector<std::string> RestoreWallpaper() = 0;
  virtual uninstall::Verdict RemoveTool(const std::string& tag, const LogFunc& log) = 0;
  // The record's key and the number file.
  virtual Error RemoveRecord() = 0;
  // Every file of the program folder but those of the `kept` tools' files.
  virtual FilesOutcome RemoveFiles(const std::vector<std::string>& kept) = 0;
  virtual Error RemoveEntry() = 0;
};

struct Outcome {
  int code = kExitDone;
  bool found = false;               // Velmo was on the machine
  std::vector<std::string> failed;  // the steps that failed, by name
  std::vector<std::string> later;   // what a restart removes
};

// The files in the program folder that belong to a tool which stays: BGInfo
// runs from there at every logon, so its files are kept unless /all takes
// BGInfo itself.
std::vector<std::string> KeptFiles(const std::vector<std::string>& deployed, bool all);

// The uninstall: the server told (unless it ordered this, or there is no
// token), the service, the wallpaper, with /all the deployed tools, the
// record, the files, the entry. The logs folder is never touched. Nothing
// of Velmo but a tool it left: not found, unless /all asks for the tools.
Outcome Uninstall(Machine& machine, const LogFunc& log, const Options& o);

// The text the engineer reads at the end, in a box.
std::string Summary(const Outcome& outcome, std::string_view logPath);

}  // namespace velmo::lifecycle
