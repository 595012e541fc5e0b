#include <windows.h>

#include "app/wizard.h"
#include "win/system_dll.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // The program is started from wherever it was downloaded to: no DLL from
  // that folder or the current one may be loaded by name.
  velmo::win::RestrictDllSearchToSystem();
  int code = velmo::app::Main();
  // Closing the window ends the program at once, whatever background task is
  // still in a request or an installation: no waiting on it, no destructors
  // racing it.
  ExitProcess(static_cast<UINT>(code));
}
