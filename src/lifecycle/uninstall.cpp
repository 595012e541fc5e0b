/*
 * Implements the uninstall that acts through Machine. ParseArgs and Switches turn the command line
 * into Options and back, and AsideName and IsAside name the moved-aside agent binary. Uninstall
 * runs the steps in order and collects failed step names and restart-pending paths into an
 * Outcome. It reads Record before removing anything, because the token and the deployed tags
 * vanish with the record's key. Summary turns that Outcome into the closing box's text.
 */
#include "lifecycle/uninstall.h"

#include "api/errors.h"
#include "core/format.h"
#include "deploy/bginfo/bginfo.h"
#include "lifecycle/entry.h"
#include "lifecycle/tools.h"
#include "service/service.h"

namespace velmo::lifecycle {

namespace {

constexpr char kAsidePrefix[] = "velmo-agent-removed-";
constexpr char kAsideSuffix[] = ".exe";

// Only A–Z change, byte by byte; every other byte, UTF-8 included, passes through untouched.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

bool has(const std::vector<std::string>& list, std::string_view item) {
  for (const std::string& s : list) {
    if (s == item) return true;
  }
  return false;
}

}  // namespace

Result<Options> ParseArgs(const std::vector<std::string>& args) {
  Options o;
  for (const std::string& arg : args) {
    std::string a = asciiLower(arg);
    // A leading '-' becomes '/' after lowercasing, so "-QUIET" matches the same switch as
    // "/quiet".
    if (!a.empty() && a[0] == '-') a[0] = '/';
    if (a == kQuietSwitch) {
      o.quiet = true;
    } else if (a == kAllSwitch) {
      o.all = true;
    } else if (a == kOrderedSwitch) {
      o.ordered = true;
    } else {
      // The first unknown argument ends parsing, and the error quotes it as it was given, not
      // lowercased.
      return Errorf("неизвестный ключ «%s»", arg);
    }
  }
  return o;
}

std::vector<std::string> Switches(const Options& o) {
  std::vector<std::string> args;
  if (o.quiet) args.emplace_back(kQuietSwitch);
  if (o.all) args.emplace_back(kAllSwitch);
  if (o.ordered) args.emplace_back(kOrderedSwitch);
  return args;
}

std::string AsideName(uint64_t unique) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex(16, '0');
  // Fills the 16 hex digits from the right, four bits per step, so the width is fixed: unique 0x2a
  // gives fourteen zeros and then "2a".
  for (int i = 15; i >= 0; --i, unique >>= 4) hex[static_cast<size_t>(i)] = kHex[unique & 0xF];
  return kAsidePrefix + hex + kAsideSuffix;
}

bool IsAside(std::string_view fileName) {
  const std::string name = asciiLower(fileName);
  // The length test needs at least one character between prefix and suffix (each sizeof counts the
  // terminator, hence the -1s), so prefix plus ".exe" alone is not an aside name.
  return name.size() > sizeof(kAsidePrefix) - 1 + sizeof(kAsideSuffix) - 1 && name.starts_with(kAsidePrefix) &&
         name.ends_with(kAsideSuffix);
}

std::vector<std::string> KeptFiles(const std::vector<std::string>& deployed, bool all) {
  // BGInfo's files go only with /all and a record that lists bginfo; /all without that tag still
  // keeps them.
  if (all && has(deployed, "bginfo")) return {};
  return {deploy::kBGInfoExe, deploy::kBGInfoConfig};
}

