// The wizard in-process: the log pane fed from several background threads.
#include <gtest/gtest.h>

#include <windows.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "app/wizard.h"
#include "config/config.h"
#include "ui/dispatch.h"

using namespace velmo;

namespace {

// Runs the window thread's queue until `done` or the limit passes.
template <class Pred>
bool PumpUntil(Pred done, DWORD limitMs = 30000) {
  DWORD start = GetTickCount();
  MSG msg;
  while (!done()) {
    if (GetTickCount() - start > limitMs) return false;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
  return true;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

TEST(WizardLog, LinesFromManyThreadsArriveStampedInEachThreadsOrder) {
  ui::InstallDispatcher();
  app::Wizard w;
  ASSERT_FALSE(w.build());
  // The install page is hidden: lines still land in the pane.
  constexpr int kThreads = 4, kLines = 150;
  std::vector<std::thread> threads;
  LogFunc log = w.logger();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&w, &log, t] {
      for (int i = 0; i < kLines; ++i) {
        if (i % 2) w.logf("поток %d строка %d", t, i);
        else log("поток %d строка %d", t, i);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string text;
  ASSERT_TRUE(PumpUntil([&] {
    text = w.logBox->Text();
    return Lines(text).size() >= kThreads * kLines;
  }));
  // Every line is "HH:MM:SS  text" and ends with CR LF in the control.
  auto lines = Lines(text);
  ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
  std::regex shape(R"(^([01]\d|2[0-3]):[0-5]\d:[0-5]\d  поток (\d) строка (\d+)$)");
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    int t = std::stoi(m[2]), i = std::stoi(m[3]);
    EXPECT_EQ(i, next[static_cast<size_t>(t)]) << "thread " << t << " out of order";
    next[static_cast<size_t>(t)] = i + 1;
  }
  w.show(app::kInstallPage);
  EXPECT_TRUE(IsWindowVisible(w.logBox->hwnd()));
}

TEST(WizardApi, EnvironmentOverridesTheDefault) {
  struct Case {
    const wchar_t* value;  // nullptr: unset
    std::string want;
  } cases[] = {
      {L"https://x//", "https://x"},
      {L"", config::kDefaultAPI},
      {nullptr, config::kDefaultAPI},
      {L"https://velmo.test:8443", "https://velmo.test:8443"},
      {L"http://velmo.test:8080", "переменная VELMO_API: адрес сервера должен начинаться с https:// и называть сервер"},
  };
  for (const auto& c : cases) {
    SetEnvironmentVariableW(L"VELMO_API", c.value);
    auto got = app::apiFromEnvironment();
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want);
  }
  SetEnvironmentVariableW(L"VELMO_API", nullptr);
  EXPECT_EQ(std::string(config::kDefaultAPI).rfind("https://", 0), 0u);
}

}  // namespace
