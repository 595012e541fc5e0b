// The unattended run: what the engineer decides on the wizard's client and
// device pages is decided by the key file and by fixed rules, and the rest
// is the wizard's enrolment run (registration, install sequence, report,
// inventory, state watch) with the roll-out key as the bearer token. The
// run is portable; the machine and the server it acts on are one narrow
// interface (rollout/system.h has the real one, tests have fakes).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "core/duration.h"
#include "core/log.h"
#include "core/result.h"
#include "deploy/deploy.h"
#include "rollout/command_line.h"
#include "rollout/exit_codes.h"
#include "rollout/key_file.h"
#include "setup/setup.h"

namespace velmo::rollout {

// This computer's enrolment as its record holds it (no token).
struct Enrolment {
  std::string API;
  std::string DeviceID;
  std::string Number;
  std::string ClientID;     // empty in records written before it was kept
  std::string ClientTitle;
};

// The machine and the server as the run sees them, one call per step.
class Machine {
 public:
  virtual ~Machine() = default;
  virtual bool Elevated() = 0;
  virtual Result<std::string> ReadKeyFile(const std::string& path) = 0;
  // Windows Installer is busy with another installation.
  virtual bool InstallerBusy() = 0;
  virtual std::string Hostname() = 0;
  virtual std::optional<Enrolment> Record() = 0;
  virtual bool AgentRunning() = 0;
  virtual deploy::Found Detect() = 0;
  virtual std::vector<std::string> Addresses() = 0;
  virtual Error Install(const LogFunc& log, const setup::Params& p) = 0;
  // A removal of this run left something only a restart finishes.
  virtual bool RestartPending() = 0;
  virtual void Sleep(Duration d) = 0;
  virtual std::chrono::steady_clock::time_point Now() = 0;

  // The server at `api`, with the roll-out key as the bearer token.
  virtual Result<api::RegisterResponse> Register(const std::string& api, const std::string& key,
                                                 const api::RegisterRequest& req) = 0;
  virtual Error Deployed(const std::string& api, const std::string& key, const std::string& deviceID,
                         const api::DeployedRequest& report) = 0;
  virtual Result<api::DeviceState> State(const std::string& api, const std::string& key,
                                         const std::string& deviceID) = 0;
};

// The state watch after the install: the first query at once, then one
// every `interval` until the card is online or `deadline` has passed; a
// card that is not online by then does not fail the run (the agent may
// report later).
struct Limits {
  Duration watchInterval = std::chrono::seconds(5);
  Duration watchDeadline = std::chrono::minutes(5);
};

// What the rules make of this computer before anything is sent.
enum class Path {
  Done,       // enrolled to the key's client and server, agent running: nothing to do
  Refuse,     // enrolled elsewhere: only an engineer may move it
  Reenrol,    // enrolled to the key's client, agent not running: the record's card again
  Enrol,      // not enrolled: a new card (or the one the server names on a conflict)
  AskServer,  // a record without its client: the server must say whose card it is
};
struct Choice {
  Path path = Path::Enrol;
  std::string text;      // Done and Refuse: the outcome line
  std::string deviceID;  // Reenrol, AskServer: the record's card
};
Choice Decide(const std::optional<Enrolment>& record, bool agentRunning, const KeyFile& key);
// AskServer settled by the card's state as the server answered it (with the key).
Choice Resolve(Enrolment record, bool agentRunning, const KeyFile& key, const Result<api::DeviceState>& state);

// The registration of this computer under the key: the client, host name,
// addresses, kind and tariff of the file, the card chosen (Reenrol: the
// record's; Enrol: number and title from the file's numbers by host name,
// letter case ignored, else the host name as both). `found` and the file's
// replace_found give the take-over choices: replace_found true takes every
// tool found, false keeps every one; a family not found is always taken.
api::RegisterRequest BuildRequest(const KeyFile& key, const Choice& choice, const std::string& host,
                                  const std::vector<std::string>& addresses, const deploy::Found& found,
                                  deploy::Decision& decision);

// The registration, and on a host-name conflict the answer the wizard
// recommends: bind to the card the server names, and register once more.
Result<api::RegisterResponse> RegisterBinding(
    api::RegisterRequest req, const std::function<Result<api::RegisterResponse>(const api::RegisterRequest&)>& reg,
    const LogFunc& log);

// The whole run after the command line was read, written through `log`.
// `version` opens the log ("velmo-setup 0.2.0").
Outcome Run(Machine& m, const Invocation& inv, const LogFunc& log, const Limits& limits,
            const std::string& version);

// `line` with every occurrence of each non-empty secret replaced by "***".
std::string Redact(std::string line, const std::vector<std::string>& secrets);

}  // namespace velmo::rollout
