// A stand-in for BGInfo, as much of it as the deployment uses: started with
// a configuration file followed by "/timer:0", "/silent" and "/nolicprompt",
// it "draws" by recording its arguments and the configuration's first line
// in HKLM\SOFTWARE\Velmo Stand-in\BGInfo (64-bit view): "Args" (joined with
// "|") and "Config". A missing configuration file gives exit code 2, any
// other argument list exit code 3.
//
// Knob, read from the environment: VELMO_STANDIN_BGINFO "fail" (exit code 1
// without drawing) or "hang" (waits until it is killed, at most an hour).
//
// It is built with its debug information kept, which makes it the size of
// a real program: the deployment refuses an executable under 1 MiB.
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "win/files.h"
#include "win/registry.h"
#include "win/wide.h"

namespace {

constexpr wchar_t kRecordKey[] = L"SOFTWARE\\Velmo Stand-in\\BGInfo";
constexpr std::chrono::hours kHangLimit{1};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring knob = velmo::win::GetEnv(L"VELMO_STANDIN_BGINFO");
  if (knob == L"fail") return 1;
  if (knob == L"hang") {
    std::this_thread::sleep_for(kHangLimit);
    return 1;
  }
  if (argc != 5 || std::wstring(argv[2]) != L"/timer:0" || std::wstring(argv[3]) != L"/silent" ||
      std::wstring(argv[4]) != L"/nolicprompt") {
    return 3;
  }
  auto config = velmo::win::ReadFile(argv[1]);
  if (!config) return 2;
  std::wstring args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? L"|" : L"") + std::wstring(argv[i]);
  auto key = velmo::win::RegKey::Create(HKEY_LOCAL_MACHINE, kRecordKey, KEY_SET_VALUE, KEY_WOW64_64KEY);
  if (!key) return 4;
  (void)key->WriteString(L"Args", velmo::win::Narrow(args));
  (void)key->WriteString(L"Config", config->substr(0, config->find_first_of("\r\n")));
  return 0;
}
