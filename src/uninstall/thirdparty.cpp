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

// The pause before the delayed delete begins: about five seconds, so that a
// process that still holds the folder has ended. Wine's cmd has no
// `timeout`, and neither has an old Windows.
const char kPause[] = "ping -n 6 127.0.0.1 >nul";

std::atomic<unsigned> g_restarts{0};

std::string joined(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// Characters cmd.exe acts on even between double quotes: the quote ends the
// quoting, % expands variables, ! expands them too where delayed expansion
// is switched on in the registry, and a line break ends the command.
bool safeForCmd(const std::string& path) {
  if (path.empty()) return false;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '%' || c == '!') return false;
  }
  return true;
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
  std::vector<std::string> folders = dirs;
  for (const std::string& name : programDirs) {
    for (std::string& p : programFiles(name, sys)) folders.push_back(std::move(p));
  }
  for (const std::string& dir : folders) {
    if (!sys.DirExists(dir)) continue;
    if (Error err = removeDir(dir, sys, limits)) {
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

Error removeDir(const std::string& path, System& sys, const Limits& limits) {
  if (!sys.DirExists(path)) return Error();
  Error last;
  for (int attempt = 0; attempt < limits.dirAttempts; ++attempt) {
    last = sys.deleteTree(path);
    if (!last) return Error();
    sys.Sleep(limits.dirPause);
  }
  if (scheduleDelete({path}, sys)) return last;
  ++g_restarts;
  return Error::New(kBusy);
}

Result<std::string> deleteCommand(const std::vector<std::string>& paths) {
  std::string text = kPause;
  for (const std::string& p : paths) {
    if (!safeForCmd(p)) return Errorf("путь не годится для отложенного удаления: %s", p);
    text += Format(" & rmdir /s /q \"%s\" 2>nul & del /f /q \"%s\" 2>nul", p, p);
  }
  return text;
}

Error scheduleDelete(const std::vector<std::string>& paths, System& sys) {
  if (paths.empty()) return Error();
  Result<std::string> command = deleteCommand(paths);
  if (!command) return command.error();
  return sys.startDetached(*command);
}

}  // namespace velmo::uninstall
