// Page 5: a roll-out key for the chosen client. The engineer decides here,
// once, what the device page decides for one computer; the key file carries
// it to every computer a deployment engine runs velmo-setup on.
#include "api/client.h"
#include "app/rules.h"
#include "app/task.h"
#include "app/wizard.h"
#include "core/format.h"
#include "core/text.h"
#include "rollout/key_file.h"
#include "rollout/system.h"
#include "ui/dispatch.h"
#include "ui/file_dialog.h"
#include "ui/msgbox.h"
#include "win/files.h"
#include "win/wide.h"

namespace velmo::app {

using namespace ui;

namespace {

constexpr const char kCaption[] = "Velmo";
// A key lives at most this many days. createKey sends days times 24 as hours, so the server gets
// 24 to 720 hours.
constexpr int kMaxDays = 30;
constexpr int kDefaultDays = 7;
// The bounds and default of the count field. The count goes to CreateRolloutKey as the key's
// number of uses.
constexpr int kMaxComputers = 10000;
constexpr int kDefaultComputers = 50;
// How many bad lines of a numbers file the warning names.
constexpr size_t kProblemsShown = 12;
// Shown in place of a file name until chooseNumbersFile takes a file.
constexpr char kNoNumbers[] = "не выбран — номером станет имя компьютера";

// A whole number from `min` to `max`, or nothing.
std::optional<int> boundedNumber(const std::string& text, int min, int max) {
  const std::string t = text::TrimSpace(text);
  // At most six characters after trimming, so v stays below one million and cannot overflow int.
  // Signs, inner spaces and decimal points fail the digit test. Example: " 07 " trims to "07" and
  // gives 7; "1234567" is refused for its length, and "0" for being below a min of 1.
  if (t.empty() || t.size() > 6) return std::nullopt;
  int v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < min || v > max) return std::nullopt;
  return v;
}

}  // namespace

ElementPtr Wizard::keyPage() {
  auto kinds = std::vector<std::string>(kKindLabels.begin(), kKindLabels.end());
  auto tariffs = std::vector<std::string>(tariffLabels.begin(), tariffLabels.end());
  auto page = Hidden(VBox({},
      MakeLabel({.text = "Ключ для массовой установки", .pt = 14, .bold = true}),
      MakeLabel({}, &keyClient),
      MakeLabel({.text = "По ключу Velmo ставится без инженера — групповой политикой, Intune, PDQ или Ansible.\n"
                         "Файл ключа — секрет: храните его там, где его читают только компьютеры.",
                 .color = Grey(110)}),
      GridBox(2, kZeroMargins,
              MakeLabel({.text = "Срок, дней:"}), MakeLineEdit({}, &keyDays),
              MakeLabel({.text = "Сколько компьютеров:"}), MakeLineEdit({}, &keyCount),
              MakeLabel({.text = "Тип:"}), MakeComboBox({.items = kinds}, &keyKind),
              MakeLabel({.text = "Тариф:"}), MakeComboBox({.items = tariffs}, &keyTariff),
              MakeLabel({.text = "Номера компьютеров:"}),
              HBox(kZeroMargins,
                   Stretch(MakeLabel({.text = kNoNumbers}, &keyNumbersLabel), 1),
                   MakeButton({.text = "Выбрать…", .minWidth = 100, .minHeight = 26,
                               .onClick = [this] { chooseNumbersFile(); }}))),
      MakeCheckBox({.text = "Выводить номер на рабочий стол", .checked = true}, &keyWallCheck),
      MakeCheckBox({.text = "Заменять найденные VNC, RustDesk и Zabbix", .checked = true}, &keyReplaceCheck),
      MakeLabel({}, &keyStatus),
      Stretch(Hidden(MakeTextView(&keyResult)), 1),
      Expanding(),
      HBox(kZeroMargins,
           MakeButton({.text = "Назад", .minWidth = 100, .minHeight = 30, .onClick = [this] { show(kClientPage); }}),
           Expanding(),
           MakeButton({.text = "Создать ключ…", .minWidth = 140, .minHeight = 30, .onClick = [this] { createKey(); }},
                      &keyCreateBtn))));
  // The defaults are set only after the page is built, because keyDays and keyCount are filled in
  // by MakeLineEdit while the expression above runs.
  keyDays->SetText(std::to_string(kDefaultDays));
  keyCount->SetText(std::to_string(kDefaultComputers));
  return page;
}

// Each visit clears the status, hides the previous result and re-enables the button. Days, count,
// type, tariff, the checkboxes and the chosen numbers keep what they last held.
void Wizard::openKeyPage() {
  keyClient->SetText("Клиент: " + client.Title);
  keyStatus->SetText("");
  keyResult->SetVisible(false);
  keyCreateBtn->SetEnabled(true);
  show(kKeyPage);
}

