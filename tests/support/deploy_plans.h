// Deployment plans for the tool tests, one tool at a time. The package
// paths are the ones velmo-sim serves the stand-ins under in the tools' and
// monitoring scenarios (tests/tools/tools.json.in, the everything.json of
// tests/tools/CMakeLists.txt, the monitoring.json of tests/zabbix); the
// native tests ask their fakes for the same paths.
#pragma once

#include <string>

#include "api/plan.h"

namespace velmo::testing {

// RustDesk from its package, pointed at "rd.velmo.test" with a key; no
// relay and no API server of its own.
inline plan::Deploy WithRustDesk(plan::Deploy p, const std::string& password) {
  p.RustDesk = true;
  p.RustDeskMSIURL = "/files/rustdesk.msi";
  p.RustDeskHost = "rd.velmo.test";
  p.RustDeskKey = "S2V5IGZvciB0ZXN0cw==";
  p.RustDeskPassword = password;
  return p;
}

// TightVNC on `port` (0: the default one).
inline plan::Deploy WithVNC(plan::Deploy p, int port, const std::string& password) {
  p.VNC = true;
  p.VNCMSIURL = "/files/tightvnc.msi";
  p.VNCPort = port;
  p.VNCPassword = password;
  return p;
}

inline plan::Deploy WithBGInfo(plan::Deploy p) {
  p.BGInfo = true;
  p.BGInfoExeURL = "/files/bginfo/Bginfo64.exe";
  p.BGInfoConfigURL = "/files/bginfo/velmo.bgi";
  return p;
}

// Zabbix agent 2 reporting to two servers, and smartmontools for its SMART
// plugin.
inline plan::Deploy WithMonitoring(plan::Deploy p) {
  p.Zabbix = true;
  p.ZabbixMSIURL = "/files/zabbix/agent2.msi";
  p.ZabbixServer = "zbx1.velmo.test;zbx2.velmo.test";
  p.ZabbixHostname = "1042-BUH-01";
  p.Smartmontools = true;
  p.SmartmontoolsURL = "/files/smartmontools/setup.exe";
  return p;
}

}  // namespace velmo::testing
