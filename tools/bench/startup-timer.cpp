// Times programs from CreateProcess to their first visible top-level window:
//   startup-timer [--ticks] RUNS EXE [EXE...]
// The programs take turns (one run of each, RUNS times), so a change in the
// machine's load falls on all of them alike. Prints one line per program
// (name, median and min in milliseconds) and, for every program after the
// first, the median of its time over the first's in the same round. With --ticks it
// also prints each run's process id and GetTickCount at creation and at the
// window, to line up with Wine's +timestamp trace (scripts/bench-startup.sh).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr DWORD kWindowLimitMs = 30000;  // a start slower than this is a failure
// Pause between starts: the ended program's windows and process are still
// being torn down (by Wine's server and the X server) for a while after it
// is gone, and a start during that work would be charged with it.
constexpr DWORD kSettleMs = 200;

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

std::wstring BaseName(const std::wstring& path) { return path.substr(path.find_last_of(L"\\/") + 1); }

double OneRun(const std::wstring& exe, bool ticks) {
  std::wstring cmd = L"\"" + exe + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  LARGE_INTEGER freq, t0, t1;
  QueryPerformanceFrequency(&freq);
  const DWORD tick0 = GetTickCount();
  QueryPerformanceCounter(&t0);
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  Find f{pi.dwProcessId, false};
  DWORD start = GetTickCount();
  while (!f.found && GetTickCount() - start < kWindowLimitMs) {
    EnumWindows(Visit, reinterpret_cast<LPARAM>(&f));
    if (!f.found) Sleep(1);
  }
  QueryPerformanceCounter(&t1);
  const DWORD tick1 = GetTickCount();
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 5000);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  if (!f.found) return -1;
  if (ticks) {
    wprintf(L"run %ls pid=%04lx created=%lu visible=%lu\n", BaseName(exe).c_str(), pi.dwProcessId, tick0, tick1);
    fflush(stdout);
  }
  return 1000.0 * static_cast<double>(t1.QuadPart - t0.QuadPart) / static_cast<double>(freq.QuadPart);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const bool ticks = argc > 1 && std::wstring(argv[1]) == L"--ticks";
  if (ticks) {
    --argc;
    ++argv;
  }
  if (argc < 3) {
    fprintf(stderr, "usage: startup-timer [--ticks] RUNS EXE [EXE...]\n");
    return 2;
  }
  const int runs = _wtoi(argv[1]);
  const size_t programs = static_cast<size_t>(argc - 2);
  std::vector<std::vector<double>> times(programs);
  for (int i = 0; i < runs; ++i) {
    for (size_t p = 0; p < programs; ++p) {
      Sleep(kSettleMs);
      const double t = OneRun(argv[2 + p], ticks);
      if (t < 0) {
        fwprintf(stderr, L"%ls: no window\n", argv[2 + p]);
        return 1;
      }
      times[p].push_back(t);
    }
  }
  for (size_t p = 0; p < programs; ++p) {
    wprintf(L"%ls median_ms=%.1f min_ms=%.1f runs=%d\n", BaseName(argv[2 + p]).c_str(), Median(times[p]),
            *std::min_element(times[p].begin(), times[p].end()), runs);
  }
  for (size_t p = 1; p < programs; ++p) {
    std::vector<double> ratios;
    for (int i = 0; i < runs; ++i) ratios.push_back(times[p][static_cast<size_t>(i)] / times[0][static_cast<size_t>(i)]);
    wprintf(L"paired %ls median_ratio=%.2f\n", BaseName(argv[2 + p]).c_str(), Median(ratios));
  }
  return 0;
}
