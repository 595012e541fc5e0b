// One download for the download benchmark (scripts/bench-download.sh):
//   download-bench URL PATH          through the deployment's own `download`
//   download-bench --bare URL PATH   through plain synchronous WinHTTP, the
//                                    platform's own ceiling, for comparison
// Prints "bytes=N seconds=S peak_working_set=P" and deletes the file again.
#include <windows.h>
#include <psapi.h>
#include <winhttp.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "deploy/download_system.h"
#include "net/winhttp.h"
#include "win/handle.h"
#include "win/wide.h"

namespace {

using velmo::net::InternetHandle;

// The least a program can do with WinHTTP: one synchronous GET, each read
// written straight to the file. No time limit: this is a measurement.
bool bare(const std::wstring& url, const std::wstring& path) {
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  wchar_t host[256], target[2048];
  parts.lpszHostName = host;
  parts.dwHostNameLength = 256;
  parts.lpszUrlPath = target;
  parts.dwUrlPathLength = 2048;
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return false;
  InternetHandle session(WinHttpOpen(L"download-bench", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0));
  InternetHandle connect(WinHttpConnect(session.get(), host, parts.nPort, 0));
  InternetHandle request(WinHttpOpenRequest(connect.get(), L"GET", target, nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!request || !WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(request.get(), nullptr)) {
    return false;
  }
  velmo::win::Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    DWORD got = 0, wrote = 0;
    if (!WinHttpReadData(request.get(), buf.data(), static_cast<DWORD>(buf.size()), &got)) return false;
    if (got == 0) return true;
    if (!WriteFile(file.get(), buf.data(), got, &wrote, nullptr) || wrote != got) return false;
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const bool plain = argc == 4 && std::wstring(argv[1]) == L"--bare";
  if (argc != 3 && !plain) {
    std::fprintf(stderr, "usage: download-bench [--bare] URL PATH\n");
    return 2;
  }
  if (plain) ++argv;
  const auto start = std::chrono::steady_clock::now();
  if (plain) {
    if (!bare(argv[1], argv[2])) {
      std::fprintf(stderr, "bare WinHTTP download failed: %lu\n", GetLastError());
      return 1;
    }
  } else if (velmo::Error err = velmo::deploy::download(velmo::win::Narrow(argv[1]), velmo::win::Narrow(argv[2]), 1)) {
    std::fprintf(stderr, "download failed: %s\n", err.Message().c_str());
    return 1;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  WIN32_FILE_ATTRIBUTE_DATA attrs{};
  GetFileAttributesExW(argv[2], GetFileExInfoStandard, &attrs);
  const unsigned long long bytes = (static_cast<unsigned long long>(attrs.nFileSizeHigh) << 32) | attrs.nFileSizeLow;
  DeleteFileW(argv[2]);
  PROCESS_MEMORY_COUNTERS mem{};
  GetProcessMemoryInfo(GetCurrentProcess(), &mem, sizeof(mem));
  // Processor time of this process, user and kernel: on a busy machine a
  // steadier measure of what a download costs than the time it took.
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  const auto ticks = [](FILETIME f) { return (static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  std::printf("bytes=%llu seconds=%.3f peak_working_set=%llu cpu_seconds=%.3f\n", bytes, took.count(),
              static_cast<unsigned long long>(mem.PeakWorkingSetSize),
              static_cast<double>(ticks(kernel) + ticks(user)) / 1e7);
  return 0;
}
