// Page 4: the card of an already enrolled computer.
#include "api/client.h"
#include "app/rules.h"
#include "app/task.h"
#include "app/wizard.h"
#include "core/text.h"
#include "ui/dispatch.h"
#include "ui/msgbox.h"
#include "wallpaper/wallpaper.h"

namespace velmo::app {

void Wizard::openFix() {
  loginStatus->SetText("Вход выполнен, читаю карточку…");
  Go([this, base = api, token = session, id = enrolled->DeviceID] {
    auto card = api::New(base, token).DeviceState(id);
    ui::Sync([this, card = std::move(card)] {
      if (!card.ok()) {
        // The computer then goes through the normal enrolment path.
        logf("карточка не получена: %v", card.error());
        enrolled.reset();
        afterLogin(session);
        return;
      }
      state = *card;
      newClient = nullptr;
      fixHint->SetText(
          "Поправьте, что не так, и сохраните — переустанавливать ничего не нужно.\n"
          "Изменения уедут и в карточку Битрикс24.");
      fixClientLabel->SetText(state->ClientTitle);
      fixNumber->SetText(state->Number);
      fixTitle->SetText(state->Title);
      fixKind->Select(kindIndex(state->Kind));
      fixTariff->Select(tariffIndex(state->Tariff));
      fixStatus->SetText("");
      show(kFixPage);
    });
  });
}

void Wizard::saveFix() {
  const std::string number = text::TrimSpace(fixNumber->Text());
  const std::string title = text::TrimSpace(fixTitle->Text());
  const std::string kind = kindAt(fixKind->Selected());
  const std::string tariff = tariffAt(fixTariff->Selected());
  if (number.empty()) {
    ui::MessageBox(mw->hwnd(), "Номер не может быть пустым.", "Velmo", ui::Icon::Warning);
    return;
  }
  const std::string clientID = newClient ? newClient->ID : std::string();
  fixSaveBtn->SetEnabled(false);
  fixStatus->SetText("Сохраняю…");
  // The card and the record as they are now; the fields keep what was typed.
  Go([this, base = api, token = session, id = state->ID, record = *enrolled, number, title, kind, tariff,
      clientID]() mutable {
    auto card = api::New(base, token).Fix(id, number, title, kind, tariff, clientID);
    if (!card) {
      // newClient stays: the next save sends the move again.
      ui::Sync([this, text = "Не сохранилось: " + card.error().Message()] {
        fixStatus->SetText(text);
        fixSaveBtn->SetEnabled(true);
      });
      return;
    }
    std::string suffix;
    bool recordSaved = false;
    // The record also names the card's client, which an unattended run
    // trusts without asking the server: a move must reach it too.
    const bool moved = !card->ClientID.empty() &&
                       (card->ClientID != record.ClientID || card->ClientTitle != record.ClientTitle);
    if (moved) {
      record.ClientID = card->ClientID;
      record.ClientTitle = card->ClientTitle;
    }
    if (card->Number != record.Number || moved) {
      const bool newNumber = card->Number != record.Number;
      record.Number = card->Number;
      if (Error err = record.Save()) {
        suffix = (newNumber ? " (номер на этой машине обновить не вышло: " : " (клиента в записи на этой машине обновить не вышло: ") +
                 err.Message() + ")";
      } else if (!newNumber) {
        recordSaved = true;  // the wallpaper keeps its number
      } else {
        recordSaved = true;
        if (Error stamp = wallpaper::Apply(card->Number)) {
          suffix = " (номер на обоях не перерисовался: " + stamp.Message() + ")";
        } else {
          suffix = ", номер на рабочем столе обновлён";
        }
      }
    }
    ui::Sync([this, saved = *card, record, recordSaved, suffix] {
      state = saved;
      // The next save compares with the number the machine now carries.
      if (recordSaved) enrolled = record;
      fixClientLabel->SetText(saved.ClientTitle);
      newClient = nullptr;
      fixStatus->SetText("Сохранено, карточка Битрикс24 обновляется" + suffix);
      fixSaveBtn->SetEnabled(true);
    });
  });
}

void Wizard::startMoveClient() {
  moveMode = true;
  filterClients();
  show(kClientPage);
}

void Wizard::startReinstall() {
  ui::Answer a = ui::MessageBox(mw->hwnd(),
                                "Переустановить агента?\n\nПрежний токен этой машины перестанет работать. "
                                "Чтобы просто исправить номер или клиента, переустановка не нужна.",
                                "Velmo", ui::Icon::Question, ui::Buttons::YesNo);
  if (a != ui::Answer::Yes) return;
  enrolled.reset();
  moveMode = false;
  filterClients();
  show(kClientPage);
}

}  // namespace velmo::app
