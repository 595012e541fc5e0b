// Page 1: finding and choosing the client that owns this computer.
#include "api/client.h"
#include "app/task.h"
#include "app/wizard.h"
#include "deploy/system.h"
#include "ui/dispatch.h"

namespace velmo::app {

void Wizard::filterClients() {
  // The titles were lowered when the list arrived; a keystroke only compares,
  // and the list asks for the texts of the rows it shows.
  const size_t shown = shownCl.Filter(clientFilter->Text()).size();
  clientList->SetRows(static_cast<int>(shown), [this](int row) -> std::string_view {
    return clients[shownCl.Shown()[static_cast<size_t>(row)]].Title;
  });
  if (shown > 0) clientList->Select(0);
  clientNext->SetEnabled(shown > 0);
}

void Wizard::chooseClient() {
  const int row = clientList->Selected();
  const auto& shown = shownCl.Shown();
  if (row < 0 || row >= static_cast<int>(shown.size())) return;
  client = clients[shown[static_cast<size_t>(row)]];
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
    // The rows and the foreign tools are made here, so the window only shows them.
    std::optional<DeviceRows> rows;
    deploy::Found tools;
    if (list.ok()) {
      rows = MakeDeviceRows(*list);
      tools = deploy::Detect();
    }
    ui::Sync([this, list = std::move(list), rows = std::move(rows), tools = std::move(tools), asked]() mutable {
      if (asked != devicesAsked) return;  // superseded by a later choice
      if (!list.ok()) {
        fail(Errorf("список техники клиента: %w", list.error()));
        return;
      }
      devices = std::move(*list);
      shownDv = std::move(rows->cards);
      deviceRows = std::move(rows->rows);
      found = std::move(tools);
      fillDevices();
      show(kDevicePage);
    });
  });
}

}  // namespace velmo::app
