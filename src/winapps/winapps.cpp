#include "winapps/winapps.h"

#include "core/format.h"
#include "core/text.h"

namespace velmo::winapps {

namespace {

// The switches that make the common installer families remove silently:
// Inno Setup's uninstallers (unins000.exe and the like) and NSIS's "/S".
const std::vector<std::string> kInnoSilent = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"};
const char kNsisSilent[] = "/S";

// "/I{code}" or "/X{code}" in either case: the code glued to the switch.
bool GluedCode(std::string_view arg) {
  if (arg.size() <= 2 || arg[0] != '/' || arg[2] != '{') return false;
  const char c = arg[1];
  return c == 'I' || c == 'i' || c == 'X' || c == 'x';
}

// Windows Installer by its bare name, which the runner takes from the
// system folder.
bool BareMsiexec(std::string_view program) {
  const std::string name = text::ToLower(program);
  return name == "msiexec" || name == "msiexec.exe";
}

const char kNoFullPath[] = "не указан полный путь к программе снятия";

}  // namespace

bool FullPath(std::string_view path) {
  if (path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) {
    const char d = path[0];
    return (d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z');
  }
  return path.starts_with("\\\\");
}

bool BareName(std::string_view program) { return program.find_first_of("\\/:") == std::string_view::npos; }

std::string SystemProgram(std::string_view program, std::string_view systemDir) {
  std::string path(systemDir);
  if (!path.empty() && path.back() != '\\') path += '\\';
  path += program;
  if (program.find('.') == std::string_view::npos) path += ".exe";
  return path;
}

std::string Program::Title() const { return Version.empty() ? Name : Name + " " + Version; }

bool Program::Matches(const std::vector<std::string>& words) const {
  const std::string hay = text::ToLower(Name + " " + Vendor);
  for (const std::string& w : words) {
    if (hay.find(w) != std::string::npos) return true;
  }
  return false;
}

Result<Command> Program::UninstallCommand() const {
  // The command runs elevated: a program named without its folder would
  // be looked for where a user may have put a file of that name.
  if (!Quiet.empty()) {
    Command quiet = SplitArgs(Quiet);
    if (!quiet.Path.empty()) {
      if (!FullPath(quiet.Path) && !BareMsiexec(quiet.Path)) return Error::New(kNoFullPath);
      return quiet;
    }
  }
  if (Cmd.empty()) return Error::New("не указано, чем снимать");
  Command cmd = SplitArgs(Cmd);
  if (cmd.Path.empty()) return Errorf("невнятная команда снятия: %s", Cmd);

  const std::string program = text::ToLower(cmd.Path);
  if (program.find("msiexec") == std::string::npos) {
    if (!FullPath(cmd.Path)) return Error::New(kNoFullPath);
    if (program.find("unins") != std::string::npos) {
      cmd.Args.insert(cmd.Args.end(), kInnoSilent.begin(), kInnoSilent.end());
    } else {
      cmd.Args.emplace_back(kNsisSilent);
    }
    return cmd;
  }

  // Windows Installer: the product code from the subkey name, or the last
  // argument that carries one ("{...}" alone, or glued to /I or /X).
  std::string code = Key;
  for (const std::string& arg : cmd.Args) {
    if (arg.starts_with("{")) {
      code = arg;
    } else if (GluedCode(arg)) {
      code = arg.substr(2);
    }
  }
  if (code.empty() || code[0] != '{') return Error::New("не нашёлся код продукта MSI");
  return Command{"msiexec.exe", {"/x", code, "/qn", "/norestart"}};
}

Command SplitArgs(std::string_view line) {
  std::vector<std::string> tokens;
  std::string token;
  bool quoted = false, started = false;
  // Byte by byte: the separators are ASCII, so every other byte (UTF-8 or
  // not) passes into its token unchanged.
  for (const char c : line) {
    if (c == '"') {
      quoted = !quoted;
      started = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (started) tokens.push_back(std::move(token));
      token.clear();
      started = false;
    } else {
      token += c;
      started = true;
    }
  }
  if (started) tokens.push_back(std::move(token));

  Command out;
  if (tokens.empty()) return out;
  out.Path = std::move(tokens.front());
  out.Args.assign(std::make_move_iterator(tokens.begin() + 1), std::make_move_iterator(tokens.end()));
  return out;
}

std::string FirstLine(std::string_view text) {
  return std::string(text.substr(0, text.find_first_of("\r\n")));
}

std::string QuoteArg(std::string_view arg) {
  const bool wrap = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  if (!wrap && arg.find('"') == std::string_view::npos) return std::string(arg);

  std::string out;
  out.reserve(arg.size() + 8);
  if (wrap) out += '"';
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      // 2n+1 backslashes before a quote read back as n backslashes and the quote.
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  if (wrap) {
    // Without this "C:\Dir\" would read back with the closing quote escaped.
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

std::string CommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = QuoteArg(program);
  for (const std::string& a : args) {
    line += ' ';
    line += QuoteArg(a);
  }
  return line;
}

Error ExitStatus(uint32_t code) { return Error::Typed(Format("exit status %d", code), ExitError(code)); }

int ExitCode(const Error& err) {
  const auto* exit = err.As<ExitError>();
  if (exit == nullptr || exit->code == 0) return -1;
  return static_cast<int>(exit->code);
}

}  // namespace velmo::winapps
