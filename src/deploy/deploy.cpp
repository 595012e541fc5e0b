#include "deploy/deploy.h"

#include <span>
#include <string_view>

#include "core/format.h"
#include "deploy/vnc/vnc.h"
#include "deploy/zabbix/zabbix.h"

namespace velmo::deploy {

namespace {

const std::vector<std::string> kRustDeskWords{"rustdesk"};
const std::vector<std::string> kVNCWords{"ultravnc", "tightvnc", "realvnc", "tigervnc", "uvnc", "vnc server"};
const std::vector<std::string> kZabbixWords{"zabbix"};

// The callback every step writes through: each line is formatted once into
// the report and handed on, format and arguments unchanged, to the caller's.
LogFunc collecting(const LogFunc& outer, std::vector<std::string>& lines) {
  return LogFunc([&outer, &lines](std::string_view format, std::span<const FmtArg> args) {
    lines.push_back(FormatArgs(format, args));
    outer.Forward(format, args);
  });
}

}  // namespace

Found detectIn(const std::vector<winapps::Program>& programs) {
  Found found;
  for (const winapps::Program& p : programs) {
    if (p.Matches(kRustDeskWords)) {
      if (found.RustDesk.empty()) found.RustDesk = p.Title();
    } else if (p.Matches(kVNCWords)) {
      found.VNC.push_back(p.Title());
    } else if (p.Matches(kZabbixWords)) {
      if (found.Zabbix.empty()) found.Zabbix = p.Title();
    }
  }
  return found;
}

api::DeployedRequest Run(Tools& tools, const Decision& decision, const std::string& base,
                         const LogFunc& log, const plan::Deploy& plan, const std::function<bool()>& stopping) {
  const Found found = tools.Detect();
  api::DeployedRequest report;
  const LogFunc logf = collecting(log, report.Log);
  const auto failed = [&](const char* tag) { report.Failed.emplace_back(tag); };
  // The tools in their order; an installer is never interrupted, so the
  // run can end only before one of them.
  struct Step {
    bool planned;
    const char* name;
    const char* tag;
  };
  const Step steps[] = {{plan.RustDesk, "RustDesk", "rustdesk"},
                        {plan.VNC, "TightVNC", "vnc"},
                        {plan.BGInfo, "BGInfo", "bginfo"},
                        {plan.Smartmontools, "smartmontools", "smartmontools"},
                        {plan.Zabbix, "Zabbix-агент", "zabbix"}};
  const auto stopBefore = [&](size_t step) {
    if (!stopping || !stopping()) return false;
    std::string left;
    for (size_t i = step; i < std::size(steps); ++i) {
      if (!steps[i].planned) continue;
      if (!left.empty()) left += ", ";
      left += steps[i].name;
      report.NotRun.emplace_back(steps[i].tag);
    }
    logf("не поставлено по просьбе инженера: %s", left);
    return true;
  };

  if (plan.RustDesk && stopBefore(0)) return report;
  if (plan.RustDesk) {
    Result<std::string> id = tools.installRustDesk(found, base, plan, decision, logf);
    if (!id) {
      logf("RustDesk: НЕ ВСТАЛ — %v", id.error());
      failed("rustdesk");
    } else {
      report.RustDeskID = *id;
      logf("RustDesk: готов, ID %s", report.RustDeskID);
    }
  }
  if (plan.VNC && stopBefore(1)) return report;
  if (plan.VNC) {
    if (Error err = tools.installVNC(found, base, plan, decision, logf)) {
      logf("VNC: НЕ ВСТАЛ — %v", err);
      failed("vnc");
    } else {
      logf("VNC: готов, порт %d", vncPort(plan));
    }
  }
  if (plan.BGInfo && stopBefore(2)) return report;
  if (plan.BGInfo) {
    // BGInfo writes its own success line.
    if (Error err = tools.InstallBGInfo(base, logf, plan)) {
      logf("BGInfo: НЕ ВСТАЛ — %v", err);
      failed("bginfo");
    }
  }
  // smartmontools before the agent, so that the agent's SMART set-up finds smartctl.
  if (plan.Smartmontools && stopBefore(3)) return report;
  if (plan.Smartmontools) {
    if (Error err = tools.installSmartmontools(base, logf, plan)) {
      logf("smartmontools: НЕ ВСТАЛ — %v (SMART собираться не будет)", err);
      failed("smartmontools");
    } else {
      logf("smartmontools: готов");
    }
  }
  if (plan.Zabbix && stopBefore(4)) return report;
  if (plan.Zabbix) {
    if (Error err = tools.installZabbix(found, base, plan, decision, logf)) {
      logf("Zabbix-агент: НЕ ВСТАЛ — %v", err);
      failed("zabbix");
      // An agent that was here before the step (one the engineer kept, say)
      // still gets SMART monitoring.
      if (plan.Smartmontools && !found.Zabbix.empty()) {
        if (Error smart = tools.configureSmart(logf)) {
          logf("Zabbix-агент: SMART не настроен — %v", smart);
        } else {
          tools.restartService(kZabbixAgent2Service, logf);
        }
      }
    } else {
      logf("Zabbix-агент: готов, отчитывается на %s", plan.ZabbixServer);
    }
  }
  return report;
}

}  // namespace velmo::deploy
