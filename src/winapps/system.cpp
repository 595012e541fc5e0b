/*
 * Reads the installed-programs list from the Uninstall key of both registry views, and runs child
 * programs through the process runner with their output as UTF-8. All calls listIn once for each
 * view. Run quotes its arguments with CommandLine and hands off to RunLine. RunLine resolves a
 * bare program name to the system folder, waits for the child and turns the outcome into a
 * RunResult.
 */
#include "winapps/system.h"

#include "core/format.h"
#include "core/text.h"
#include "win/files.h"
#include "win/process.h"
#include "win/registry.h"
#include "win/wide.h"

namespace velmo::winapps {

namespace {

const wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// A child's output as UTF-8. Console programs write in the OEM code page
// ("Отказано в доступе" from sc.exe on a Russian system); output that is
// already UTF-8 is kept, whatever code page the system has.
std::string OutputText(const std::string& bytes) {
  // Pure ASCII output is valid UTF-8 as well, so it passes through here unchanged.
  if (text::IsUtf8(bytes)) return bytes;
  // This first call only measures the result. If the bytes cannot be converted, the output is
  // still returned, made valid by ToValidUtf8.
  const int n = MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return text::ToValidUtf8(bytes);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  return win::Narrow(wide);
}

}  // namespace

std::vector<Program> listIn(REGSAM view) {
  std::vector<Program> list;
  auto root = win::RegKey::Open(HKEY_LOCAL_MACHINE, kUninstallKey, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, view);
  if (!root) return list;
  auto names = root->SubKeyNames();
  if (!names) return list;
  for (const std::wstring& name : *names) {
    // Each entry is opened relative to the open Uninstall key, in the same view, with query rights
    // only.
    auto sub = win::RegKey::Open(root->get(), name, KEY_QUERY_VALUE, view);
    if (!sub) continue;
    // Missing values and values of other types read as empty text.
    const auto value = [&](const wchar_t* v) { return sub->ReadString(v).value_or(""); };
    Program p;
    p.Key = win::Narrow(name);
    p.Name = value(L"DisplayName");
    p.Version = value(L"DisplayVersion");
    p.Cmd = value(L"UninstallString");
    p.Quiet = value(L"QuietUninstallString");
    p.Vendor = value(L"Publisher");
    p.Dir = value(L"InstallLocation");
    // An entry is kept only with a DisplayName and at least one of the two uninstall commands. A
    // missing value reads as "" and so drops the entry.
    if (!p.Name.empty() && (!p.Cmd.empty() || !p.Quiet.empty())) list.push_back(std::move(p));
  }
  return list;
}

std::vector<Program> All() {
  std::vector<Program> list = listIn(KEY_WOW64_64KEY);
  std::vector<Program> wow = listIn(KEY_WOW64_32KEY);
  list.insert(list.end(), std::make_move_iterator(wow.begin()), std::make_move_iterator(wow.end()));
  return list;
}

RunResult Run(Duration limit, const std::string& program, const std::vector<std::string>& args) {
  return RunLine(limit, program, CommandLine(program, args));
}

RunResult RunLine(Duration limit, const std::string& program, const std::string& command_line) {
  std::wstring application = win::Wide(program);
  // The full path is passed as the application name, so the command line's first token is never
  // used to find the program. For example, "sc" with a system folder of C:\Windows\System32 runs
  // C:\Windows\System32\sc.exe.
  if (BareName(program)) {
    auto dir = win::SystemDir();
    if (!dir) return {"", Errorf("запустить %s: %w", program, dir.error())};
    application = win::Wide(SystemProgram(program, win::Narrow(*dir)));
  }
  auto run = win::RunCaptured(application, win::Wide(command_line), limit);
  if (!run) return {"", Errorf("запустить %s: %w", program, run.error())};
  // A time-out discards whatever output was captured.
  if (run->timed_out) return {"", Errorf("не уложился в %v", limit)};
  std::string output = text::TrimSpace(OutputText(run->output));
  // A non-zero exit keeps the trimmed output next to the ExitStatus error, so ExitCode can read
  // the code back.
  if (run->exit_code != 0) return {std::move(output), ExitStatus(run->exit_code)};
  return {std::move(output), Error()};
}

}  // namespace velmo::winapps
