/*
 * Sets up the RustDesk client. installRustDesk either reuses a found client or installs the
 * checked package. It then finds rustdesk.exe and writes RustDesk2.toml into each profile folder.
 * Next it sets the permanent password, restarts the service, and polls the client for its ID.
 * Every step goes through Machine, so the same path runs against the fake. Errors that could quote
 * the password pass through Redact.
 */
#include "deploy/rustdesk/rustdesk.h"

#include <utility>

#include "core/format.h"
#include "core/text.h"
#include "deploy/download.h"

namespace velmo::deploy {

namespace {


// A value a TOML literal string can hold: no quote to end it, no control
// character (tab aside) and so no line break to start a setting of its own.
bool literalSafe(std::string_view value) {
  // Bytes are read as unsigned, so UTF-8 text (0x80 and up) passes while DEL and control
  // characters are refused.
  for (unsigned char c : value) {
    if (c == '\'' || c == 0x7f || (c < 0x20 && c != '\t')) return false;
  }
  return true;
}

}  // namespace

// An empty text is not digits, so an empty answer never passes as an ID.
bool isDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> rustdeskConfig(const plan::Deploy& plan) {
  // Each value is paired with its plan key, so the error names the setting that failed.
  const std::pair<const char*, const std::string*> fields[] = {
      {"rustdesk_host", &plan.RustDeskHost},
      {"rustdesk_relay", &plan.RustDeskRelay},
      {"rustdesk_key", &plan.RustDeskKey},
      {"rustdesk_api", &plan.RustDeskAPI},
  };
  for (const auto& [name, value] : fields) {
    if (!literalSafe(*value)) {
      return Errorf("настройки клиента: значение %s из плана содержит кавычку или перевод строки", name);
    }
  }
  // With no relay in the plan, the rendezvous host serves as the relay too.
  const std::string& relay = plan.RustDeskRelay.empty() ? plan.RustDeskHost : plan.RustDeskRelay;
  std::string out;
  out += "rendezvous_server = '" + plan.RustDeskHost + "'\n";
  out += "nat_type = 1\n";
  out += "serial = 0\n";
  out += "\n";
  out += "[options]\n";
  out += "custom-rendezvous-server = '" + plan.RustDeskHost + "'\n";
  out += "relay-server = '" + relay + "'\n";
  out += "key = '" + plan.RustDeskKey + "'\n";
  // The api-server line is written only when the plan gives one.
  if (!plan.RustDeskAPI.empty()) out += "api-server = '" + plan.RustDeskAPI + "'\n";
  out += "verification-method = 'use-permanent-password'\n";
  return out;
}

// Gives the service profile's folder first and then the user's. For example, "C:\Windows" yields
// C:\Windows\ServiceProfiles\LocalService\AppData\Roaming\RustDesk\config. An empty variable
// leaves its folder out.
std::vector<std::string> rustdeskConfigDirs(std::string_view systemRoot, std::string_view appData) {
  std::vector<std::string> dirs;
  if (!systemRoot.empty()) {
    std::string dir(systemRoot);
    for (const char* part : {"ServiceProfiles", "LocalService", "AppData", "Roaming", "RustDesk", "config"}) {
      dir = JoinPath(dir, part);
    }
    dirs.push_back(std::move(dir));
  }
  if (!appData.empty()) dirs.push_back(JoinPath(JoinPath(appData, "RustDesk"), "config"));
  return dirs;
}

Error writeRustDeskConfig(Machine& machine, const LogFunc& log, const plan::Deploy& plan) {
  Result<std::string> content = rustdeskConfig(plan);
  if (!content) return content.error();
  int written = 0;
  for (const std::string& dir : rustdeskConfigDirs(machine.Env("SystemRoot"), machine.Env("APPDATA"))) {
    // A folder that cannot be created is skipped, and the other profiles are still tried.
    if (machine.CreateDirs(dir)) continue;
    if (!machine.WriteFile(JoinPath(dir, "RustDesk2.toml"), *content)) ++written;
  }
  // The write fails only when no profile got the file; one success is enough.
  if (written == 0) return Error::New("не удалось записать настройки клиента");
  log("RustDesk: прописан сервер %s (профилей: %d)", plan.RustDeskHost, written);
  return Error();
}

Result<std::string> rustdeskExe(Machine& machine) {
  // The variables are tried in this order, and the first root that holds rustdesk.exe wins.
  for (const char* var : {"ProgramFiles", "ProgramW6432", "ProgramFiles(x86)"}) {
    const std::string root = machine.Env(var);
    if (root.empty()) continue;
    const std::string exe = JoinPath(JoinPath(root, "RustDesk"), "rustdesk.exe");
    if (machine.FileExists(exe)) return exe;
  }
  return Error::New("установщик отработал, но rustdesk.exe не найден");
}

Result<std::string> rustdeskID(Machine& machine, const std::string& exe, const RustDeskIDWait& wait) {
  std::string last;
  // last keeps the latest answer for the error text. With attempts at 0 or below, no run happens
  // and the error says "пусто".
  for (int attempt = 0; attempt < wait.attempts; ++attempt) {
    winapps::RunResult run = machine.Run(wait.limit, exe, {"--get-id"});
    if (!run.Err) {
      last = text::TrimSpace(winapps::FirstLine(run.Output));
      // An ID is accepted only when it has at least six characters, all of them decimal digits; a
      // shorter or mixed answer means the client is not ready yet.
      if (last.size() >= 6 && isDigits(last)) return last;
    }
    // The pause follows every failed attempt, the last one included.
    machine.Sleep(wait.pause);
  }
  return Errorf("клиент не сообщил свой ID за минуту (ответ: %s)", last.empty() ? std::string("пусто") : last);
}

Result<std::string> installRustDesk(Machine& machine, const Found& found, const std::string& base,
                                    const plan::Deploy& plan, const Decision& decision, const LogFunc& log,
                                    const RustDeskIDWait& wait) {
  // A plan the settings file cannot hold changes nothing on the machine.
  if (Result<std::string> content = rustdeskConfig(plan); !content) return content.error();

  PackageGuard package(machine);
  // Both conditions are needed: a decision to take RustDesk is ignored when nothing was found, and
  // then the package is installed.
  if (!found.RustDesk.empty() && decision.TakeRustDesk) {
    log("RustDesk: на машине уже есть «%s» — переношу его на наш сервер, не переустанавливая", found.RustDesk);
  } else {
    Result<std::string> url = toolURL(base, plan.RustDeskMSIURL);
    if (!url) return url.error();
    auto rule = packageRule("RustDesk", plan.RustDeskMSISHA256, "rustdesk_msi_sha256", true, plan.RequireSigned);
    if (!rule) return rule.error();
    Result<Package> fetched = machine.Fetch(*url, kRustDeskPackage, *rule, log);
    if (!fetched) return fetched.error();
    const std::string path = fetched->path;
    package.Keep(std::move(*fetched));
    log("RustDesk: ставлю");
    Error installed = machine.MsiInstall(path, {});
    package.Drop();
    if (installed) return Redact(installed, {plan.RustDeskPassword});
  }

  Result<std::string> exe = rustdeskExe(machine);
  if (!exe) return exe.error();
  if (Error err = writeRustDeskConfig(machine, log, plan)) return err;

  log("RustDesk: задаю постоянный пароль");
  // The password goes to the client as a command-line argument, so the error built from this run
  // is redacted.
  winapps::RunResult set = machine.Run(kRustDeskPasswordLimit, *exe, {"--password", plan.RustDeskPassword});
  if (set.Err) return Redact(Errorf("пароль не задан: %w", set.Err), {plan.RustDeskPassword});

  // The service is restarted only after the settings file and the password are in place.
  machine.RestartService(kRustDeskService, log);
  // The client's answer is quoted in the error; it has no business holding
  // the password, and if it ever did the password still stays out.
  Result<std::string> id = rustdeskID(machine, *exe, wait);
  if (!id) return Redact(id.error(), {plan.RustDeskPassword});
  return id;
}

}  // namespace velmo::deploy
