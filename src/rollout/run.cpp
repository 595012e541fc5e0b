/*
 * Drives the unattended run. Run wraps the log so every line, and the final outcome text, has the
 * secrets learnt so far blanked out. enrol then reads the key file, picks a path with Decide (or
 * with Resolve when the local record lacks a client), builds and sends the registration, installs,
 * and watches for the agent to come online. All computer and server access goes through Machine,
 * and each ending is an Outcome carrying a Windows Installer exit code.
 */
#include "rollout/run.h"

#include <memory>

#include "api/errors.h"
#include "core/format.h"

namespace velmo::rollout {

namespace {

constexpr char kMoveByEngineer[] = "; перенести его может только инженер";

// Precedence: a refusal's detail, then a conflict's message, then a retired card's message, and
// only then the step name with the error, e.g. "регистрация: <error>".
std::string refusalText(const Error& err, std::string_view step) {
  // The server's own words where it gave them: they say what to fix.
  if (const auto* r = err.As<api::RefusedError>(); r != nullptr && !r->Detail.empty()) return r->Detail;
  if (const auto* c = err.As<api::ConflictError>(); c != nullptr && !c->Message.empty()) return c->Message;
  if (err.Is<api::RetiredError>()) return err.Message();
  return Format("%s: %v", step, err);
}

Outcome finish(int code, std::string text, std::string number = {}) { return Outcome{code, std::move(text), std::move(number)}; }

}  // namespace

std::string Redact(std::string line, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    // The search resumes just past the inserted "***": "token abc123 ok" with secret "abc123"
    // becomes "token *** ok". Empty secrets are skipped because they would match at every
    // position.
    for (size_t at = line.find(s); at != std::string::npos; at = line.find(s, at + 3)) line.replace(at, s.size(), "***");
  }
  return line;
}

// Order matters: a record from another server is refused before its client is compared, and a
// running agent ends the run only once the client matches.
Choice Decide(const std::optional<Enrolment>& record, bool agentRunning, const KeyFile& key) {
  if (!record) return {Path::Enrol, {}, {}};
  // Another server's client identifiers mean nothing here.
  if (record->API != key.API) {
    return {Path::Refuse, Format("компьютер заведён на другом сервере (%s)%s", record->API, kMoveByEngineer), {}};
  }
  // A record without a client cannot be judged here, so the device identifier goes with the choice
  // for the server to be asked.
  if (record->ClientID.empty()) return {Path::AskServer, {}, record->DeviceID};
  if (record->ClientID != key.ClientID) {
    const std::string who = record->ClientTitle.empty() ? record->ClientID : record->ClientTitle;
    return {Path::Refuse, Format("компьютер привязан к клиенту «%s»%s", who, kMoveByEngineer), {}};
  }
  if (agentRunning) return {Path::Done, Format("уже в системе: карточка %s", record->Number), {}};
  if (record->DeviceID.empty()) return {Path::Enrol, {}, {}};
  return {Path::Reenrol, {}, record->DeviceID};
}

Choice Resolve(Enrolment record, bool agentRunning, const KeyFile& key, const Result<api::DeviceState>& state) {
  if (state.ok()) {
    // The key reads only its own client's cards: an answer means this one.
    record.ClientID = state->ClientID.empty() ? key.ClientID : state->ClientID;
    record.ClientTitle = state->ClientTitle;
    return Decide(record, agentRunning, key);
  }
  const auto* refused = state.error().As<api::RefusedError>();
  if (refused != nullptr && refused->Status == 403) {
    return {Path::Refuse, Format("компьютер привязан к другому клиенту%s", kMoveByEngineer), {}};
  }
  if (refused != nullptr && refused->Status == 404) {
    return {Path::Refuse,
            Format("карточки %s, к которой привязан компьютер, на сервере нет%s", record.DeviceID, kMoveByEngineer),
            {}};
  }
  return {Path::Refuse, refusalText(state.error(), "карточка этого компьютера"), {}};
}

