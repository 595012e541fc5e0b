/*
 * Turns the program's arguments into an Invocation and refuses anything it does not understand.
 * Each argument is first checked against the roll-out key's shape. It is then reduced by
 * switchName to a lower-case name: /unattended and /rollout-key are flags, while /keyfile and /log
 * take the next argument as their path. Combinations are judged only after the whole list is read.
 * LogPathOf reads switches the same way without those checks, so a refused command line can still
 * name its log.
 */
#include "rollout/command_line.h"

#include "core/format.h"
#include "rollout/exit_codes.h"

namespace velmo::rollout {

namespace {

// Must stay lower case: startsWithFolded folds the text but compares it with the prefix as
// written, so "VRK_" and "vrk_" both match.
constexpr char kKeyPrefix[] = "vrk_";
constexpr size_t kKeyBodyMinimum = 32;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool startsWithFolded(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

// The switch's name in lower case without its "/" or "-", or nothing for an
// argument that is not a switch.
std::optional<std::string> switchName(std::string_view arg) {
  if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) return std::nullopt;
  std::string name;
  for (char c : arg.substr(arg[1] == '-' ? 2 : 1)) name += lower(c);
  return name;
}

Error bad(const std::string& what) { return BadInputError("командная строка: " + what); }

}  // namespace

bool LooksLikeKey(std::string_view text) {
  if (!startsWithFolded(text, kKeyPrefix)) return false;
  // sizeof counts the terminating null, hence the - 1: the body starts after the four prefix
  // characters.
  std::string_view body = text.substr(sizeof kKeyPrefix - 1);
  if (body.size() < kKeyBodyMinimum) return false;
  for (char c : body) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> LogPathOf(const std::vector<std::string>& args) {
  // The first /log followed by a usable path wins; a /log given as the last argument is passed
  // over.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (switchName(args[i]) == std::optional<std::string>("log") && !switchName(args[i + 1]) &&
        !args[i + 1].empty() && !LooksLikeKey(args[i + 1])) {
      return args[i + 1];
    }
  }
  return std::nullopt;
}

Result<Invocation> ParseInvocation(const std::vector<std::string>& args,
                                   const std::optional<std::string>& envKeyFile) {
  Invocation inv;
  bool unattended = false, issue = false;
  std::optional<std::string> keyFile, logFile;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const size_t position = i + 1;
    // Checked before anything else, so a key typed as any argument is refused by its position and
    // never echoed.
    if (LooksLikeKey(arg)) {
      return bad(Format("параметр №%d похож на ключ массовой установки — ключ передаётся только файлом "
                        "(/keyfile), командную строку видят в списке процессов",
                        position));
    }
    const std::optional<std::string> name = switchName(arg);
    if (!name) return bad(Format("параметр №%d не понят", position));
    if (*name == "key" || *name == "rollout-key-text" || name->starts_with("key=") || name->starts_with("key:")) {
      return bad("ключ в командной строке не принимается — его видят в списке процессов; "
                 "укажите файл ключа: /keyfile <путь>");
    }
    if (*name == "unattended" || *name == "rollout-key") {
      bool& seen = *name == "unattended" ? unattended : issue;
      if (seen) return bad(Format("/%s указан дважды", *name));
      seen = true;
      continue;
    }
    if (*name == "keyfile" || *name == "log") {
      std::optional<std::string>& slot = *name == "keyfile" ? keyFile : logFile;
      if (slot) return bad(Format("/%s указан дважды", *name));
      // A missing path, an empty one or another switch in its place is refused rather than taken
      // as the path.
      if (i + 1 >= args.size() || switchName(args[i + 1]) || args[i + 1].empty()) {
        return bad(Format("после /%s нужен путь к файлу", *name));
      }
      if (LooksLikeKey(args[i + 1])) {
        return bad(Format("после /%s стоит сам ключ — нужен путь к файлу ключа", *name));
      }
      // ++i consumes the path so it is not read as an argument of its own; {"/unattended",
      // "/KEYFILE", "k.json"} ends with keyFile "k.json" and i at 2.
      slot = args[++i];
      continue;
    }
    return bad(Format("параметр №%d не понят", position));
  }
  if (unattended && issue) return bad("/unattended и /rollout-key вместе не бывают");
  if (!unattended) {
    if (keyFile || logFile) return bad("/keyfile и /log — только вместе с /unattended");
    inv.mode = issue ? Mode::IssueKey : Mode::Wizard;
    return inv;
  }
  inv.mode = Mode::Unattended;
  // /keyfile wins over the environment variable, and an empty variable counts as unset.
  if (keyFile) {
    inv.keyFile = *keyFile;
  } else if (envKeyFile && !envKeyFile->empty()) {
    if (LooksLikeKey(*envKeyFile)) {
      return bad(Format("в %s стоит сам ключ — нужен путь к файлу ключа", kKeyFileVariable));
    }
    inv.keyFile = *envKeyFile;
  } else {
    return bad(Format("нужен файл ключа: /keyfile <путь> или переменная %s", kKeyFileVariable));
  }
  inv.logFile = logFile.value_or("");
  return inv;
}

}  // namespace velmo::rollout
