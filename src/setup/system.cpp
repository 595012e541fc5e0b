#include "setup/system.h"

#include <windows.h>

#include "api/client.h"
#include "config/config.h"
#include "deploy/system.h"
#include "inventory/inventory.h"
#include "service/service.h"
#include "wallpaper/wallpaper.h"
#include "win/wide.h"

namespace velmo::setup {

namespace {

class ThisMachine final : public Machine {
 public:
  std::string AgentPath() override { return setup::AgentPath(); }
  bool Installed() override { return service::Installed(); }
  Error Stop() override { return service::Stop(); }
  Error Start() override { return service::Start(); }
  Error Download(const std::string& url, const std::string& target) override { return download(url, target); }
  Error CheckAgent(const std::string& file, const LogFunc& log) override { return checkAgent(file, log); }
  Error Replace(const std::string& pending, const std::string& agentPath) override {
    return replaceAgent(pending, agentPath);
  }
  Error Restore(const std::string& agentPath) override { return restoreAgent(agentPath); }
  void DropBackup(const std::string& agentPath) override { dropBackup(agentPath); }
  void RemoveFile(const std::string& path) override { DeleteFileW(win::Wide(path).c_str()); }
  Error Save(const config::Config& record) override { return record.Save(); }
  Error Deploy(const std::string& agentPath) override { return service::Deploy(agentPath); }
  Error Autorun(const std::string& agentPath) override { return wallpaper::Autorun(agentPath); }
  Error Apply(const std::string& number) override { return wallpaper::Apply(number); }
  api::DeployedRequest Run(const deploy::Decision& decision, const std::string& base, const LogFunc& log,
                           const plan::Deploy& plan, const std::function<bool()>& stopping) override {
    return deploy::Run(decision, base, log, plan, stopping);
  }
  std::vector<std::string> Addresses() override { return inventory::Addresses(); }
  nlohmann::json Collect() override { return inventory::Collect(); }
  Result<bool> Inventory(const std::string& api, const std::string& token, const nlohmann::json& data) override {
    // A client of its own, with the agent's token rather than the session's.
    return api::New(api, token).Inventory(data);
  }
};

}  // namespace

Error Install(const LogFunc& log, const Params& p) {
  ThisMachine machine;
  return Install(machine, log, p);
}

}  // namespace velmo::setup
