#include "app/wizard.h"

#include <windows.h>

#include "app/rules.h"
#include "ui/dispatch.h"
#include "ui/msgbox.h"
#include "win/error.h"
#include "win/files.h"
#include "win/wide.h"
#include "win/elevation.h"

namespace velmo::app {

namespace {
constexpr const char kCaption[] = "Velmo";
}

Result<std::string> hostname() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return win::LastError();
  return win::Narrow(std::wstring_view(buf, n));
}

Result<std::string> apiFromEnvironment() {
  std::optional<std::string> env;
  // An unset variable and an empty one both keep the default.
  if (GetEnvironmentVariableW(L"VELMO_API", nullptr, 0) > 0) env = win::Narrow(win::GetEnv(L"VELMO_API"));
  return ApiBase(env, config::kDefaultAPI);
}

Error Wizard::build() {
  std::string host = hostname().value_or("");
  std::array<ui::ElementPtr, kPageCount> built = {loginPage(), clientPage(), devicePage(),
                                                  installPage(), fixPage(),   keyPage()};
  for (int i = 0; i < kPageCount; ++i) {
    built[static_cast<size_t>(i)]->stretch = 1;  // the visible page fills the window
    pages[static_cast<size_t>(i)] = built[static_cast<size_t>(i)].get();
  }
  auto window = ui::Window::Create({
      .title = "Velmo — установка агента (" + host + ")",
      .minSize = kMinWindowSize,
      .content = ui::VBox({}, std::move(built[0]), std::move(built[1]), std::move(built[2]), std::move(built[3]),
                          std::move(built[4]), std::move(built[5])),
  });
  if (!window.ok()) return window.error();
  mw = std::move(window).value();
  mw->onClose = [this] { return allowClose(); };
  mw->onEndSession = [this] { return allowEndSession(); };
  show(kLoginPage);
  mw->Show();
  return Error();
}

bool Wizard::allowClose() {
  if (!running) return true;
  if (stopAsked->load()) return false;  // already stopping: it closes by itself
  // The runner's job object ends every installer with this process:
  // the run may stop only between steps.
  const ui::Answer a = ui::MessageBox(mw->hwnd(), "Установка ещё идёт. Прервать после текущего шага?", kCaption,
                                      ui::Icon::Question, ui::Buttons::YesNo, ui::Default::Second);
  if (a != ui::Answer::Yes || !running) return !running;
  stopAsked->store(true);
  closeWhenStopped = true;
  stateLabel->SetText("Останавливаюсь после текущего шага…");
  logf("инженер закрывает окно: установка остановится после текущего шага");
  return false;
}

bool Wizard::allowEndSession() {
  if (!running) return true;
  if (!stopAsked->exchange(true)) logf("Windows завершает сеанс: установка остановится после текущего шага");
  closeWhenStopped = true;
  return false;
}

void Wizard::runStarted() {
  running = true;
  // Shown by Windows when a log-off or shutdown waits for the program.
  ShutdownBlockReasonCreate(mw->hwnd(), L"Velmo: идёт установка");
}

void Wizard::runEnded() {
  running = false;
  ShutdownBlockReasonDestroy(mw->hwnd());
  if (closeWhenStopped) mw->Close();
}

void Wizard::show(int index) {
  ui::Window::Batch batch(*mw);
  for (int i = 0; i < kPageCount; ++i) pages[static_cast<size_t>(i)]->SetVisible(i == index);
}

void Wizard::preflight() {
  if (!win::Elevated()) {
    ui::MessageBox(mw->hwnd(),
                   "Мастер должен запускаться от имени администратора: он ставит службу и пишет в реестр компьютера.",
                   kCaption, ui::Icon::Error);
    mw->Close();
    return;
  }
  // A key is issued for other computers: this one's enrolment plays no part.
  if (issueKey) return;
  auto record = config::Load();
  if (!record.ok()) return;  // not enrolled: nothing to show
  enrolled = std::move(record).value();
  loginStatus->SetText(Format("Компьютер уже заведён под номером %s. Войдите — покажу карточку.", enrolled->Number));
}

void Wizard::appendLog(std::string line) {
  ui::Sync([this, line = std::move(line)] {
    // The stamp is the time of appending, taken on the window thread.
    SYSTEMTIME t;
    GetLocalTime(&t);
    const std::string stamp = ClockText(t.wHour, t.wMinute, t.wSecond) + "  ";
    if (!logStarted_) {
      // The file begins with the first line of the pane, which names it.
      logStarted_ = true;
      Error err = logFile_.Open(std::string(kVersionText) + " — журнал установки");
      const std::string first = err ? Format("журнал в файл не пишется (%s): %v", logFile_.path(), err)
                                    : "журнал установки: " + logFile_.path();
      paneText_ += stamp + first + "\r\n";
      logFile_.Write(stamp + first);
      for (const std::string& note : logFile_.notes()) {
        logBox->Append(stamp + "ВНИМАНИЕ: " + note + "\r\n");
        logFile_.Write(stamp + "ВНИМАНИЕ: " + note);
      }
    }
    paneText_ += stamp + line + "\r\n";
    logFile_.Write(stamp + line);
    // Lines that arrive together reach the pane in one append (each costs
    // the pane a new layout and scroll bar): the flush is queued behind
    // them and runs before the window paints again.
    if (!paneFlushQueued_) {
      paneFlushQueued_ = true;
      ui::Sync([this] { flushPane(); });
    }
  });
}

void Wizard::flushPane() {
  paneFlushQueued_ = false;
  if (paneText_.empty()) return;
  logBox->Append(paneText_);
  paneText_.clear();
}

LogFunc Wizard::logger() {
  return LogFunc([this](std::string_view format, std::span<const FmtArg> args) {
    appendLog(FormatArgs(format, args));
  });
}

void Wizard::fail(const Error& err) {
  ui::Sync([this, text = err.Message()] {
    // The queued flush waits behind this box: the lines that led to it are
    // shown with it.
    flushPane();
    ui::MessageBox(mw ? mw->hwnd() : nullptr, text, kCaption, ui::Icon::Error);
  });
}

int Main(bool issueKey) {
  Wizard w;
  w.issueKey = issueKey;
  auto api = apiFromEnvironment();
  if (api.ok()) w.api = *api;
  std::optional<std::string> watchEnv;
  if (GetEnvironmentVariableW(L"VELMO_TEST_WATCH", nullptr, 0) > 0) watchEnv = win::Narrow(win::GetEnv(L"VELMO_TEST_WATCH"));
  w.watchBounds = watchLimits(watchEnv);
  // Tests show a stalled server with a shorter request limit; it can only shorten.
  if (auto limit = millisSetting(win::Narrow(win::GetEnv(L"VELMO_TEST_REQUEST_MS")))) api::ShortenRequestLimit(*limit);
  w.watchDownloads();
  if (Error err = w.build()) {
    ui::MessageBox(nullptr, "не удалось открыть окно: " + err.Message(), kCaption, ui::Icon::Error);
    return 1;
  }
  // Background work starts only from the open window, so the queue back to
  // it is made after the window shows.
  ui::InstallDispatcher();
  w.mw->MakeHiddenLater();
  w.preflight();
  if (!api.ok()) {
    // Nothing can be sent anywhere: say why in the window, from the start.
    w.loginStatus->SetText(api.error().Message());
    w.loginBtn->SetEnabled(false);
  }
  ui::Window::RunMessageLoop(w.mw.get());
  return 0;
}

}  // namespace velmo::app
