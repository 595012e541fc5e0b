// The toolkit's controls in-process: laid out, each has the room its text needs.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include "ui/controls.h"
#include "ui/window.h"

using namespace velmo;

namespace {

TEST(Controls, CheckBoxesAndButtonsGetTheSizeTheyAskFor) {
  // Long texts of the wizard's own pages; the box of a check box comes on top of its text.
  const char* const texts[] = {
      "Вывести номер компьютера на рабочий стол",
      "Перенастроить найденный RustDesk на наш сервер (сменится пароль)",
      "Снять найденный агент Zabbix и поставить наш",
  };
  ui::CheckBox* checks[3] = {};
  ui::PushButton* button = nullptr;
  auto window = ui::Window::Create({
      .title = "controls",
      .minSize = {200, 100},
      .content = ui::VBox({}, ui::MakeCheckBox({.text = texts[0]}, &checks[0]),
                          ui::MakeCheckBox({.text = texts[1], .checked = true}, &checks[1]),
                          ui::MakeCheckBox({.text = texts[2]}, &checks[2]),
                          ui::MakeButton({.text = "Войти через Битрикс24"}, &button)),
  });
  ASSERT_TRUE(window.ok()) << window.error().Message();
  (*window)->Show();
  auto room = [](HWND h) {
    RECT r;
    GetWindowRect(h, &r);
    SIZE ideal{};
    EXPECT_TRUE(SendMessageW(h, BCM_GETIDEALSIZE, 0, reinterpret_cast<LPARAM>(&ideal)));
    return std::make_pair(static_cast<int>(r.right - r.left), static_cast<int>(ideal.cx));
  };
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(checks[i]->hwnd(), nullptr);
    auto [width, needs] = room(checks[i]->hwnd());
    EXPECT_GE(width, needs) << texts[i];
  }
  auto [width, needs] = room(button->hwnd());
  EXPECT_GE(width, needs);
}

}  // namespace
