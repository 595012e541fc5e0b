// Page 4: the card of an already enrolled computer.
#include "api/client.h"
#include "app/rules.h"
#include "app/task.h"
#include "app/wizard.h"
#include "ui/dispatch.h"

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

}  // namespace velmo::app
