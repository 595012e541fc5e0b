// Command lines: splitting a registered one, deriving the silent uninstall
// command of an installed-programs entry, and quoting a child's command line.
// Round trips: arguments quoted for the registered form split back as they
// were, and a command built for a child reads back (by the documented
// Windows rules) as the program and arguments it was built from.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "argv_reader.h"
#include "fuzz_check.h"
#include "winapps/winapps.h"

using namespace velmo;

namespace {

std::vector<std::string> Pieces(std::string_view in) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t end = in.find('\0', start);
    out.emplace_back(in.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// The registered form: in quotes when empty or with a blank or tab. A quote
// cannot be written in it at all (SplitArgs has no escape), so none is given.
std::string QuoteRegistered(const std::string& arg) {
  if (arg.empty() || arg.find_first_of(" \t") != std::string::npos) return "\"" + arg + "\"";
  return arg;
}

// The child's command line read back, when the program name is one the
// documented rules can carry (no quote, no trailing backslash in quotes).
void CheckChildLine(const winapps::Command& cmd) {
  const std::string line = winapps::CommandLine(cmd.Path, cmd.Args);
  const std::vector<std::string> argv = fuzz::ReadArgv(line);
  FUZZ_CHECK(argv.size() == cmd.Args.size() + 1);
  for (size_t i = 0; i < cmd.Args.size(); ++i) FUZZ_CHECK(argv[i + 1] == cmd.Args[i]);
  const bool wrapped = cmd.Path.empty() || cmd.Path.find_first_of(" \t") != std::string::npos;
  if (cmd.Path.find('"') == std::string::npos && !(wrapped && cmd.Path.ends_with('\\'))) {
    FUZZ_CHECK(argv[0] == cmd.Path);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // Splitting never keeps a quote and never makes an empty program with arguments.
  const winapps::Command split = winapps::SplitArgs(in);
  FUZZ_CHECK(split.Path.find('"') == std::string::npos);
  for (const auto& a : split.Args) FUZZ_CHECK(a.find('"') == std::string::npos);

  // Quoting for the registered form, then splitting, gives the arguments back.
  std::vector<std::string> pieces = Pieces(in);
  for (auto& p : pieces) std::erase(p, '"');
  std::string registered;
  for (size_t i = 0; i < pieces.size(); ++i) registered += (i ? " " : "") + QuoteRegistered(pieces[i]);
  const winapps::Command back = winapps::SplitArgs(registered);
  FUZZ_CHECK(back.Path == pieces[0]);
  FUZZ_CHECK(back.Args == std::vector<std::string>(pieces.begin() + 1, pieces.end()));

  // The uninstall command of an entry made of the input's pieces.
  const std::vector<std::string> raw = Pieces(in);
  winapps::Program p;
  p.Key = raw.size() > 0 ? raw[0] : "";
  p.Name = "x";
  p.Cmd = raw.size() > 1 ? raw[1] : "";
  p.Quiet = raw.size() > 2 ? raw[2] : "";
  auto cmd = p.UninstallCommand();
  if (cmd.ok()) {
    FUZZ_CHECK(!cmd->Path.empty());
    if (!winapps::SplitArgs(p.Quiet).Path.empty()) {
      FUZZ_CHECK(*cmd == winapps::SplitArgs(p.Quiet));
    } else if (cmd->Path == "msiexec.exe" && cmd->Args.size() == 4 && cmd->Args[0] == "/x") {
      FUZZ_CHECK(cmd->Args[1].starts_with("{") && cmd->Args[2] == "/qn" && cmd->Args[3] == "/norestart");
    }
    CheckChildLine(*cmd);
  }

  // Any arguments at all (quotes and backslashes included) reach a child intact.
  winapps::Command child;
  child.Path = "C:\\Program Files\\Velmo\\tool.exe";
  child.Args = raw;
  CheckChildLine(child);
  return 0;
}
