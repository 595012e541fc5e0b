#include "uninstall/thirdparty.h"

#include <atomic>
#include <utility>

#include "core/format.h"
#include "core/text.h"

namespace velmo::uninstall {

namespace {

const char kNotFound[] = "не найден на машине";
const char kRemoved[] = "снят";
const char kBusy[] = "занята, снесётся после перезагрузки";
const char kBusyKept[] = "занята — в неё ставится новая версия, остатки не трогаю";

std::atomic<unsigned> g_restarts{0};

std::string joined(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace

target vnc() {
  return target{
      .label = "VNC",
      .words = {"ultravnc", "tightvnc", "realvnc", "tigervnc", "uvnc", "vnc server"},
      .services = {"uvnc_service", "winvnc", "WinVNC4", "UltraVNC_Service", "tvnserver", "vncserver",
                   "TigerVNC Server"},
      .commands = {},
      .programDirs = {"UltraVNC", "uvnc bvba", "TightVNC", "RealVNC", "TigerVNC"},
      .installsInto = {"TightVNC"},
      .dirs = {},
      .regKeys = {},
  };
}

target zabbix(System& sys) {
  target t{
      .label = "Zabbix-агент",
      .words = {"zabbix"},
      .services = {"Zabbix Agent", "Zabbix Agent 2"},
      .commands = {},
      .programDirs = {"Zabbix Agent", "Zabbix Agent 2"},
      .installsInto = {"Zabbix Agent", "Zabbix Agent 2"},
      .dirs = {},
      .regKeys = {},
  };
  // The classic agent removes its own service cleanly before anything else.
  for (const std::string& dir : programFiles("Zabbix Agent", sys)) {
    t.commands.push_back({dir + "\\zabbix_agentd.exe", "--uninstall"});
  }
  return t;
}

bool contains(const std::vector<std::string>& list, const std::string& path) {
  const std::string want = text::ToLower(path);
  for (const std::string& p : list) {
    if (text::ToLower(p) == want) return true;
  }
  return false;
}

std::vector<std::string> programFiles(const std::string& name, System& sys) {
  std::vector<std::string> out;
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}) {
    std::string root = sys.Env(var);
    if (root.empty()) continue;
    if (root.back() != '\\' && root.back() != '/') root += '\\';
    std::string path = root + name;
    if (!contains(out, path)) out.push_back(std::move(path));
  }
  return out;
}

Verdict target::remove(System& sys, const LogFunc& log, const Limits& limits) const {
  bool found = false;
  std::vector<std::string> left;

  // 1. The product's own commands.
  for (const std::vector<std::string>& command : commands) {
    if (command.empty() || !sys.FileExists(command[0])) continue;
    log("%s: снимаю штатной командой", label);
    const std::vector<std::string> args(command.begin() + 1, command.end());
    winapps::RunResult run = sys.Run(limits.ownCommand, command[0], args);
    if (run.Err) {
      log("%s: штатная команда не сработала (%v), пробую дальше", label, run.Err);
      continue;
    }
    if (!run.Output.empty()) log("%s: %s", label, FirstLine(run.Output));
    found = true;
  }

  // 2. Every matching installed program, each entry on its own: a product
  // listed in both registry views is uninstalled twice.
  for (const winapps::Program& p : sys.Programs()) {
    if (!p.Matches(words)) continue;
    Result<winapps::Command> cmd = p.UninstallCommand();
    if (!cmd) {
      log("%s: «%s» — %v", label, p.Name, cmd.error());
      continue;
    }
    log("%s: снимаю «%s»", label, p.Name);
    winapps::RunResult run = sys.Run(limits.uninstaller, cmd->Path, cmd->Args);
    const int code = ExitCode(run.Err);
    if (!run.Err || code == kMsiUnknownProduct || code == kMsiRestartNeeded) {
      if (code == kMsiRestartNeeded) ++g_restarts;
      found = true;
    } else {
      log("%s: деинсталлятор «%s» вернул ошибку: %v", label, p.Name, run.Err);
    }
  }

  // 3. Services.
  for (const std::string& name : services) {
    ServiceRemoval r = sys.removeService(name);
    if (r.err) {
      log("%s: %v", label, r.err);
      left.push_back("служба " + name);
    } else if (r.existed) {
      log("%s: снята служба %s", label, name);
      found = true;
    }
  }

  // 4. Folders. A folder that stays does not count as left over: the
  // delayed delete takes it at the latest after a restart.
  std::vector<std::string> folders = dirs, kept;
  for (const std::string& name : programDirs) {
    for (std::string& p : programFiles(name, sys)) folders.push_back(std::move(p));
  }
  for (const std::string& name : installsInto) {
    for (std::string& p : programFiles(name, sys)) kept.push_back(std::move(p));
  }
  for (const std::string& dir : folders) {
    if (!sys.DirExists(dir)) continue;
    if (Error err = removeDir(dir, sys, limits, contains(kept, dir))) {
      log("%s: папка %s — %v", label, dir, err);
    } else {
      log("%s: удалена папка %s", label, dir);
    }
    found = true;
  }

  // 5. Registry keys: what cannot be deleted stays, unremarked.
  for (const std::string& key : regKeys) {
    Error ignored = sys.deleteRegKey(key);
    (void)ignored;
  }

  if (!found) return {false, kNotFound};
  if (left.empty()) return {true, kRemoved};
  return {false, "осталось: " + joined(left, ", ")};
}

unsigned RestartsPending() { return g_restarts.load(); }

Error removeDir(const std::string& path, System& sys, const Limits& limits, bool installedInto) {
  if (!sys.DirExists(path)) return Error();
  Error last;
  for (int attempt = 0; attempt < limits.dirAttempts; ++attempt) {
    last = sys.deleteTree(path);
    if (!last) return Error();
    sys.Sleep(limits.dirPause);
  }
  // A delete scheduled for the restart would take the new installation's
  // files as well: what the old one left there stays, to be overwritten.
  if (installedInto) return Error::New(kBusyKept);
  Result<std::vector<std::string>> waiting = sys.deleteAtRestart(path);
  if (!waiting) return last;
  ++g_restarts;
  if (waiting->empty()) return Error::New(kBusy);
  std::string names;
  for (const std::string& name : *waiting) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return Errorf("%s (ждут: %s)", kBusy, names);
}

}  // namespace velmo::uninstall
