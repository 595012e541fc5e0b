// Drives a running wizard for the demo when nobody sits at the display:
//   demo-driver screenshot OUT.bmp   waits for the wizard's window and saves it
//   demo-driver walk DIR             signs in, picks the first client, enrols a
//                                    new computer to the end of the watch and
//                                    saves a screenshot of each page into DIR;
//                                    prints the stamped wallpaper's path last
//                                    (or BGInfo's Run value, when BGInfo draws
//                                    the number)
//   demo-driver close                closes the wizard's window, as its close box does
#include <windows.h>

#include <cstdio>
#include <string>

#include "driver.h"
#include "win/files.h"
#include "win/registry.h"
#include "win/wide.h"

using namespace velmo::e2e;

namespace {

constexpr wchar_t kRunKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr auto kWindowWait = std::chrono::seconds(60);
// A sign-in polls every 2 s; the server answers at once in the demo world.
constexpr auto kPageWait = std::chrono::seconds(60);
// The enrolment: download, service, tools, inventory, then a watch of at most 5 minutes.
constexpr auto kRunWait = std::chrono::minutes(8);
constexpr char kDemoNumber[] = "ПК-1042";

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
  auto lists = VisibleChildren(w, kListClass);
  if (lists.empty()) return 1;
  ActivateRow(lists[0].hwnd, 0);
  if (!OnPage(w, "Какая это машина?")) {
    fprintf(stderr, "demo-driver: the device page did not appear\n");
    return 1;
  }
  if (!Shot(w, velmo::win::JoinPath(dir, L"page2-devices.bmp"))) return 1;

  // A new computer with a number.
  auto edits = VisibleChildren(w, "Edit");
  HWND install = FindChild(w, "Button", "Установить");
  if (edits.empty() || !install) return 1;
  TypeText(edits[0].hwnd, kDemoNumber);
  Click(install);
  if (!OnPage(w, "Установка")) {
    fprintf(stderr, "demo-driver: the install page did not appear\n");
    return 1;
  }
  std::string end;
  WaitFor([&] {
    for (const char* text : {"Готово", "Закрыть"}) {
      HWND b = FindChild(w, "Button", text);
      if (b && IsWindowEnabled(b)) end = text;
    }
    return !end.empty();
  }, kRunWait);
  if (!Shot(w, velmo::win::JoinPath(dir, L"page3-install.bmp"))) return 1;
  if (end != "Готово") {
    fprintf(stderr, "demo-driver: the enrolment ended with \"%s\"\n", end.empty() ? "(no end)" : end.c_str());
    return 1;
  }
  std::wstring wallpaper =
      velmo::win::JoinPath(velmo::win::JoinPath(velmo::win::GetEnv(L"LOCALAPPDATA"), L"Velmo"), L"wallpaper.jpg");
  if (velmo::win::FileExists(wallpaper)) {
    printf("wallpaper %s\n", velmo::win::Narrow(wallpaper).c_str());
    return 0;
  }
  // With BGInfo in the plan the wizard stamps nothing: BGInfo draws the
  // number at every logon from its Run value.
  if (auto run = velmo::win::RegKey::Open(HKEY_LOCAL_MACHINE, kRunKey, KEY_QUERY_VALUE, KEY_WOW64_64KEY)) {
    if (auto bginfo = run->ReadString(L"VelmoBGInfo"); bginfo && !bginfo->empty()) {
      printf("bginfo %s\n", bginfo->c_str());
      return 0;
    }
  }
  fprintf(stderr, "demo-driver: neither a stamped wallpaper nor BGInfo's Run value\n");
  return 1;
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
