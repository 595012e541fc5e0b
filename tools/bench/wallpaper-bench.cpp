// One stamping for the wallpaper benchmark (scripts/bench-wallpaper.sh):
//   wallpaper-bench SOURCE TARGET NUMBER
// opens SOURCE, draws NUMBER as the wallpaper stamping does and writes
// TARGET as JPEG, through the same steps as Apply (only the registry and the
// wallpaper setting are left out). Prints "seconds=S peak_working_set=P
// start_working_set=B width=W height=H" (S: the stamping alone; B: the
// process before it).
#include <windows.h>
#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "wallpaper/stamp.h"
#include "win/com.h"
#include "win/wide.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: wallpaper-bench SOURCE TARGET NUMBER\n");
    return 2;
  }
  using namespace velmo::wallpaper;
  PROCESS_MEMORY_COUNTERS start{};
  GetProcessMemoryInfo(GetCurrentProcess(), &start, sizeof start);
  const auto t0 = std::chrono::steady_clock::now();
  velmo::win::ComScope com;
  auto source = openPicture(argv[1]);
  if (!source.ok()) {
    std::fprintf(stderr, "decode: %s\n", source.error().Message().c_str());
    return 1;
  }
  if (velmo::Error err = stampFile(**source, velmo::win::Narrow(argv[3]), argv[2])) {
    std::fprintf(stderr, "stamp: %s\n", err.Message().c_str());
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  PROCESS_MEMORY_COUNTERS end{};
  GetProcessMemoryInfo(GetCurrentProcess(), &end, sizeof end);
  std::printf("seconds=%.4f peak_working_set=%llu start_working_set=%llu width=%d height=%d\n", seconds,
              static_cast<unsigned long long>(end.PeakWorkingSetSize),
              static_cast<unsigned long long>(start.WorkingSetSize), (*source)->width(), (*source)->height());
  return 0;
}
