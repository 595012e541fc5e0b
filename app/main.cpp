#include <windows.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "app/wizard.h"
#include "lifecycle/system.h"
#include "win/console.h"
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
  int code = velmo::app::Main();
  // Closing the window ends the program at once, whatever background task is
  // still in a request or an installation: no waiting on it, no destructors
  // racing it.
  ExitProcess(static_cast<UINT>(code));
}
