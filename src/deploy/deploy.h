// The deployment of the tools the server's plan asks for: what is already on
// the machine (Found), what the engineer decided about it (Decision), the
// driver that takes the tools in a fixed order and collects the report, and
// the rules of the shared machinery that need no Windows: download checks,
// msiexec command lines and outcomes, exit codes. The machine's side
// (registry, downloads to disk, msiexec, sc.exe) is in deploy/system.h.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/plan.h"
#include "api/records.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/log.h"
#include "core/result.h"
#include "net/http.h"
#include "winapps/winapps.h"

namespace velmo::deploy {

// Tools of the kinds the deployment installs that are already on the machine.
struct Found {
  std::string RustDesk;          // title of the first RustDesk entry, or empty
  std::vector<std::string> VNC;  // titles of every VNC server entry, in listing order
  std::string Zabbix;            // title of the first Zabbix entry, or empty

  bool Any() const { return !RustDesk.empty() || !VNC.empty() || !Zabbix.empty(); }
  bool operator==(const Found&) const = default;
};

// The engineer's choices about tools found on the machine.
struct Decision {
  bool TakeRustDesk = false;   // reconfigure the found RustDesk instead of installing one
  bool ReplaceVNC = false;     // remove the found VNC servers and install TightVNC
  bool ReplaceZabbix = false;  // remove the found Zabbix agent and install the planned one
};

// Classifies installed programs, given in listing order (64-bit view first).
// Each program counts for one kind at most: RustDesk before VNC before Zabbix.
Found detectIn(const std::vector<winapps::Program>& programs);

// The tool procedures Run calls, one per step, behind one narrow interface:
// the machine's set in deploy/system.h, fakes in tests. Every procedure gets
// the collecting log callback and must not keep it beyond the call.
class Tools {
 public:
  virtual ~Tools() = default;
  virtual Found Detect() = 0;
  virtual Result<std::string> installRustDesk(const Found& found, const std::string& base,
                                              const plan::Deploy& plan, const Decision& decision,
                                              const LogFunc& log) = 0;
  virtual Error installVNC(const Found& found, const std::string& base, const plan::Deploy& plan,
                           const Decision& decision, const LogFunc& log) = 0;
  virtual Error InstallBGInfo(const std::string& base, const LogFunc& log, const plan::Deploy& plan) = 0;
  virtual Error installSmartmontools(const std::string& base, const LogFunc& log,
                                     const plan::Deploy& plan) = 0;
  virtual Error installZabbix(const Found& found, const std::string& base, const plan::Deploy& plan,
                              const Decision& decision, const LogFunc& log) = 0;
  // SMART monitoring on an agent that is already installed.
  virtual Error configureSmart(const LogFunc& log) = 0;
  virtual void restartService(const std::string& name, const LogFunc& log) = 0;
};

// The port TightVNC listens on when the plan gives none.
inline constexpr int kDefaultVNCPort = 5900;
// The service of Zabbix agent 2, restarted after SMART is set up on it.
inline constexpr char kZabbixAgent2Service[] = "Zabbix Agent 2";

// Detects afresh, then takes the planned tools in order: RustDesk, VNC,
// BGInfo, smartmontools, Zabbix agent. A failed tool gets its "НЕ ВСТАЛ"
// line and its tag and never stops the next one. Every line written during
// the run, by Run or by the tools, goes to `log` and into the report's Log.
// Never fails; VNCHost is left to the caller. `stopping` is asked before
// each tool, never during one: when it says so, the tools not begun are
// named in one line and the run ends there.
api::DeployedRequest Run(Tools& tools, const Decision& decision, const std::string& base,
                         const LogFunc& log, const plan::Deploy& plan,
                         const std::function<bool()>& stopping = {});

// The full address of a file the plan names by its path on the server. The
// path must begin with exactly one "/": appended to the base address any
// other text could change the host ("https://velmo.example" + ".evil.test/x")
// and "//" would start a host of its own.
Result<std::string> toolURL(std::string_view base, std::string_view path);

// --- Downloads ---------------------------------------------------------------

// Limit for one download, body included.
inline constexpr std::chrono::minutes kDownloadLimit{20};
// Smallest accepted installer package, and smallest accepted small installer.
inline constexpr uint64_t kFetchMinimum = 1024 * 1024;
inline constexpr uint64_t kFetchSmallMinimum = 256 * 1024;

// Where a download is written: created or truncated once the server has
// answered 200, fed chunk by chunk as the body arrives, closed, and removed
// when the download fails after all.
class DownloadTarget {
 public:
  virtual ~DownloadTarget() = default;
  virtual Error Create() = 0;
  virtual Error Write(std::string_view chunk) = 0;
  virtual Error Close() = 0;
  virtual void Remove() = 0;
};

// A download refused by the server's status, and one that ended too short:
// callers that word these failures their own way find them with As<T>().
struct DownloadRefused : ErrorDetail {
  explicit DownloadRefused(std::string line) : statusLine(std::move(line)) {}
  std::string statusLine;  // "404 Not Found"
};
struct DownloadTooShort : ErrorDetail {
  explicit DownloadTooShort(uint64_t n) : bytes(n) {}
  uint64_t bytes;  // what arrived
};

// How far a download has come: the bytes written so far and the length the
// server announced (0 when it announced none); `done` on the last call, the
// download finished or failed. Called on the downloading thread.
using ProgressFunc = std::function<void(uint64_t written, uint64_t announced, bool done)>;
// The one observer every download of the process reports to (none: nobody
// is told). Set once, before downloads start; it must return quickly.
void SetDownloadObserver(ProgressFunc observer);

// The download itself over any transport: https only (checked before
// anything is sent or created), one GET with `limit` for the whole exchange,
// status 200 required, the body streamed into `target`, at least `minimum`
// bytes. On every failure after Create the target is removed.
Error downloadTo(net::Transport& transport, Duration limit, const std::string& url,
                 DownloadTarget& target, uint64_t minimum);

// --- Windows Installer -------------------------------------------------------

// Limit for one msiexec run.
inline constexpr std::chrono::minutes kMsiLimit{15};
// msiexec exit codes that mean success: done, restart started, restart needed.
inline constexpr std::array<uint32_t, 3> msiSuccessCodes{0, 1641, 3010};
// msiexec's answer when another version of the same product is installed.
inline constexpr uint32_t kMsiOtherVersion = 1638;

// One "NAME=value" property as msiexec reads it: the value in double quotes
// when it is empty or holds a blank, a tab or a quote, quotes inside doubled.
// msiexec does not read its command line by the C runtime's rules: a bare
// "NAME=" would take the next property as its value, and a backslash does
// not escape a quote.
std::string msiProperty(std::string_view property);
// The whole msiexec command line: "/i" with the package, "/quiet",
// "/norestart", then the properties in the order given. It may hold
// passwords: it is never logged.
std::string msiCommandLine(std::string_view package, const std::vector<std::string>& properties);
// What a finished msiexec run means: success for the codes above, the
// 1638 message, otherwise the run's error with msiexec's first output line.
Error msiOutcome(const winapps::RunResult& run);

// The exit code an error reports for a process that ended with a non-zero
// code; -1 for every other error (time-out, failure to start, none).
int exitCode(const Error& err);

// --- Services ----------------------------------------------------------------

// Limit for one sc.exe call, and the pause between stopping and starting.
inline constexpr std::chrono::seconds kScLimit{120};
inline constexpr std::chrono::seconds kRestartPause{2};

}  // namespace velmo::deploy
