/*
 * Binds the deploy driver to this machine. MachineTools implements the Tools interface by
 * forwarding each call to the free procedure of the same job. The RustDesk, VNC and BGInfo
 * procedures get the system Machine from SystemMachine(); the Zabbix, smartmontools and SMART ones
 * act on the machine directly. Run places a MachineTools on its own stack and hands it to the Run
 * overload that takes a Tools, so that overload works only through the interface.
 */
#include "deploy/system.h"

#include "deploy/bginfo/bginfo.h"
#include "deploy/machine_system.h"
#include "deploy/rustdesk/rustdesk.h"
#include "deploy/service_system.h"
#include "deploy/vnc/vnc.h"
#include "deploy/zabbix/zabbix_system.h"
#include "winapps/system.h"

namespace velmo::deploy {

namespace {

// The tool procedures on this machine.
class MachineTools final : public Tools {
 public:
  Found Detect() override { return deploy::Detect(); }
  Result<std::string> installRustDesk(const Found& found, const std::string& base, const plan::Deploy& plan,
                                      const Decision& decision, const LogFunc& log) override {
    return deploy::installRustDesk(SystemMachine(), found, base, plan, decision, log);
  }
  Error installVNC(const Found& found, const std::string& base, const plan::Deploy& plan, const Decision& decision,
                   const LogFunc& log) override {
    return deploy::installVNC(SystemMachine(), found, base, plan, decision, log);
  }
  Error InstallBGInfo(const std::string& base, const LogFunc& log, const plan::Deploy& plan) override {
    return deploy::InstallBGInfo(SystemMachine(), base, log, plan);
  }
  Error installSmartmontools(const std::string& base, const LogFunc& log, const plan::Deploy& plan) override {
    return deploy::installSmartmontools(base, log, plan);
  }
  Error installZabbix(const Found& found, const std::string& base, const plan::Deploy& plan, const Decision& decision,
                      const LogFunc& log) override {
    return deploy::installZabbix(found, base, plan, decision, log);
  }
  Error configureSmart(const LogFunc& log) override { return deploy::configureSmart(log); }
  void restartService(const std::string& name, const LogFunc& log) override { deploy::restartService(name, log); }
};

}  // namespace

// Detection reads every installed program through winapps::All and leaves it to detectIn to pick
// out the tools.
Found Detect() { return detectIn(winapps::All()); }

api::DeployedRequest Run(const Decision& decision, const std::string& base, const LogFunc& log,
                         const plan::Deploy& plan, const std::function<bool()>& stopping) {
  // The tools object lives only for this one run and is gone when Run returns.
  MachineTools tools;
  return Run(tools, decision, base, log, plan, stopping);
}

}  // namespace velmo::deploy
