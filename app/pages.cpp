// The five pages, each built as one expression that reads like its description.
#include "app/rules.h"
#include "app/wizard.h"

namespace velmo::app {

using namespace ui;

namespace {
// Hint lines on the login page use this grey; the key page's hint passes the same Grey(110)
// itself, so changing this constant does not change that one.
const Color kHintGrey = Grey(110);
const Color kVersionGrey = Grey(128);
// Room for "скачано 1023,9 МБ из 1024,0 МБ", so the counter never moves the bar.
constexpr int kProgressTextWidth = 230;
}  // namespace

// Unlike the other pages, this one is not wrapped in Hidden, so it is the page in view when the
// window is built. loginStatus starts empty and is filled by startLogin and afterLogin. startLogin
// disables loginBtn, which comes back only when the sign-in or the client list fails.
ElementPtr Wizard::loginPage() {
  return VBox({},
      MakeLabel({.text = "Установка Velmo", .pt = 16, .bold = true}),
      FixedSpace(8),
      MakeLabel({.text = "Мастер заведёт этот компьютер в учёте, поставит агента службой\n"
                         "и выведет номер на рабочий стол."}),
      FixedSpace(8),
      MakeLabel({.text = "Вход происходит в браузере, на портале Битрикс24.\n"
                         "Пароль мастеру не сообщается и нигде не сохраняется."}),
      MakeLabel({.text = "Окно открывается приватным: ваша сессия не останется\n"
                         "на компьютере клиента, а чужая — не подхватится.",
                 .color = kHintGrey}),
      Expanding(),
      MakeButton({.text = "Войти через Битрикс24", .minWidth = 220, .minHeight = 34,
                  .onClick = [this] { startLogin(); }},
                 &loginBtn),
      MakeLabel({}, &loginStatus),
      Expanding(),
      MakeLabel({.text = kVersionText, .pt = 8, .color = kVersionGrey}));
}

ElementPtr Wizard::clientPage() {
  // Every change of the search text calls filterClients. Activating a row and pressing Далее both
  // go to chooseClient. The row list takes the spare height (factor 2), and the search field takes
  // the spare width beside its fixed label (factors 1 and 0).
  return Hidden(VBox({},
      MakeLabel({.text = "Чей это компьютер?", .pt = 14, .bold = true}),
      HBox(kZeroMargins,
           Stretch(MakeLabel({.text = "Поиск:"}), 0),
           Stretch(MakeLineEdit({.onTextChanged = [this] { filterClients(); }}, &clientFilter), 1)),
      Stretch(MakeRowList({.onActivated = [this] { chooseClient(); }}, &clientList), 2),
      HBox(kZeroMargins,
           Expanding(),
           MakeButton({.text = "Далее", .minWidth = 120, .minHeight = 30, .onClick = [this] { chooseClient(); }},
                      &clientNext))));
}

ElementPtr Wizard::devicePage() {
  // The combo items are copied from the label arrays in their order. The selected index is what
  // kindAt and tariffAt turn back into a kind or tariff, as saveFix and createKey do with their
  // combos, so items and arrays must keep the same order.
  auto kinds = std::vector<std::string>(kKindLabels.begin(), kKindLabels.end());
  auto tariffs = std::vector<std::string>(tariffLabels.begin(), tariffLabels.end());
  // Each selection change in deviceList goes to deviceChanged. newBox and foundBox are stored so
  // that each can be shown or hidden as a whole. foundBox and its three takeover checkboxes start
  // hidden, each box ticked by default.
  return Hidden(VBox({},
      MakeLabel({.text = "Какая это машина?", .pt = 14, .bold = true}),
      MakeLabel({}, &deviceHint),
      Stretch(MakeRowList({.onSelectionChanged = [this] { deviceChanged(); }}, &deviceList), 2),
      Store(GridBox(2, kZeroMargins,
                    MakeLabel({.text = "Номер:"}), MakeLineEdit({.cue = "например ПК-0014"}, &numberEdit),
                    MakeLabel({.text = "Описание:"}), MakeLineEdit({.cue = "кабинет, кому принадлежит"}, &titleEdit),
                    MakeLabel({.text = "Тип:"}), MakeComboBox({.items = kinds}, &kindCombo),
                    MakeLabel({.text = "Тариф:"}), MakeComboBox({.items = tariffs}, &tariffCombo)),
            &newBox),
      MakeCheckBox({.text = "Вывести номер компьютера на рабочий стол", .checked = true}, &wallCheck),
      Store(Hidden(VBox(kZeroMargins,
                        MakeLabel({}, &foundLabel),
                        Hidden(MakeCheckBox({.text = "Перенастроить найденный RustDesk на наш сервер (сменится пароль)",
                                             .checked = true}, &takeRdCheck)),
                        Hidden(MakeCheckBox({.text = "Снять найденный VNC и поставить наш TightVNC", .checked = true},
                                            &takeVncCheck)),
                        Hidden(MakeCheckBox({.text = "Снять найденный агент Zabbix и поставить наш", .checked = true},
                                            &takeZbxCheck)))),
            &foundBox),
      HBox(kZeroMargins,
           MakeButton({.text = "Назад", .minWidth = 100, .minHeight = 30, .onClick = [this] { show(kClientPage); }}),
           Expanding(),
           MakeButton({.text = "Установить", .minWidth = 140, .minHeight = 30, .onClick = [this] { install(); }},
                      &installBtn))));
}

ElementPtr Wizard::installPage() {
  // stateLabel starts with the running text. closeBtn starts disabled with a waiting caption, and
  // its click only closes the main window. wWinMain then ends the process with ExitProcess,
  // without waiting for any background task.
  return Hidden(VBox({},
      MakeLabel({.text = "Установка", .pt = 14, .bold = true}),
      Stretch(MakeTextView(&logBox), 3),
      // The download row comes and goes with every file: its place is kept,
      // so the log pane above it is not laid out again each time.
      Store(KeepPlace(Hidden(HBox(kZeroMargins,
                                  Stretch(MakeLabel({.minWidth = kProgressTextWidth}, &progressLabel), 0),
                                  Stretch(MakeProgressBar(&progressBar), 1)))),
            &progressBox),
      MakeLabel({.text = "Идёт установка…"}, &stateLabel),
      HBox(kZeroMargins,
           Expanding(),
           MakeButton({.text = "Подождите…", .minWidth = 140, .minHeight = 30, .enabled = false,
                       .onClick = [this] { mw->Close(); }},
                      &closeBtn))));
}

ElementPtr Wizard::fixPage() {
  // The same copies as on the device page. openFix sets fixKind and fixTariff through kindIndex
  // and tariffIndex, and saveFix reads them back through kindAt and tariffAt, so these items must
  // keep the arrays' order.
  auto kinds = std::vector<std::string>(kKindLabels.begin(), kKindLabels.end());
  auto tariffs = std::vector<std::string>(tariffLabels.begin(), tariffLabels.end());
  // fixHint, the client label and the fields stay empty until openFix fills them from the fetched
  // card. Сменить… goes to startMoveClient (the client page in move mode), Переустановить агента
  // goes to startReinstall (which asks first), and Сохранить goes to saveFix.
  return Hidden(VBox({},
      MakeLabel({.text = "Этот компьютер уже заведён", .pt = 14, .bold = true}),
      MakeLabel({}, &fixHint),
      FixedSpace(8),
      GridBox(2, kZeroMargins,
              MakeLabel({.text = "Клиент:"}),
              HBox(kZeroMargins,
                   MakeLabel({}, &fixClientLabel),
                   Expanding(),
                   MakeButton({.text = "Сменить…", .minWidth = 110, .minHeight = 26,
                               .onClick = [this] { startMoveClient(); }})),
              MakeLabel({.text = "Номер:"}), MakeLineEdit({}, &fixNumber),
              MakeLabel({.text = "Описание:"}), MakeLineEdit({}, &fixTitle),
              MakeLabel({.text = "Тип:"}), MakeComboBox({.items = kinds}, &fixKind),
              MakeLabel({.text = "Тариф:"}), MakeComboBox({.items = tariffs}, &fixTariff)),
      FixedSpace(6),
      MakeLabel({}, &fixStatus),
      Expanding(),
      HBox(kZeroMargins,
           MakeButton({.text = "Переустановить агента", .minWidth = 190, .minHeight = 30,
                       .onClick = [this] { startReinstall(); }}),
           Expanding(),
           MakeButton({.text = "Сохранить", .minWidth = 140, .minHeight = 32, .onClick = [this] { saveFix(); }},
                      &fixSaveBtn))));
}

}  // namespace velmo::app
