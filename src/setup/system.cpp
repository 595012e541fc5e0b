#include "setup/system.h"

#include <windows.h>

#include <chrono>
#include <string_view>

#include "api/client.h"
#include "config/config.h"
#include "deploy/system.h"
#include "deploy/zabbix/zabbix_system.h"
#include "inventory/inventory.h"
#include "lifecycle/system.h"
#include "service/service.h"
#include "wallpaper/wallpaper.h"
#include "win/wide.h"
#include "winapps/system.h"

namespace velmo::setup {

namespace {

// The installed agent stamps the desktop number and collects the inventory
// in processes of their own: decoding a large wallpaper and WMI's providers
// take tens of MiB (under Wine WMI's video query loads a whole 3D stack),
// which a short-lived process gives back when it ends. Each may take this long.
constexpr std::chrono::minutes kHelperLimit{5};

// The agent's last line that starts with `start` (its own lines among
// whatever else reached the pipe).
std::string lastLine(const std::string& output, std::string_view start) {
  std::string found;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    std::string_view line(output.data() + at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(start)) found = std::string(line);
    at = end + 1;
  }
  return found;
}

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
  Error RegisterEntry(const std::string& agentPath) override { return lifecycle::RegisterEntry(agentPath); }
  Error Autorun(const std::string& agentPath) override { return wallpaper::Autorun(agentPath); }
  // The agent reads the number from the number file the record left.
  Error Apply(const std::string&) override {
    winapps::RunResult r = winapps::Run(kHelperLimit, AgentPath(), {"wallpaper"});
    if (!r.Err) return Error();
    const std::string said = lastLine(r.Output, "velmo-agent: ");
    if (said.empty()) return Errorf("velmo-agent.exe wallpaper: %w", r.Err);
    return Error::New(said.substr(sizeof "velmo-agent: " - 1));
  }
  api::DeployedRequest Run(const deploy::Decision& decision, const std::string& base, const LogFunc& log,
                           const plan::Deploy& plan, const std::function<bool()>& stopping) override {
    return deploy::Run(decision, base, log, plan, stopping);
  }
  bool SmartmontoolsPresent() override { return !deploy::smartctlPath().empty(); }
  std::vector<std::string> Deployed() override { return config::LoadDeployed(); }
  Error SaveDeployed(const std::vector<std::string>& tools) override { return config::SaveDeployed(tools); }
  std::vector<std::string> Addresses() override { return inventory::Addresses(); }
  nlohmann::json Collect() override {
    winapps::RunResult r = winapps::Run(kHelperLimit, AgentPath(), {"inventory"});
    if (!r.Err) {
      nlohmann::json map = nlohmann::json::parse(lastLine(r.Output, "{"), nullptr, false);
      if (map.is_object()) return map;
    }
    // An agent without this mode (an older one) or no answer: collected here.
    return inventory::Collect();
  }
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
