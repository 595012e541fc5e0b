// Drives a running wizard for the demo when nobody sits at the display:
//   demo-driver screenshot OUT.bmp   waits for the wizard's window, saves it.
#include <windows.h>

#include <cstdio>
#include <string>

#include "driver.h"
#include "win/wide.h"

using namespace velmo::e2e;

namespace {

constexpr auto kWindowWait = std::chrono::seconds(60);

HWND FindWizard() {
  HWND w = nullptr;
  WaitFor([&] {
    w = FindWindowW(L"VelmoWizardWindow", nullptr);
    return w != nullptr && IsWindowVisible(w);
  }, kWindowWait);
  return w;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3 || std::wstring(argv[1]) != L"screenshot") {
    fprintf(stderr, "usage: demo-driver screenshot OUT.bmp\n");
    return 2;
  }
  HWND w = FindWizard();
  if (!w) {
    fprintf(stderr, "demo-driver: the wizard's window did not appear within 60 s\n");
    return 1;
  }
  Sleep(500);  // let the first paint finish
  if (!SaveScreenshot(w, argv[2])) {
    fprintf(stderr, "demo-driver: could not save the screenshot\n");
    return 1;
  }
  printf("%s\n", WindowText(w).c_str());
  return 0;
}