api::RegisterRequest BuildRequest(const KeyFile& key, const Choice& choice, const std::string& host,
                                  const std::vector<std::string>& addresses, const deploy::Found& found,
                                  deploy::Decision& decision) {
  api::RegisterRequest req;
  req.ClientID = key.ClientID;
  req.Hostname = host;
  req.Platform = "windows";
  req.Addresses = addresses;
  req.Kind = key.Kind;
  // Re-enrolment names the existing device and sends no number, title or tariff.
  if (choice.path == Path::Reenrol) {
    req.DeviceID = choice.deviceID;
  } else {
    const std::optional<HostNumber> listed = NumberFor(key.numbers, host);
    // A host missing from the numbers uses the host name as its number and title; a listed host
    // with an empty title takes the host name as its title.
    req.Number = listed ? listed->Number : host;
    req.Title = listed && !listed->Title.empty() ? listed->Title : host;
    req.Tariff = key.Tariff;
  }
  // As the device page with every box ticked, or with every box cleared.
  decision.TakeRustDesk = found.RustDesk.empty() || key.ReplaceFound;
  decision.ReplaceVNC = found.VNC.empty() || key.ReplaceFound;
  decision.ReplaceZabbix = found.Zabbix.empty() || key.ReplaceFound;
  req.WantRustDesk = decision.TakeRustDesk;
  req.WantVNC = decision.ReplaceVNC;
  req.WantZabbix = decision.ReplaceZabbix;
  return req;
}

Result<api::RegisterResponse> RegisterBinding(
    api::RegisterRequest req, const std::function<Result<api::RegisterResponse>(const api::RegisterRequest&)>& reg,
    const LogFunc& log) {
  Result<api::RegisterResponse> first = reg(req);
  if (first.ok()) return first;
  const auto* conflict = first.error().As<api::ConflictError>();
  // Only a hostname_dupe conflict that names a device is retried; any other failure, including a
  // conflict without a device, is returned unchanged.
  if (conflict == nullptr || conflict->Code != "hostname_dupe" || conflict->DeviceID.empty()) return first;
  log("имя %s уже есть в карточке %s — привязываю компьютер к ней", req.Hostname,
      conflict->Number.empty() ? conflict->DeviceID : conflict->Number);
  req.DeviceID = conflict->DeviceID;
  if (!conflict->Kind.empty()) req.Kind = conflict->Kind;
  // Cleared so the retry binds to the existing card as a re-enrolment does, taking the conflicting
  // card's kind when it gave one.
  req.Number.clear();
  req.Title.clear();
  req.Tariff.clear();
  // A second conflict is not bound again.
  return reg(req);
}

