// The wizard in-process: the log pane fed from several background threads.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <fstream>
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
    return Lines(text).size() >= kThreads * kLines + 1;
  }));
  // Every line is "HH:MM:SS  text" and ends with CR LF in the control; the
  // first names the log file, which holds the same lines after its own
  // first line, the program's version.
  auto lines = Lines(text);
  ASSERT_EQ(lines.size(), size_t(kThreads * kLines + 1));
  std::smatch first;
  const std::string head = lines.front();
  ASSERT_TRUE(std::regex_match(head, first, std::regex(R"(^\d\d:\d\d:\d\d  журнал установки: (.*\\Velmo\\logs\\velmo-setup-\d{8}-\d{6}\.log)$)")))
      << head;
  std::ifstream in(first[1].str(), std::ios::binary);
  std::stringstream file;
  file << in.rdbuf();
  const std::string logged = file.str();
  ASSERT_EQ(logged.rfind(std::string(app::kVersionText) + " — журнал установки\r\n", 0), 0u) << logged.substr(0, 80);
  // The file's lines end in CR LF; the control's text is read back with LF.
  std::string rest = logged.substr(logged.find("\r\n") + 2), unix;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '\r' && i + 1 < rest.size() && rest[i + 1] == '\n') continue;
    unix += rest[i];
  }
  std::string shown = text;
  shown.erase(std::remove(shown.begin(), shown.end(), '\r'), shown.end());
  EXPECT_EQ(unix, shown);
  lines.erase(lines.begin());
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

TEST(WizardProgress, ShownWhileADownloadRunsAndHiddenAfter) {
  ui::InstallDispatcher();
  app::Wizard w;
  ASSERT_FALSE(w.build());
  w.show(app::kInstallPage);
  EXPECT_FALSE(IsWindowVisible(w.progressBar->hwnd()));
  w.showProgress(512 * 1024, 2 * 1024 * 1024, false);
  EXPECT_TRUE(IsWindowVisible(w.progressBar->hwnd()));
  EXPECT_EQ(w.progressLabel->Text(), "скачано 0,5 МБ из 2,0 МБ");
  EXPECT_EQ(SendMessageW(w.progressBar->hwnd(), PBM_GETPOS, 0, 0), 250);
  // No announced length: the bytes alone, over a moving bar.
  w.showProgress(3 * 1024 * 1024 + 100, 0, false);
  EXPECT_EQ(w.progressLabel->Text(), "скачано 3,0 МБ");
  EXPECT_TRUE(GetWindowLongPtrW(w.progressBar->hwnd(), GWL_STYLE) & PBS_MARQUEE);
  w.showProgress(3 * 1024 * 1024 + 100, 0, true);
  EXPECT_FALSE(IsWindowVisible(w.progressBar->hwnd()));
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
