// Test helper: prints every argument after the program, as the C runtime
// and CommandLineToArgvW read them, one per line in brackets, UTF-8.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "win/handle.h"
#include "win/wide.h"

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return 2;
  velmo::win::LocalMem owner(argv);
  std::string out;
  for (int i = 1; i < argc; ++i) out += "[" + velmo::win::Narrow(argv[i]) + "]\n";
  DWORD wrote = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &wrote, nullptr);
  return 0;
}
