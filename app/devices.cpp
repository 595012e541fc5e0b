// Page 2: which card this computer belongs to, and the foreign tools found.
#include "app/wizard.h"
#include "deploy/deploy.h"

namespace velmo::app {

void Wizard::fillDevices() {
  deviceList->SetRows(static_cast<int>(deviceRows.size()),
                      [this](int row) -> std::string_view { return deviceRows[static_cast<size_t>(row)]; });
  deviceList->Select(0);
  deviceChanged();
  showFound();
}

void Wizard::deviceChanged() {
  int row = deviceList->Selected();
  bool isNew = row <= 0;
  newBox->SetVisible(isNew);
  if (isNew) numberEdit->Focus();
}

void Wizard::showFound() {
  if (!found.Any()) {
    foundBox->SetVisible(false);
    return;
  }
  std::vector<std::string> names;
  if (!found.RustDesk.empty()) names.push_back(found.RustDesk);
  names.insert(names.end(), found.VNC.begin(), found.VNC.end());
  if (!found.Zabbix.empty()) names.push_back(found.Zabbix);
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
  ui::Window::Batch batch(*mw);
  foundLabel->SetText("На компьютере уже есть: " + joined +
                      "\nСнимите галочку, чтобы не трогать — тогда подключение не заведётся.");
  // The ticks are left as they are: a box keeps the engineer's choice.
  takeRdCheck->SetVisible(!found.RustDesk.empty());
  takeVncCheck->SetVisible(!found.VNC.empty());
  takeZbxCheck->SetVisible(!found.Zabbix.empty());
  foundBox->SetVisible(true);
}

}  // namespace velmo::app
