// The lifecycle on this computer: the Programs and Features entry, the
// uninstall as both programs run it (elevation, the question, the log file,
// the final box), and the start of an uninstall the server ordered.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "lifecycle/retire.h"
#include "lifecycle/uninstall.h"

namespace velmo::lifecycle {

// Writes the entry afresh for the agent at `agentPath`: its folder, the
// version from its version resource, the size of the folder's files.
Error RegisterEntry(const std::string& agentPath);

// Every wait of the uninstall on this machine; the defaults are the real ones.
struct Waits {
  // A stopped service's process can hold its file a moment longer: this
  // many deletions, this far apart, before the file is left for the restart.
  int fileAttempts = 5;
  std::chrono::milliseconds filePause{1000};
  // A deleted service lingers while handles to it are open.
  int vanishTests = 20;
  std::chrono::milliseconds vanishInterval{1000};
};

// The machine the uninstall acts on.
class ThisMachine final : public Machine {
 public:
  explicit ThisMachine(Waits waits = {}) : waits_(waits) {}

  Presence Look() override;
  Enrolment Record() override;
  Error TellServer(const std::string& api, const std::string& token) override;
  Result<bool> RemoveService() override;
  std::vector<std::string> RestoreWallpaper() override;
  uninstall::Verdict RemoveTool(const std::string& tag, const LogFunc& log) override;
  Error RemoveRecord() override;
  FilesOutcome RemoveFiles(const std::vector<std::string>& kept) override;
  Error RemoveEntry() override;

 private:
  Waits waits_;
};

// How long the non-elevated program waits for its elevated copy, which may
// sit at its question for a while.
inline constexpr std::chrono::hours kElevatedWait{1};

// The uninstall as the engineer or a deployment tool starts it. `mode` is
// the word the program was started with ("uninstall", "/uninstall") and
// `args` the switches after it; `print` reaches whoever started the
// program. Without administrator rights it restarts itself elevated (the
// system's prompt) or, with /quiet, ends with 1603. Without /quiet it asks
// first and shows the outcome at the end. The log goes to
// ProgramData\Velmo\logs\velmo-uninstall-<date>-<time>.log. Returns the
// exit code.
int UninstallMain(const std::string& mode, const std::vector<std::string>& args,
                  const std::function<void(const std::string&)>& print);

// The uninstall the server ordered, started by the agent's service: a copy
// of this program under an aside name in its own folder runs "uninstall
// /quiet /ordered" (and /all when everything goes), detached, so that it
// can stop and delete the service it was started from. The copy is removed
// again when it cannot be started.
Error StartOrdered(const Order& order);

}  // namespace velmo::lifecycle
