// Page 1: finding and choosing the client that owns this computer.
#include "api/client.h"
#include "app/task.h"
#include "app/wizard.h"
#include "core/text.h"
#include "ui/dispatch.h"

namespace velmo::app {

void Wizard::filterClients() {
  std::string filter = text::ToLower(text::TrimSpace(clientFilter->Text()));
  shownCl.clear();
  std::vector<std::string> rows;
  for (const auto& c : clients) {
    // Only the title is searched; codes and identifiers are not shown, so
    // matching them would list rows the engineer cannot tell apart.
    if (filter.empty() || text::ToLower(c.Title).find(filter) != std::string::npos) {
      shownCl.push_back(c);
      rows.push_back(c.Title);
    }
  }
  clientList->SetItems(rows);
  if (!rows.empty()) clientList->Select(0);
  clientNext->SetEnabled(!rows.empty());
}

void Wizard::chooseClient() {
  int row = clientList->Selected();
  if (row < 0 || row >= static_cast<int>(shownCl.size())) return;
  client = shownCl[static_cast<size_t>(row)];
  if (moveMode) {
    moveMode = false;
    newClient = &client;
    fixClientLabel->SetText(client.Title + " (не сохранено)");
    fixStatus->SetText("Клиент выбран. Нажмите «Сохранить», чтобы перенести машину.");
    show(kFixPage);
    return;
  }
  if (issueKey) {
    openKeyPage();
    return;
  }
  deviceHint->SetText("Клиент: " + client.Title + ". К чему привязать этот компьютер?");
  const unsigned asked = ++devicesAsked;
  Go([this, base = api, token = session, id = client.ID, asked] {
    auto list = api::New(base, token).SetupDevices(id, "");
    ui::Sync([this, list = std::move(list), asked] {
      if (asked != devicesAsked) return;  // superseded by a later choice
      if (!list.ok()) {
        fail(Errorf("список техники клиента: %w", list.error()));
        return;
      }
      devices = *list;
      fillDevices();
      show(kDevicePage);
    });
  });
}

}  // namespace velmo::app
