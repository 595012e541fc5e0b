// Drives a running wizard for the demo when nobody sits at the display:
//   demo-driver screenshot OUT.bmp   waits for the wizard's window and saves it
//   demo-driver walk DIR             signs in, picks the first client and saves
//                                    a screenshot of each page into DIR
//   demo-driver close                closes the wizard's window, as its close box does
#include <windows.h>

#include <cstdio>
#include <string>

#include "driver.h"
#include "win/files.h"
#include "win/wide.h"

using namespace velmo::e2e;

namespace {

constexpr auto kWindowWait = std::chrono::seconds(60);
// A sign-in polls every 2 s; the server answers at once in the demo world.
constexpr auto kPageWait = std::chrono::seconds(60);

HWND FindWizard() {
  HWND w = nullptr;
  WaitFor([&] {
    w = FindWindowW(L"VelmoWizardWindow", nullptr);
    return w != nullptr && IsWindowVisible(w);
  }, kWindowWait);
  return w;
}

bool Shot(HWND w, const std::wstring& path) {
  Sleep(500);  // let the page finish painting
  if (!SaveScreenshot(w, path)) return false;
  printf("%s\n", velmo::win::Narrow(path).c_str());
  return true;
}

bool OnPage(HWND w, const std::string& heading) {
  return WaitFor([&] { return FindChild(w, "Static", heading) != nullptr; }, kPageWait);
}

int Walk(HWND w, const std::wstring& dir) {
  if (!Shot(w, velmo::win::JoinPath(dir, L"page0-sign-in.bmp"))) return 1;
  HWND login = FindChild(w, "Button", "Войти через Битрикс24");
  if (!login) return 1;
  Click(login);
  if (!OnPage(w, "Чей это компьютер?")) {
    fprintf(stderr, "demo-driver: the client page did not appear\n");
    return 1;
  }
  if (!Shot(w, velmo::win::JoinPath(dir, L"page1-clients.bmp"))) return 1;
  auto lists = VisibleChildren(w, "ListBox");
  if (lists.empty()) return 1;
  ActivateRow(lists[0].hwnd, 0);
  if (!OnPage(w, "Какая это машина?")) {
    fprintf(stderr, "demo-driver: the device page did not appear\n");
    return 1;
  }
  return Shot(w, velmo::win::JoinPath(dir, L"page2-devices.bmp")) ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring cmd = argc > 1 ? argv[1] : L"";
  bool needsArg = cmd == L"screenshot" || cmd == L"walk";
  if ((needsArg && argc < 3) || (!needsArg && cmd != L"close")) {
    fprintf(stderr, "usage: demo-driver screenshot OUT.bmp | walk DIR | close\n");
    return 2;
  }
  HWND w = FindWizard();
  if (!w) {
    fprintf(stderr, "demo-driver: the wizard's window did not appear within 60 s\n");
    return 1;
  }
  if (cmd == L"close") return PostMessageW(w, WM_CLOSE, 0, 0) ? 0 : 1;
  if (cmd == L"walk") return Walk(w, argv[2]);
  return Shot(w, argv[2]) ? 0 : 1;
}