Outcome Uninstall(Machine& m, const LogFunc& log, const Options& o) {
  Outcome out;
  const Presence there = m.Look();
  // An /all run goes on when only a deployed tool remains, so a later uninstall with /all can take
  // tools an earlier plain one left.
  if (!there.Any() && !(o.all && there.tools)) {
    log("Velmo на этом компьютере не найден");
    return out;
  }
  out.found = true;
  // Read before anything goes: the token for the server, the tools for /all.
  const Enrolment record = m.Record();
  // Logs the error and records the step's name; the run continues, and any name recorded here
  // makes the exit code kExitFailed.
  const auto failed = [&](const char* step, const Error& err) {
    log("ОШИБКА: %s: %v", step, err);
    out.failed.emplace_back(step);
  };

  log(o.all ? "удаляю Velmo с этого компьютера вместе с поставленными им инструментами"
            : "удаляю Velmo с этого компьютера");

  // 1. The server, while the token still exists.
  if (o.ordered) {
    log("удалить агента велел сервер — сообщать ему не нужно");
  } else if (record.Token.empty()) {
    log("записи о регистрации нет — сообщать серверу нечего");
  } else {
    log("сообщаю серверу %s об удалении", record.API);
    Error err = m.TellServer(record.API, record.Token);
    if (!err) {
      log("сервер знает: карточка снята с обслуживания");
    } else if (err.Is<api::RetiredError>()) {
      log("карточка на сервере уже снята с обслуживания");
    } else {
      failed("сервер", err);
    }
  }

  // 2. The service, so that nothing runs from the files any more.
  Result<bool> service = m.RemoveService();
  if (!service) {
    failed("служба", service.error());
  } else if (*service) {
    log("служба %s остановлена и удалена", service::kName);
  } else {
    log("службы %s нет", service::kName);
  }

  // 3. Every user's wallpaper and the number's Run value.
  for (const std::string& undone : m.RestoreWallpaper()) log("обои: %s", undone);

  // 4. The tools, with /all only.
  if (o.all) {
    for (const std::string& tag : record.Deployed) {
      const uninstall::Verdict v = m.RemoveTool(tag, log);
      log("инструмент %s: %s", tag, v.Summary);
      // A tool left behind is listed by its tag in failed, beside the step names.
      if (LeftSomething(v)) out.failed.push_back(tag);
    }
  } else if (!record.Deployed.empty()) {
    log("поставленные Velmo инструменты остаются: %s", joined(record.Deployed));
  }

  // 5. The record and the number file.
  if (Error err = m.RemoveRecord()) {
    failed("запись о регистрации", err);
  } else {
    log("запись о регистрации и номер компьютера удалены");
  }

  // 6. The program folder.
  FilesOutcome files = m.RemoveFiles(KeptFiles(record.Deployed, o.all));
  for (const std::string& path : files.later) log("%s удалится при перезагрузке", path);
  if (files.err) {
    failed("файлы программы", files.err);
  } else if (files.later.empty()) {
    log("файлы программы удалены");
  }
  out.later = std::move(files.later);

  // 7. The entry last: while anything is left, it is how the engineer finds
  // the uninstall again.
  if (Error err = m.RemoveEntry()) {
    failed("запись в «Программы и компоненты»", err);
  } else {
    log("запись в «Программы и компоненты» удалена");
  }

  // Failures outrank pending restarts: a run with both ends with 1603, not 3010.
  if (!out.failed.empty()) {
    out.code = kExitFailed;
    log("удаление закончено с ошибками: %s", joined(out.failed));
  } else if (!out.later.empty()) {
    out.code = kExitRestart;
    log("Velmo удалён; остальное уберёт перезагрузка");
  } else {
    log("Velmo удалён");
  }
  return out;
}

std::string Summary(const Outcome& outcome, std::string_view logPath) {
  if (!outcome.found) return "Velmo на этом компьютере не найден.";
  if (!outcome.failed.empty()) {
    return Format("Velmo удалён не полностью, не получилось: %s.\n\nПодробности в журнале:\n%s", joined(outcome.failed),
                  logPath);
  }
  if (!outcome.later.empty()) return "Velmo удалён. Оставшиеся файлы удалятся после перезагрузки компьютера.";
  return "Velmo удалён с этого компьютера.";
}

}  // namespace velmo::lifecycle
