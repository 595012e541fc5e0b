// The wizard with one background task that sleeps far longer than any test
// waits, standing in for a sign-in poll or an installation in progress.
#include <windows.h>

#include <chrono>
#include <thread>

#include "app/wizard.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  std::thread([] { std::this_thread::sleep_for(std::chrono::minutes(10)); }).detach();
  int code = velmo::app::Main();
  ExitProcess(static_cast<UINT>(code));
}
