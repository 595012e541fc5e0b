// Page 3: the enrolment run. The choices of the device page become a
// registration; one background task registers, installs, reports and
// watches, handing every widget change to the window thread.
#include <windows.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "api/client.h"
#include "app/rules.h"
#include "app/task.h"
#include "app/wizard.h"
#include "api/hostname.h"
#include "core/text.h"
#include "deploy/deploy.h"
#include "deploy/download.h"
#include "inventory/inventory.h"
#include "setup/system.h"
#include "ui/dispatch.h"
#include "ui/msgbox.h"
#include "win/files.h"
#include "win/wide.h"

namespace velmo::app {

namespace {

constexpr const char kCaption[] = "Velmo";
// Download progress reaches the window at most this often.
constexpr auto kProgressEvery = std::chrono::milliseconds(250);

Reply replyOf(ui::Answer a) {
  switch (a) {
    case ui::Answer::Yes:
      return Reply::Yes;
    case ui::Answer::No:
      return Reply::No;
    default:
      return Reply::Cancel;  // Cancel, or the box closed otherwise
  }
}

std::string mebibytes(uint64_t bytes) {
  const uint64_t tenths = bytes * 10 / (1024 * 1024);
  return Format("%d,%d МБ", tenths / 10, tenths % 10);
}

}  // namespace

void Wizard::install() {
  const std::string host = hostname().value_or("");
  api::RegisterRequest req = RequestTemplate();
  req.ClientID = client.ID;
  req.Hostname = host;

  const int row = deviceList->Selected();
  if (row <= 0) {
    req.Number = text::TrimSpace(numberEdit->Text());
    req.Title = text::TrimSpace(titleEdit->Text());
    if (req.Number.empty()) {
      ui::MessageBox(mw->hwnd(), "Введите номер компьютера — он же попадёт на обои.", kCaption, ui::Icon::Warning);
      numberEdit->Focus();
      return;
    }
    if (kindCombo->Selected() == 1) req.Kind = "laptop";
    req.Tariff = tariffAt(tariffCombo->Selected());
    if (req.Title.empty()) req.Title = host;
    if (!confirmNew(api::MatchHostname(devices, host), host, req)) return;
  } else {
    const api::SetupDevice& card = shownDv.at(static_cast<size_t>(row - 1));
    req.DeviceID = card.ID;
    req.Kind = card.Kind;
  }

  // A family that was not found is always taken.
  deploy::Decision decision;
  decision.TakeRustDesk = found.RustDesk.empty() || takeRdCheck->Checked();
  decision.ReplaceVNC = found.VNC.empty() || takeVncCheck->Checked();
  decision.ReplaceZabbix = found.Zabbix.empty() || takeZbxCheck->Checked();
  req.WantRustDesk = decision.TakeRustDesk;
  req.WantVNC = decision.ReplaceVNC;
  req.WantZabbix = decision.ReplaceZabbix;
  const bool wallpaper = wallCheck->Checked();

  installBtn->SetEnabled(false);  // for good: there is no way back from page 3
  show(kInstallPage);
  logf("компьютер %s, клиент %s", host, client.Title);

  Go([this, base = api, token = session, req, wallpaper, decision, bounds = watchBounds, stop = stopAsked,
      clientTitle = client.Title]() mutable {
    auto finish = [this](std::string outcome) {
      ui::Sync([this, outcome = std::move(outcome)] {
        stateLabel->SetText(outcome);
        closeBtn->SetText("Закрыть");
        closeBtn->SetEnabled(true);
        if (running) runEnded();
      });
    };
    // A WMI query: on the task, so the window keeps answering.
    req.Addresses = inventory::Addresses();
    Result<api::RegisterResponse> answer = registerAsking(api::New(base, token), req);
    if (!answer) {
      logf("ОШИБКА: %v", answer.error());
      finish("Регистрация не удалась — ничего не установлено.");
      return;
    }
    // From here on installers run: closing asks first (a registration
    // that is cut short leaves nothing behind).
    ui::Sync([this] { runStarted(); });
    const api::RegisterResponse r = *answer;
    ui::Sync([this, r] { reg = r; });

    logf(r.Existing ? "привязан к существующей карточке %s" : "заведена карточка %s", r.Number);
    if (r.Revived) logf("машина была снята с обслуживания — карточка возвращена в «В работе»");
    if (r.ReplacedAgent) logf("прежний токен этой машины отозван");
    if (r.Deploy.RustDesk) {
      logf("ставлю RustDesk (сервер %s) и TightVNC", r.Deploy.RustDeskHost);
    } else if (r.Deploy.VNC) {
      logf("ставлю TightVNC; RustDesk не настроен на сервере — пропускаю");
    }

    setup::Params p;
    p.API = base;
    p.Token = r.AgentToken;
    p.DeviceID = r.DeviceID;
    p.Number = r.Number;  // the server's, which may differ from the one typed
    p.ClientID = req.ClientID;
    p.ClientTitle = clientTitle;
    p.Wallpaper = wallpaper;
    p.Plan = r.Deploy;
    p.Decision = decision;
    p.OnDeployed = [this, base, token, id = r.DeviceID](const std::string& rustDeskID, const std::string& vncHost,
                                                        const std::vector<std::string>& failed,
                                                        const std::vector<std::string>& lines) {
      // A client per report; a report that does not arrive stops nothing.
      if (Error err = api::New(base, token).Deployed(id, rustDeskID, vncHost, failed, lines)) {
        logf("ВНИМАНИЕ: отчёт об установке не ушёл: %v", err);
      }
    };
    p.Stopping = [stop] { return stop->load(); };
    if (Error err = setup::Install(logger(), p)) {
      if (err.Is<setup::Stopped>()) {
        // The sequence has written what was done and what is left.
        finish("Установка остановлена по просьбе инженера. Что не сделано — в журнале выше.");
        return;
      }
      logf("ОШИБКА: %v", err);
      finish("Установка прервана. Разберитесь по журналу выше.");
      return;
    }
    ui::Sync([this] { runEnded(); });
    logf("установка завершена, жду подтверждения с сервера");
    watch(base, token, r.DeviceID, bounds);
  });
}

bool Wizard::confirmNew(const std::optional<api::SetupDevice>& card, const std::string& host,
                        api::RegisterRequest& req) {
  if (!card) return true;
  ui::Answer a = ui::MessageBox(mw->hwnd(), confirmText(client.Title, *card, host), kCaption, ui::Icon::Warning,
                                ui::Buttons::YesNoCancel);
  return applyConfirm(replyOf(a), *card, req);
}

Result<api::RegisterResponse> Wizard::registerAsking(const api::Client& c, const api::RegisterRequest& req) {
  return app::registerAsking(
      req, [&c](const api::RegisterRequest& r) { return c.Register(r); },
      [this](const std::string& question) {
        // The one place a task waits for the engineer: the box is shown on
        // the window thread, the button comes back through a slot of one.
        // Closing the window meanwhile ends the process, this task with it.
        auto slot = std::make_shared<OneSlot<Reply>>();
        if (!ui::Sync([this, question, slot] {
              flushPane();
              slot->Put(replyOf(ui::MessageBox(mw->hwnd(), question, kCaption, ui::Icon::Warning,
                                               ui::Buttons::YesNoCancel)));
            })) {
          return Reply::Cancel;  // the window is gone: nobody can answer
        }
        return slot->Take();
      });
}

void Wizard::watch(const std::string& base, const std::string& token, const std::string& deviceID,
                   const WatchLimits& bounds) {
  const api::Client c = api::New(base, token);  // one client for the whole watch
  std::string last;
  const bool done = Watch(
      WatchHooks{
          .query = [&] { return c.DeviceState(deviceID); },
          .show =
              [&](const std::string& text) {
                last = text;
                ui::Sync([this, text] { stateLabel->SetText(text); });
              },
          .sleep = [](Duration d) { std::this_thread::sleep_for(d); },
          .now = [] { return std::chrono::steady_clock::now(); },
      },
      bounds);
  if (done) {
    logf("готово: компьютер в системе");
    ui::Sync([this, last] {
      stateLabel->SetText("Готово: " + last);
      closeBtn->SetText("Готово");
      closeBtn->SetEnabled(true);
    });
    return;
  }
  // The status line keeps the last state; nothing is logged.
  ui::Sync([this] {
    closeBtn->SetText("Закрыть");
    closeBtn->SetEnabled(true);
  });
}

void Wizard::watchDownloads() {
  struct Gate {
    std::mutex mu;
    std::chrono::steady_clock::time_point last{};
  };
  auto gate = std::make_shared<Gate>();
  deploy::SetDownloadObserver([this, gate](uint64_t written, uint64_t announced, bool done) {
    {
      // At most a few updates a second; the first and the last always.
      std::lock_guard<std::mutex> lock(gate->mu);
      const auto now = std::chrono::steady_clock::now();
      if (!done && written != 0 && now - gate->last < kProgressEvery) return;
      gate->last = now;
    }
    ui::Sync([this, written, announced, done] { showProgress(written, announced, done); });
  });
}

void Wizard::showProgress(uint64_t written, uint64_t announced, bool done) {
  if (done) {
    progressBox->SetVisible(false);
    return;
  }
  progressLabel->SetText(announced ? Format("скачано %s из %s", mebibytes(written), mebibytes(announced))
                                   : Format("скачано %s", mebibytes(written)));
  progressBar->SetProgress(written, announced);
  progressBox->SetVisible(true);
}

}  // namespace velmo::app