void Wizard::chooseNumbersFile() {
  std::optional<std::string> path = OpenFileDialog(
      mw->hwnd(), {.title = "Номера компьютеров",
                   .types = {{"Списки «имя;номер;описание» (*.txt; *.csv)", "*.txt;*.csv"}, {"Все файлы", "*.*"}}});
  // A cancelled dialog changes nothing.
  if (!path) return;
  Result<std::string> text = win::ReadFile(win::Wide(*path));
  if (!text) {
    ui::MessageBox(mw->hwnd(), Format("Файл %s не читается: %v", *path, text.error()), kCaption, ui::Icon::Warning);
    return;
  }
  rollout::NumbersFile parsed = rollout::ParseNumbers(*text);
  // A file with any bad line is refused whole. Example: with 15 problems, the first 12 lines are
  // listed and then «…и ещё 3».
  if (!parsed.problems.empty()) {
    std::string list;
    for (size_t i = 0; i < parsed.problems.size() && i < kProblemsShown; ++i) list += "\n" + parsed.problems[i];
    if (parsed.problems.size() > kProblemsShown) {
      list += Format("\n…и ещё %d", parsed.problems.size() - kProblemsShown);
    }
    // The earlier choice stays as it was.
    ui::MessageBox(mw->hwnd(), Format("В файле %s есть ошибки, он не взят:%s", *path, list), kCaption,
                   ui::Icon::Warning);
    return;
  }
  // Only a clean parse replaces the numbers and the path. The label then shows the path and how
  // many numbers were read.
  keyNumbers = std::move(parsed.numbers);
  keyNumbersPath = *path;
  keyNumbersLabel->SetText(Format("%s — компьютеров: %d", *path, keyNumbers.size()));
}

void Wizard::createKey() {
  // Days are checked before the count, so only the first bad field is reported and focused.
  // Nothing is sent and no dialog opens until both pass.
  const std::optional<int> days = boundedNumber(keyDays->Text(), 1, kMaxDays);
  if (!days) {
    ui::MessageBox(mw->hwnd(), Format("Срок — целое число дней от 1 до %d.", kMaxDays), kCaption, ui::Icon::Warning);
    keyDays->Focus();
    return;
  }
  const std::optional<int> count = boundedNumber(keyCount->Text(), 1, kMaxComputers);
  if (!count) {
    ui::MessageBox(mw->hwnd(), Format("Сколько компьютеров — целое число от 1 до %d.", kMaxComputers), kCaption,
                   ui::Icon::Warning);
    keyCount->Focus();
    return;
  }
  std::optional<std::string> path =
      SaveFileDialog(mw->hwnd(), {.title = "Куда сохранить ключ",
                                  .types = {{"Ключ массовой установки (*.json)", "*.json"}},
                                  .fileName = "velmo-rollout-key.json",
                                  .defaultExt = "json"});
  // Cancelling the save dialog leaves the page as it was, with the button still enabled.
  if (!path) return;

  // The file is filled on the window thread from the current controls and copied into the task, so
  // later edits on the page do not reach this key.
  rollout::KeyFile file;
  file.API = api;
  file.ClientID = client.ID;
  file.ClientTitle = client.Title;
  file.Kind = kindAt(keyKind->Selected());
  file.Tariff = tariffAt(keyTariff->Selected());
  file.Wallpaper = keyWallCheck->Checked();
  file.ReplaceFound = keyReplaceCheck->Checked();
  file.numbers = keyNumbers;
  // The button stays disabled while the task runs, and every outcome below re-enables it.
  keyCreateBtn->SetEnabled(false);
  keyResult->SetVisible(false);
  keyStatus->SetText("Создаю ключ…");
  // Example: 7 days and 50 computers send 168 hours and 50 uses.
  Go([this, base = api, token = session, file, path = *path, hours = *days * 24, uses = *count]() mutable {
    const api::Client c = api::New(base, token);
    auto key = c.CreateRolloutKey(file.ClientID, hours, uses);
    if (!key) {
      ui::Sync([this, text = "Ключ не создан: " + key.error().Message()] {
        keyStatus->SetText(text);
        keyCreateBtn->SetEnabled(true);
      });
      return;
    }
    file.Key = key->Key;
    file.ExpiresAt = key->ExpiresAt;
    // The key is created before the file is written. If writing fails, the key is revoked, and the
    // status names both the write error and whether the revoke worked.
    if (Error err = rollout::WriteSecretFile(path, rollout::KeyFileText(file))) {
      // A key whose file was not written must not stay valid anywhere.
      Error revoked = c.RevokeRolloutKey(key->ID);
      std::string text = Format("Файл ключа не записан (%v); ", err) +
                         (revoked ? Format("отозвать ключ не вышло: %v", revoked) : std::string("ключ отозван."));
      ui::Sync([this, text] {
        keyStatus->SetText(text);
        keyCreateBtn->SetEnabled(true);
      });
      return;
    }
    // The log line carries the key's ID and expiry but not file.Key, which goes only into the
    // file.
    logf("ключ массовой установки %s для клиента %s: до %s, компьютеров %d, файл %s", key->ID, file.ClientTitle,
         key->ExpiresAt, uses, path);
    // The path is quoted in the command so that a path with spaces stays one argument.
    const std::string result = Format(
        "Файл ключа: %s\r\nДействует до: %s\r\nКоманда: velmo-setup.exe /unattended /keyfile \"%s\"", path,
        key->ExpiresAt, path);
    ui::Sync([this, result] {
      keyStatus->SetText("Ключ создан. Файл читают только администраторы и SYSTEM этого компьютера.");
      keyResult->SetText(result);
      keyResult->SetVisible(true);
      keyCreateBtn->SetEnabled(true);
    });
  });
}

}  // namespace velmo::app
