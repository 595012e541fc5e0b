// The deployment of the tools the server's plan asks for: detection of what
// is already on the machine, and the driver that takes the tools in a fixed
// order and collects the report. The tools themselves are in their own
// folders (rustdesk/, vnc/, bginfo/, zabbix/); the machinery they share is
// in download.h, msi.h, service_system.h and machine.h, and none of it calls
// back up. The machine's side of the driver is in deploy/system.h.
#pragma once

#include <string>
#include <vector>

#include "api/plan.h"
#include "api/records.h"
#include "core/error.h"
#include "core/log.h"
#include "core/result.h"
#include "deploy/found.h"
#include "winapps/winapps.h"

namespace velmo::deploy {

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

}  // namespace velmo::deploy
