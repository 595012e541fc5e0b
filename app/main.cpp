#include <windows.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/unattended.h"
#include "app/wizard.h"
#include "lifecycle/system.h"
#include "rollout/command_line.h"
#include "win/console.h"
#include "win/files.h"
#include "win/system_dll.h"
#include "win/wide.h"

namespace {

constexpr wchar_t kUninstallSwitch[] = L"/uninstall";

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // The program is started from wherever it was downloaded to: no DLL from
  // that folder or the current one may be loaded by name.
  velmo::win::RestrictDllSearchToSystem();
  // "/uninstall [/quiet] [/all]": the agent's uninstall, for a computer
  // whose agent file is gone.
  if (__argc >= 2 && CompareStringOrdinal(__wargv[1], -1, kUninstallSwitch, -1, TRUE) == CSTR_EQUAL) {
    std::vector<std::string> args;
    for (int i = 2; i < __argc; ++i) args.push_back(velmo::win::Narrow(__wargv[i]));
    ExitProcess(static_cast<UINT>(
        velmo::lifecycle::UninstallMain(velmo::win::Narrow(kUninstallSwitch), args, velmo::win::PrintErr)));
  }
  // The C runtime has split the command line by the rules every caller
  // quotes for; no shell32 is loaded for it.
  std::vector<std::string> args;
  for (int i = 1; i < __argc; ++i) args.push_back(velmo::win::Narrow(__wargv[i]));
  std::optional<std::string> keyFile;
  if (GetEnvironmentVariableW(velmo::win::Wide(velmo::rollout::kKeyFileVariable).c_str(), nullptr, 0) > 0) {
    keyFile = velmo::win::Narrow(velmo::win::GetEnv(velmo::win::Wide(velmo::rollout::kKeyFileVariable).c_str()));
  }
  auto invocation = velmo::rollout::ParseInvocation(args, keyFile);
  int code = 0;
  if (!invocation.ok() || invocation->mode == velmo::rollout::Mode::Unattended) {
    // No window at all: nobody is there to see one.
    code = velmo::app::Unattended(invocation, velmo::rollout::LogPathOf(args).value_or(""));
  } else {
    code = velmo::app::Main(invocation->mode == velmo::rollout::Mode::IssueKey);
  }
  // Closing the window ends the program at once, whatever background task is
  // still in a request or an installation: no waiting on it, no destructors
  // racing it.
  ExitProcess(static_cast<UINT>(code));
}