namespace {

// Every line through `log`, with the secrets known so far blanked out.
LogFunc redacting(const LogFunc& log, std::shared_ptr<std::vector<std::string>> secrets) {
  // secrets is shared, so keys and tokens pushed after this wrapper is made are blanked in every
  // later line, callbacks included.
  return LogFunc([log, secrets](std::string_view format, std::span<const FmtArg> args) {
    log("%s", Redact(FormatArgs(format, args), *secrets));
  });
}

Outcome enrol(Machine& m, const Invocation& inv, const LogFunc& log, const Limits& limits,
              std::vector<std::string>& secrets) {
  Result<std::string> text = m.ReadKeyFile(inv.keyFile);
  // A key file that cannot be read or parsed ends with kExitBadInput, because running the same
  // command again cannot help.
  if (!text) return finish(kExitBadInput, Format("файл ключа %s не читается: %v", inv.keyFile, text.error()));
  Result<KeyFile> parsed = ParseKeyFile(*text);
  if (!parsed) return finish(kExitBadInput, parsed.error().Message());
  const KeyFile key = std::move(*parsed);
  // Added before the first log line, so the key never reaches the log unblanked.
  secrets.push_back(key.Key);
  log("ключ для клиента «%s», сервер %s%s", key.ClientTitle.empty() ? key.ClientID : key.ClientTitle, key.API,
      key.ExpiresAt.empty() ? std::string() : ", действует до " + key.ExpiresAt);

  // Checked before any server call, so an engine's later retry finds nothing registered yet.
  if (m.InstallerBusy()) {
    return finish(kExitBusy, "идёт другая установка (Windows Installer занят) — повторите позже");
  }

  const std::optional<Enrolment> record = m.Record();
  const bool running = record && m.AgentRunning();
  Choice choice = Decide(record, running, key);
  if (choice.path == Path::AskServer) {
    log("в записи о регистрации нет клиента — спрашиваю сервер о карточке %s", choice.deviceID);
    choice = Resolve(*record, running, key, m.State(key.API, key.Key, choice.deviceID));
  }
  const std::string known = record ? record->Number : std::string();
  if (choice.path == Path::Done) return finish(kExitDone, choice.text, known);
  if (choice.path == Path::Refuse) return finish(kExitFailed, choice.text, known);

  const std::string host = m.Hostname();
  deploy::Decision decision;
  api::RegisterRequest req = BuildRequest(key, choice, host, m.Addresses(), m.Detect(), decision);
  if (choice.path == Path::Reenrol) {
    log("компьютер %s уже привязан к карточке %s, но агент не работает — ставлю заново", host, record->Number);
    // The card keeps its kind: the registration would otherwise set the file's.
    if (Result<api::DeviceState> card = m.State(key.API, key.Key, choice.deviceID); card && !card->Kind.empty()) {
      req.Kind = card->Kind;
    }
  } else {
    log("компьютер %s, клиент %s, номер %s%s", host, key.ClientTitle.empty() ? key.ClientID : key.ClientTitle,
        req.Number, NumberFor(key.numbers, host) ? " (из файла ключа)" : " (в файле ключа его нет — по имени компьютера)");
  }
  if (!decision.TakeRustDesk || !decision.ReplaceVNC || !decision.ReplaceZabbix) {
    log("найденные на компьютере RustDesk, VNC и Zabbix остаются как есть (так сказано в файле ключа)");
  }

  Result<api::RegisterResponse> answer = RegisterBinding(
      req, [&](const api::RegisterRequest& r) { return m.Register(key.API, key.Key, r); }, log);
  if (!answer) {
    log("ОШИБКА: %v", answer.error());
    return finish(kExitFailed, refusalText(answer.error(), "регистрация"), known);
  }
  const api::RegisterResponse r = std::move(*answer);
  // The agent token joins the secrets before any parameters or logs that carry it.
  secrets.push_back(r.AgentToken);
  log(r.Existing ? "привязан к существующей карточке %s" : "заведена карточка %s", r.Number);
  if (r.Revived) log("машина была снята с обслуживания — карточка возвращена в «В работе»");
  if (r.ReplacedAgent) log("прежний токен этой машины отозван");

  setup::Params p;
  p.API = key.API;
  p.Token = r.AgentToken;
  p.DeviceID = r.DeviceID;
  p.Number = r.Number;
  p.ClientID = key.ClientID;
  p.ClientTitle = key.ClientTitle;
  p.Wallpaper = key.Wallpaper;
  p.Plan = r.Deploy;
  p.Decision = decision;
  p.OnDeployed = [&](const std::string& rustDeskID, const std::string& vncHost, const std::vector<std::string>& failed,
                     const std::vector<std::string>& lines) {
    api::DeployedRequest report{rustDeskID, vncHost, failed, lines};
    // A report that fails to send is only logged, and the run goes on.
    if (Error err = m.Deployed(key.API, key.Key, r.DeviceID, report)) {
      log("ВНИМАНИЕ: отчёт об установке не ушёл: %v", err);
    }
  };
  if (Error err = m.Install(log, p)) {
    log("ОШИБКА: %v", err);
    return finish(kExitFailed, Format("установка прервана: %v", err), r.Number);
  }
  log("установка завершена, жду подтверждения с сервера");

  const auto deadline = m.Now() + limits.watchDeadline;
  bool online = false;
  // The state is checked before the deadline, so at least one poll happens even with a zero limit;
  // watchInterval separates polls.
  for (;;) {
    Result<api::DeviceState> state = m.State(key.API, key.Key, r.DeviceID);
    if (state && state->Status == "online") {
      online = true;
      break;
    }
    if (m.Now() > deadline) break;
    m.Sleep(limits.watchInterval);
  }
  if (online) {
    log("агент на связи");
  } else {
    log("агент за %v не вышел на связь — сервер увидит его, когда он отзовётся", limits.watchDeadline);
  }
  // A pending restart turns success into 3010, so the engine knows a restart is due.
  if (m.RestartPending()) {
    return finish(kExitRestart,
                  Format("готово: карточка %s; перезагрузка завершит удаление прежних программ", r.Number), r.Number);
  }
  return finish(kExitDone, Format("готово: компьютер в системе, карточка %s", r.Number), r.Number);
}

}  // namespace

Outcome Run(Machine& m, const Invocation& inv, const LogFunc& rawLog, const Limits& limits,
            const std::string& version) {
  auto secrets = std::make_shared<std::vector<std::string>>();
  const LogFunc log = redacting(rawLog, secrets);
  log("%s: установка без участия инженера, файл ключа %s", version, inv.keyFile);
  Outcome out = m.Elevated() ? enrol(m, inv, log, limits, *secrets)
                             : finish(kExitFailed, "нужны права администратора");
  // The outcome text becomes the log's last line and the LastResult value, so it is blanked as
  // well.
  out.text = Redact(out.text, *secrets);
  return out;
}

}  // namespace velmo::rollout
