// The install sequence: everything that happens on the computer between a
// successful registration and the watch for the device to come online. The
// agent goes under Program Files, the enrolment record into the registry,
// the service is replaced, the number goes onto the desktop, the planned
// tools are deployed and the first inventory is uploaded with the agent's
// own token. The sequence itself is portable; the machine it acts on is one
// narrow interface (setup/system.h has the real one, tests have fakes).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/plan.h"
#include "api/records.h"
#include "config/config.h"
#include "core/error.h"
#include "core/log.h"
#include "core/result.h"
#include "deploy/deploy.h"

namespace velmo::setup {

inline constexpr char kAgentFile[] = "velmo-agent.exe";
// Smallest file accepted as the agent.
inline constexpr uint64_t kAgentMinimum = 1048576;
// Limit for the whole agent download, body included.
inline constexpr std::chrono::minutes kAgentDownloadLimit{10};
// The agent's intervals the sequence always writes.
inline constexpr uint32_t kHBHours = 1;
inline constexpr uint32_t kInvHours = 6;

// Receives the deployment's result for the report: RustDesk ID, VNC host,
// failed tool tags, log lines.
using DeployedFunc = std::function<void(const std::string& rustDeskID, const std::string& vncHost,
                                        const std::vector<std::string>& failed,
                                        const std::vector<std::string>& log)>;

struct Params {
  std::string API;       // server base URL, no trailing "/"
  std::string Token;     // the agent token: a secret, never logged
  std::string DeviceID;
  std::string Number;    // the number the server answered with
  std::string ClientID;     // the card's client, kept in the record so that
  std::string ClientTitle;  // a later unattended run knows whose computer this is
  bool Wallpaper = false;
  plan::Deploy Plan;
  deploy::Decision Decision;
  DeployedFunc OnDeployed;  // may be empty
  // Asked at every step boundary (and between the tools): true ends the
  // sequence there with a Stopped error. May be empty.
  std::function<bool()> Stopping;
};

// The sequence ended at a step boundary because Stopping said so. The
// message names what was left undone.
struct Stopped : ErrorDetail {
  std::vector<std::string> left;
};

// What the sequence does to the machine, one call per step.
class Machine {
 public:
  virtual ~Machine() = default;
  virtual std::string AgentPath() = 0;
  virtual bool Installed() = 0;
  virtual Error Stop() = 0;
  // Starts the installed service as it is.
  virtual Error Start() = 0;
  // Downloads the agent to pendingPath(target); the installed agent is not
  // touched, and a failure leaves no pending file behind.
  virtual Error Download(const std::string& url, const std::string& target) = 0;
  // Whether the downloaded agent may replace the installed one (its
  // signature against the wizard's own publisher, trust::CheckAgent).
  virtual Error CheckAgent(const std::string& file, const LogFunc& log) = 0;
  // `pending` moved over the agent; the old file, when there is one, kept as
  // backupPath(agentPath) until DropBackup or Restore; a failure leaves the
  // agent as it was.
  virtual Error Replace(const std::string& pending, const std::string& agentPath) = 0;
  // After a failed step: any pending file removed and the backup moved back
  // over the agent (no backup: the agent is left as it is).
  virtual Error Restore(const std::string& agentPath) = 0;
  virtual void DropBackup(const std::string& agentPath) = 0;
  virtual void RemoveFile(const std::string& path) = 0;
  virtual Error Save(const config::Config& record) = 0;
  virtual Error Deploy(const std::string& agentPath) = 0;
  // The Programs and Features entry for the agent at `agentPath`, written afresh.
  virtual Error RegisterEntry(const std::string& agentPath) = 0;
  virtual Error Autorun(const std::string& agentPath) = 0;
  virtual Error Apply(const std::string& number) = 0;
  virtual api::DeployedRequest Run(const deploy::Decision& decision, const std::string& base, const LogFunc& log,
                                   const plan::Deploy& plan, const std::function<bool()>& stopping) = 0;
  // Whether smartmontools were installed before the deployment.
  virtual bool SmartmontoolsPresent() = 0;
  // The record's list of the tools Velmo deployed: read, and replaced.
  virtual std::vector<std::string> Deployed() = 0;
  virtual Error SaveDeployed(const std::vector<std::string>& tools) = 0;
  virtual std::vector<std::string> Addresses() = 0;
  virtual nlohmann::json Collect() = 0;
  // Uploads the inventory with the agent token; the answer's "changed".
  virtual Result<bool> Inventory(const std::string& api, const std::string& token, const nlohmann::json& data) = 0;
};

// The sequence on `machine`, every step written through `log`. The new
// agent is downloaded beside the old one and its signature checked before
// anything is stopped, so a download or an agent that fails its check
// leaves the old agent running; a failure from the stop of the old service
// up to the start of the new one puts the old file back, starts the old
// service again and aborts with the error. The desktop number, single tools
// and the inventory upload only write lines. Stopping ends it at the next
// step boundary with a Stopped error, never inside a step.
Error Install(Machine& machine, const LogFunc& log, const Params& p);

// Where the agent is downloaded from: API + "/dist/velmo-agent.exe".
std::string agentURL(std::string_view api);

// The address the VNC server is reached at: the first of `addresses`, or
// empty when there is none.
std::string primaryAddress(const std::vector<std::string>& addresses);

// The ".new" file a download goes to before it replaces the agent.
std::string pendingPath(std::string_view agentPath);
// The ".old" file the replaced agent is kept in until the new one runs.
std::string backupPath(std::string_view agentPath);

}  // namespace velmo::setup
