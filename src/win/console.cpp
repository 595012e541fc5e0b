/*
 * Sends text to standard error, or, when the process was given none, to its parent's console
 * opened as CONOUT$, which the Handle closes on return.
 */
#include "win/console.h"

#include <windows.h>

#include "win/handle.h"
#include "win/wide.h"

namespace velmo::win {

void PrintErr(const std::string& text) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  Handle console;
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
    console.reset(CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    h = console.get();
    if (!console) return;
  }
  DWORD mode = 0, written = 0;
  // Only a console handle has a mode: it gets wide text through WriteConsoleW, while a redirected
  // file or pipe gets the bytes unchanged.
  if (GetConsoleMode(h, &mode)) {
    const std::wstring w = Wide(text);
    WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &written, nullptr);
  } else {
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
}

}  // namespace velmo::win
