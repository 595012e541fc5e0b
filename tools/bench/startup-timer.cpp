// Times a program from CreateProcess to its first visible top-level window:
//   startup-timer RUNS EXE [EXE...]
// Prints one line per program: name, median and min in milliseconds.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr DWORD kWindowLimitMs = 30000;  // a start slower than this is a failure

struct Find {
  DWORD pid;
  bool found;
};

BOOL CALLBACK Visit(HWND h, LPARAM lp) {
  auto* f = reinterpret_cast<Find*>(lp);
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  if (pid == f->pid && IsWindowVisible(h)) {
    f->found = true;
    return FALSE;
  }
  return TRUE;
}

double OneRun(const std::wstring& exe) {
  std::wstring cmd = L"\"" + exe + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  LARGE_INTEGER freq, t0, t1;
  QueryPerformanceFrequency(&freq);
  QueryPerformanceCounter(&t0);
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  Find f{pi.dwProcessId, false};
  DWORD start = GetTickCount();
  while (!f.found && GetTickCount() - start < kWindowLimitMs) {
    EnumWindows(Visit, reinterpret_cast<LPARAM>(&f));
    if (!f.found) Sleep(1);
  }
  QueryPerformanceCounter(&t1);
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 5000);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  if (!f.found) return -1;
  return 1000.0 * static_cast<double>(t1.QuadPart - t0.QuadPart) / static_cast<double>(freq.QuadPart);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: startup-timer RUNS EXE [EXE...]\n");
    return 2;
  }
  int runs = _wtoi(argv[1]);
  for (int a = 2; a < argc; ++a) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      double t = OneRun(argv[a]);
      if (t < 0) {
        fwprintf(stderr, L"%ls: no window\n", argv[a]);
        return 1;
      }
      times.push_back(t);
    }
    std::sort(times.begin(), times.end());
    std::wstring name = argv[a];
    name = name.substr(name.find_last_of(L"\\/") + 1);
    wprintf(L"%ls median_ms=%.1f min_ms=%.1f runs=%d\n", name.c_str(), times[times.size() / 2], times.front(), runs);
  }
  return 0;
}
