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

std::string backupPath(std::string_view agentPath) {
  std::string path(agentPath);
  path += ".old";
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

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// Ends the sequence at a boundary when the engineer asked for it: the
// log says what was done before and what is left.
Error stopHere(const LogFunc& log, const std::vector<std::string>& left) {
  log("установка остановлена по просьбе инженера; не сделано: %s", joined(left));
  Stopped detail;
  detail.left = left;
  return Error::Typed("остановлено инженером, не сделано: " + joined(left), std::move(detail));
}

bool stopping(const Params& p) { return p.Stopping && p.Stopping(); }

// The steps still ahead after the agent, as the engineer reads them.
std::vector<std::string> leftAfterAgent(const Params& p, bool desktopDone) {
  std::vector<std::string> left;
  if (!desktopDone && p.Wallpaper && !p.Plan.BGInfo) left.push_back("номер на обоях");
  if (p.Plan.Any()) left.push_back("программы из плана");
  left.push_back("инвентарь");
  return left;
}

// Step 1: the new agent on disk beside the old one, and its signature
// checked. Nothing is stopped for it, so a failure here, or an agent that
// fails its check, leaves the running agent as it was.
Error fetchAgent(Machine& m, const LogFunc& log, const Params& p, const std::string& agentPath,
                 const std::string& pending) {
  log("качаю агента с %s", p.API);
  if (Error err = m.Download(agentURL(p.API), agentPath)) return Errorf("скачать агента: %w", err);
  if (Error err = m.CheckAgent(pending, log)) {
    m.RemoveFile(pending);
    return err;
  }
  return Error();
}

// Step 2: old service stopped, file replaced, record saved, service set up
// and started. The caller undoes it when it fails; `replaced` tells it
// whether the old file had stepped aside.
Error swapAgent(Machine& m, const LogFunc& log, const Params& p, const std::string& agentPath,
                const std::string& pending, bool wasInstalled, bool& replaced) {
  // The running agent holds its file open: stop it before the new one takes its place.
  if (wasInstalled) {
    log("останавливаю прежнюю службу");
    if (Error err = m.Stop()) return Errorf("остановить службу: %w", err);
  }
  if (Error err = m.Replace(pending, agentPath)) return Errorf("заменить агента: %w", err);
  replaced = true;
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
  return Error();
}

// After a failed step 2: the downloaded file gone, the old file back once
// it had stepped aside (a backup left by a killed run is never taken for
// it) and, where a service ran before, that service started again.
void rollBack(Machine& m, const LogFunc& log, const std::string& agentPath, const std::string& pending,
              bool wasInstalled, bool replaced) {
  if (!replaced) {
    m.RemoveFile(pending);
  } else if (Error err = m.Restore(agentPath)) {
    log("ВНИМАНИЕ: прежний файл агента не вернулся на место: %v", err);
  }
  if (!wasInstalled) return;
  if (Error err = m.Start()) {
    log("ВНИМАНИЕ: прежняя служба не запустилась снова: %v", err);
  } else {
    log("прежняя служба запущена снова — на машине работает прежний агент");
  }
}

}  // namespace

Error Install(Machine& m, const LogFunc& log, const Params& p) {
  const std::string agentPath = m.AgentPath();
  const std::string pending = pendingPath(agentPath);
  const std::vector<std::string> everything = [&] {
    std::vector<std::string> all{"агент"};
    for (std::string& s : leftAfterAgent(p, false)) all.push_back(std::move(s));
    return all;
  }();
  if (stopping(p)) return stopHere(log, everything);

  if (Error err = fetchAgent(m, log, p, agentPath, pending)) return err;
  if (stopping(p)) {
    m.RemoveFile(pending);  // only the downloaded file goes
    return stopHere(log, everything);
  }

  const bool wasInstalled = m.Installed();
  bool replaced = false;
  if (Error err = swapAgent(m, log, p, agentPath, pending, wasInstalled, replaced)) {
    rollBack(m, log, agentPath, pending, wasInstalled, replaced);
    return err;
  }
  m.DropBackup(agentPath);
  // The service runs: Programs and Features may now offer to remove it.
  if (Error err = m.RegisterEntry(agentPath)) {
    log("ВНИМАНИЕ: запись в «Программы и компоненты» не прописалась: %v", err);
  } else {
    log("Velmo Agent записан в «Программы и компоненты»");
  }

  if (stopping(p)) return stopHere(log, leftAfterAgent(p, false));
  desktopNumber(m, log, p, agentPath);

  if (p.Plan.Any()) {
    if (stopping(p)) return stopHere(log, leftAfterAgent(p, true));
    const bool smartmontoolsBefore = p.Plan.Smartmontools && m.SmartmontoolsPresent();
    api::DeployedRequest report = m.Run(p.Decision, p.API, log, p.Plan, p.Stopping);
    std::vector<std::string> notInstalled = report.Failed;
    notInstalled.insert(notInstalled.end(), report.NotRun.begin(), report.NotRun.end());
    rememberDeployed(m, log, lifecycle::Installed(p.Plan, smartmontoolsBefore, notInstalled));
    if (p.Plan.VNC && report.VNCHost.empty()) report.VNCHost = primaryAddress(m.Addresses());
    if (p.OnDeployed) p.OnDeployed(report.RustDeskID, report.VNCHost, report.Failed, report.Log);
  }

  if (stopping(p)) return stopHere(log, {"инвентарь"});
  log("собираю инвентарь");
  Result<bool> changed = m.Inventory(p.API, p.Token, m.Collect());
  if (!changed) {
    // The agent uploads it itself at every start: the install stands.
    log("ВНИМАНИЕ: инвентарь не отправлен (%v) — агент отправит его сам", changed.error());
  } else if (*changed) {
    log("инвентарь отправлен, карточка в Битрикс24 заполняется");
  } else {
    log("инвентарь отправлен, изменений не было");
  }
  return Error();
}

}  // namespace velmo::setup
