#include <windows.h>

#include "app/wizard.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int code = velmo::app::Main();
  // Closing the window ends the program at once, whatever background task is
  // still in a request or an installation: no waiting on it, no destructors
  // racing it.
  ExitProcess(static_cast<UINT>(code));
}
