// stand-in-browser: a browser for tests and the demo. Copied under a known
// browser's name (chrome.exe, msedge.exe) and registered as one, it appends
// its whole command line, UTF-8, as one line to the file that
// VELMO_BROWSER_LOG names, or else to "<its own path>.log", and exits.
//
// With VELMO_BROWSER_ELEVATION=1 it appends "#elevated 0" or "#elevated 1",
// whether its token is elevated. With VELMO_BROWSER_FETCH=1 it also loads the last http(s) argument, as a
// browser showing the page would (against velmo-sim this completes the
// sign-in), and appends "#fetch <status>" or "#fetch error <code>".
#include <windows.h>
#include <shellapi.h>
#include <winhttp.h>

#include <chrono>
#include <string>

#include "win/files.h"
#include "win/handle.h"
#include "win/wide.h"

namespace {

using namespace std::chrono_literals;
using velmo::win::Narrow;

// Every phase of the page load is bounded; the page is small.
constexpr std::chrono::milliseconds kPhaseTimeout = 10s;

struct InternetTraits {
  using Type = HINTERNET;
  static Type Empty() { return nullptr; }
  static bool Valid(Type h) { return h != nullptr; }
  static void Close(Type h) { WinHttpCloseHandle(h); }
};
using Internet = velmo::win::UniqueHandle<InternetTraits>;

void Append(const std::wstring& log, const std::string& line) {
  velmo::win::Handle f(CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return;
  const std::string text = line + "\n";
  DWORD wrote = 0;
  WriteFile(f.get(), text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
}

// GETs `url` and reads the page to its end; the status code, or the error.
std::string Fetch(const std::wstring& url) {
  const auto fail = [] { return "error " + std::to_string(GetLastError()); };
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return fail();
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  const std::wstring target = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                              std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);

  Internet session(WinHttpOpen(L"stand-in-browser", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return fail();
  const int ms = static_cast<int>(kPhaseTimeout.count());
  WinHttpSetTimeouts(session.get(), ms, ms, ms, ms);
  Internet connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return fail();
  Internet request(WinHttpOpenRequest(connection.get(), L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return fail();
  DWORD wait = static_cast<DWORD>(ms);
  WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &wait, sizeof(wait));
  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(request.get(), nullptr)) {
    return fail();
  }
  DWORD status = 0, size = sizeof(status);
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return fail();
  }
  char buf[8192];
  DWORD got = 0;
  while (WinHttpReadData(request.get(), buf, sizeof(buf), &got) && got > 0) got = 0;
  return std::to_string(status);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  const wchar_t* line = GetCommandLineW();
  std::wstring log = velmo::win::GetEnv(L"VELMO_BROWSER_LOG");
  if (log.empty()) {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (n == 0 || n == MAX_PATH) return 1;
    log = std::wstring(self, n) + L".log";
  }
  Append(log, Narrow(line));

  // With VELMO_BROWSER_ELEVATION=1: whether it runs with an elevated token.
  if (velmo::win::GetEnv(L"VELMO_BROWSER_ELEVATION") == L"1") {
    velmo::win::Handle token;
    TOKEN_ELEVATION e{};
    DWORD size = 0;
    const bool elevated = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()) &&
                          GetTokenInformation(token.get(), TokenElevation, &e, sizeof e, &size) &&
                          e.TokenIsElevated != 0;
    Append(log, elevated ? "#elevated 1" : "#elevated 0");
  }

  if (velmo::win::GetEnv(L"VELMO_BROWSER_FETCH") == L"1") {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(line, &argc);
    if (argv == nullptr) return 1;
    velmo::win::LocalMem owner(argv);
    for (int i = argc - 1; i > 0; --i) {
      const std::wstring arg = argv[i];
      if (arg.starts_with(L"http://") || arg.starts_with(L"https://")) {
        Append(log, "#fetch " + Fetch(arg));
        break;
      }
    }
  }
  return 0;
}
