/*
 * Carries out the Zabbix and SMART set-up on the machine. installZabbix checks the plan and the
 * engineer's choice, then downloads and checks the agent package before any found agent is
 * removed, and installs it. For agent 2 it then calls configureSmart, which finds smartctl through
 * smartctlPath, rewrites zabbix_agent2.conf with smartConfig and lists the disks through
 * reportDisks. Last, it finds the agent's service and restarts it when needed.
 * installSmartmontools uses smartctlPath both to skip the install and to confirm it.
 */
#include "deploy/zabbix/zabbix_system.h"

#include <utility>

#include "core/format.h"
#include "deploy/download.h"
#include "deploy/download_system.h"
#include "deploy/msi_system.h"
#include "deploy/service_system.h"
#include "deploy/zabbix/zabbix.h"
#include "uninstall/uninstall.h"
#include "win/files.h"
#include "win/wide.h"
#include "winapps/system.h"

namespace velmo::deploy {

namespace {

// A downloaded installer is deleted when its step returns, whatever the outcome.
class TempFile {
 public:
  // TempFile deletes the file in its destructor and ignores a delete that fails.
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() { DeleteFileW(win::Wide(path_).c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

 private:
  std::string path_;
};

std::string env(const wchar_t* name) { return win::Narrow(win::GetEnv(name)); }

// Only an existing file counts; a folder of that name, or a path whose attributes cannot be read,
// gives false.
bool fileExists(const std::string& path) {
  const DWORD a = GetFileAttributesW(win::Wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// With ProgramFiles unset, the standard C:\Program Files location is used.
std::wstring agent2Dir() {
  std::wstring root = win::GetEnv(L"ProgramFiles");
  if (root.empty()) root = L"C:\\Program Files";
  return win::JoinPath(root, win::Wide(kAgent2Dir));
}

}  // namespace

// Candidates are tried in smartctlCandidates' order and the first existing file wins; an empty
// text means none was found.
std::string smartctlPath() {
  for (const std::string& path : smartctlCandidates(winapps::All(), env(L"ProgramFiles"), env(L"ProgramFiles(x86)"))) {
    if (fileExists(path)) return path;
  }
  return "";
}

// A failed scan and a scan with no devices only log a warning; the caller never sees a failure
// from here.
void reportDisks(const std::string& smartctl, const LogFunc& log) {
  winapps::RunResult scan = winapps::Run(kSmartScanLimit, smartctl, {"--scan"});
  if (scan.Err) {
    log("ВНИМАНИЕ: smartctl --scan не отработал: %v (%s)", scan.Err, winapps::FirstLine(scan.Output));
    return;
  }
  const std::vector<std::string> devices = scanDevices(scan.Output);
  if (devices.empty()) {
    log("ВНИМАНИЕ: smartctl не нашёл ни одного диска. Так бывает на виртуальных машинах и за аппаратным RAID — "
        "тогда SMART в мониторинге останется пустым, и это не ошибка установки.");
    return;
  }
  log("smartctl видит дисков: %d", devices.size());
  for (const std::string& d : devices) log("    %s", d);
}

Error configureSmart(const LogFunc& log) {
  const std::string smartctl = smartctlPath();
  // Without smartctl the configuration is not touched at all.
  if (smartctl.empty()) return Error::New("smartctl.exe не найден");
  const std::wstring dir = agent2Dir();
  const std::wstring confPath = win::JoinPath(dir, win::Wide(kAgent2Conf));
  Result<std::string> conf = win::ReadFile(confPath);
  if (!conf) return Errorf("конфиг агента не прочитался: %w", conf.error());
  Result<std::string> rewritten = smartConfig(*conf, smartctl);
  // A smartctl path with a line break stops here, before the file is replaced.
  if (!rewritten) return rewritten.error();
  // A new file replaces the old one in one step: a write that fails half-way
  // leaves the agent its configuration as it was.
  if (Error err = win::ReplaceFile(confPath, *rewritten)) return err;
  // The setting lives in the main file only, once that file holds it.
  DeleteFileW(win::JoinPath(win::JoinPath(dir, win::Wide(kAgent2PluginDir)), win::Wide(kOldSmartConf)).c_str());
  log("Zabbix-агент: SMART настроен на %s", smartctl);
  reportDisks(smartctl, log);
  return Error();
}

Error installSmartmontools(const std::string& base, const LogFunc& log, const plan::Deploy& plan) {
  // A smartctl already present counts as installed, and nothing is downloaded.
  if (std::string found = smartctlPath(); !found.empty()) {
    log("smartmontools: уже стоит (%s)", found);
    return Error();
  }
  Result<std::string> url = toolURL(base, plan.SmartmontoolsURL);
  if (!url) return url.error();
  auto rule = packageRule("smartmontools", plan.SmartmontoolsSHA256, "smartmontools_sha256", true,
                          plan.RequireSigned);
  if (!rule) return rule.error();
  Result<Package> installer = fetchChecked(*url, "velmo-smartmontools.exe", kFetchSmallMinimum, *rule, log);
  if (!installer) return installer.error();
  TempFile cleanup(installer->path);
  // Locals are destroyed in reverse order, so held, declared after cleanup, is released before the
  // installer file is deleted.
  const Package held = std::move(*installer);  // let go before the file is removed

  log("smartmontools: ставлю");
  winapps::RunResult run = winapps::Run(kSmartInstallLimit, held.path, {"/S"});
  if (run.Err) return Errorf("%w (%s)", run.Err, winapps::FirstLine(run.Output));

  // An installer run without error is not enough: the install counts only when smartctl.exe is
  // found afterwards.
  const std::string smartctl = smartctlPath();
  if (smartctl.empty()) {
    return Error::New(
        "установщик отработал без ошибки, но smartctl.exe не найден (проверьте, не забрал ли его антивирус)");
  }
  log("smartmontools: встал, smartctl в %s", smartctl);
  return Error();
}

Error installZabbix(const Found& found, const std::string& base, const plan::Deploy& plan, const Decision& decision,
                    const LogFunc& log) {
  // Both values go into the package's properties, so neither may be empty; this is checked before
  // any download.
  if (plan.ZabbixHostname.empty() || plan.ZabbixServer.empty()) {
    return Error::New("сервер не сказал, под каким именем и куда отчитываться");
  }
  if (!found.Zabbix.empty()) {
    if (!decision.ReplaceZabbix) return Errorf("на машине уже есть %s, инженер оставил его как есть", found.Zabbix);
  }
  // A package path that can never be downloaded must not cost the machine
  // the agent it has: it is checked before anything is removed.
  Result<std::string> url = toolURL(base, plan.ZabbixMSIURL);
  if (!url) return url.error();
  // Nor must a package that fails its checks: it is down and checked first.
  auto rule = packageRule("Zabbix-агент", plan.ZabbixMSISHA256, "zabbix_msi_sha256", true, plan.RequireSigned);
  if (!rule) return rule.error();
  Result<Package> fetched = fetchChecked(*url, "velmo-zabbix-agent.msi", kFetchMinimum, *rule, log);
  if (!fetched) return fetched.error();
  TempFile cleanup(fetched->path);
  Package package = std::move(*fetched);  // let go before the file is removed
  // Removal comes only after the new package is on disk and checked. An incomplete removal is
  // logged, and the install goes on.
  if (!found.Zabbix.empty()) {
    log("Zabbix-агент: снимаю найденный (%s)", found.Zabbix);
    const uninstall::Verdict removed = uninstall::RemoveZabbix(log);
    if (!removed.Complete) log("Zabbix-агент: прежний снялся не полностью (%s)", removed.Summary);
  }

  if (plan.ZabbixClassic) {
    log("Zabbix-агент: ставлю классический (система старая, agent2 здесь не работает), имя хоста %s",
        plan.ZabbixHostname);
  } else {
    log("Zabbix-агент: ставлю, имя хоста %s", plan.ZabbixHostname);
  }
  Error installed = msiInstall(package.path, zabbixProperties(plan));
  package.hold.reset();
  if (installed) return installed;

  bool smartSet = false;
  if (plan.Smartmontools) {
    // Only agent 2 has the SMART plugin. For the classic agent the disks are still listed when
    // smartctl exists.
    if (!plan.ZabbixClassic) {
      if (Error err = configureSmart(log)) {
        log("Zabbix-агент: SMART не настроен — %v", err);
      } else {
        smartSet = true;  // the agent reads its configuration at start
      }
    } else {
      log("Zabbix-агент: старый агент без плагина SMART — состояние дисков в мониторинг не пойдёт");
      if (std::string smartctl = smartctlPath(); !smartctl.empty()) reportDisks(smartctl, log);
    }
  }

  // The first service that sc.exe can query is taken, agent 2 before the classic one. It is
  // restarted when SMART was just configured or when it is not running; a running agent with
  // nothing new is left alone. A failed restart only logs, so success is returned either way.
  for (const char* service : kZabbixServices) {
    winapps::RunResult query = winapps::Run(kScQueryLimit, "sc.exe", {"query", service});
    if (query.Err) continue;
    if (smartSet || query.Output.find("RUNNING") == std::string::npos) restartService(service, log);
    return Error();
  }
  // Neither service answered an sc.exe query after the installer succeeded.
  return Error::New("установщик отработал, но службы агента нет");
}

}  // namespace velmo::deploy
