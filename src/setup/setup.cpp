#include "setup/setup.h"

#include "core/format.h"
#include "lifecycle/tools.h"

namespace velmo::setup {

std::string agentURL(std::string_view api) {
  std::string url(api);
  url += "/dist/";
  url += kAgentFile;
  return url;
}

std::string primaryAddress(const std::vector<std::string>& addresses) {
  return addresses.empty() ? std::string() : addresses.front();
}

std::string pendingPath(std::string_view agentPath) {
  std::string path(agentPath);
  path += ".new";
  return path;
}

namespace {

void desktopNumber(Machine& m, const LogFunc& log, const Params& p, const std::string& agentPath) {
  if (p.Wallpaper && !p.Plan.BGInfo) {
    if (Error err = m.Autorun(agentPath)) {
      // Without the logon start a stamp now would vanish at the next logon.
      log("ВНИМАНИЕ: автозапуск надписи на обоях не прописался: %v", err);
      return;
    }
    if (Error err = m.Apply(p.Number)) {
      log("ВНИМАНИЕ: номер на обои не нанёсся: %v", err);
    } else {
      log("номер %s выведен на рабочий стол", p.Number);
    }
  } else if (p.Plan.BGInfo) {
    log("номер на рабочий стол выведет BGInfo — своя надпись не нужна");
  }
}

// The tools this deployment left as Velmo's join those of earlier ones, so
// that an uninstall with /all finds every one of them.
void rememberDeployed(Machine& m, const LogFunc& log, const std::vector<std::string>& now) {
  if (Error err = m.SaveDeployed(lifecycle::Merged(m.Deployed(), now))) {
    log("ВНИМАНИЕ: список поставленных инструментов не записался: %v", err);
  }
}

}  // namespace

Error Install(Machine& m, const LogFunc& log, const Params& p) {
  const std::string agentPath = m.AgentPath();
  const std::string pending = pendingPath(agentPath);
  log("качаю агента с %s", p.API);
  if (Error err = m.Download(agentURL(p.API), agentPath)) return Errorf("скачать агента: %w", err);
  // Nothing on the machine changes for an agent that fails its check.
  if (Error err = m.CheckAgent(pending, log)) {
    m.RemoveFile(pending);
    return err;
  }
  // The running agent holds its file open: stop it before the new one takes its place.
  if (m.Installed()) {
    log("останавливаю прежнюю службу");
    if (Error err = m.Stop()) {
      m.RemoveFile(pending);
      return Errorf("остановить службу: %w", err);
    }
  }
  if (Error err = m.Replace(pending, agentPath)) return Errorf("скачать агента: %w", err);
  log("файл на месте: %s", agentPath);

  config::Config record;
  record.API = p.API;
  record.Token = p.Token;
  record.DeviceID = p.DeviceID;
  record.Number = p.Number;
  record.ClientID = p.ClientID;
  record.ClientTitle = p.ClientTitle;
  record.HBHours = kHBHours;
  record.InvHours = kInvHours;
  if (Error err = m.Save(record)) return Errorf("записать настройки: %w", err);
  log("токен записан в реестр, доступ только у SYSTEM и администраторов");

  if (Error err = m.Deploy(agentPath)) return Errorf("служба: %w", err);
  log("служба Velmo Agent установлена и запущена");
  if (Error err = m.RegisterEntry(agentPath)) {
    log("ВНИМАНИЕ: запись в «Программы и компоненты» не прописалась: %v", err);
  } else {
    log("Velmo Agent записан в «Программы и компоненты»");
  }

  desktopNumber(m, log, p, agentPath);

  if (p.Plan.Any()) {
    const bool smartmontoolsBefore = p.Plan.Smartmontools && m.SmartmontoolsPresent();
    api::DeployedRequest report = m.Run(p.Decision, p.API, log, p.Plan);
    rememberDeployed(m, log, lifecycle::Installed(p.Plan, smartmontoolsBefore, report.Failed));
    if (p.Plan.VNC && report.VNCHost.empty()) report.VNCHost = primaryAddress(m.Addresses());
    if (p.OnDeployed) p.OnDeployed(report.RustDeskID, report.VNCHost, report.Failed, report.Log);
  }

  log("собираю инвентарь");
  Result<bool> changed = m.Inventory(p.API, p.Token, m.Collect());
  if (!changed) return Errorf("отправить инвентарь: %w", changed.error());
  if (*changed) {
    log("инвентарь отправлен, карточка в Битрикс24 заполняется");
  } else {
    log("инвентарь отправлен, изменений не было");
  }
  return Error();
}

}  // namespace velmo::setup
