// The toolkit's controls in-process: laid out, each has the room its text needs.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ui/controls.h"
#include "ui/dispatch.h"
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

TEST(Controls, RowListAnswersEveryReaderWithinItsBufferAndReportsOnlyTheEngineersSelection) {
  const std::vector<std::string> rows = {"Ромашка", "ab😀cd", "Петров"};
  ui::RowList* list = nullptr;
  int changes = 0;
  auto window = ui::Window::Create({
      .title = "rows",
      .minSize = {300, 200},
      .content = ui::VBox({}, ui::MakeRowList({.onSelectionChanged = [&] { ++changes; }}, &list)),
  });
  ASSERT_TRUE(window.ok()) << window.error().Message();
  (*window)->Show();
  list->SetRows(3, [&](int row) -> std::string_view { return rows[static_cast<size_t>(row)]; });
  ASSERT_EQ(SendMessageW(list->hwnd(), LVM_GETITEMCOUNT, 0, 0), 3);

  // A reader's buffer of `room` characters gets the text cut to fit, never
  // half of a character made of two UTF-16 units.
  auto read = [&](int row, int room) {
    std::wstring buf(static_cast<size_t>(room) + 8, L'#');
    LVITEMW item{};
    item.pszText = buf.data();
    item.cchTextMax = room;
    LRESULT n = SendMessageW(list->hwnd(), LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    EXPECT_EQ(buf[static_cast<size_t>(room)], L'#') << "written past the buffer";
    return std::wstring(item.pszText, static_cast<size_t>(n));
  };
  EXPECT_EQ(read(0, 64), L"Ромашка");
  EXPECT_EQ(read(0, 4), L"Ром");
  EXPECT_EQ(read(1, 4), L"ab");  // the emoji would need two more units
  EXPECT_EQ(read(1, 5), L"ab😀");
  EXPECT_EQ(read(2, 1), L"");

  // The program's own selection is not reported; a change from elsewhere is.
  list->Select(2);
  EXPECT_EQ(list->Selected(), 2);
  EXPECT_EQ(changes, 0);
  LVITEMW state{};
  state.stateMask = state.state = LVIS_SELECTED | LVIS_FOCUSED;
  SendMessageW(list->hwnd(), LVM_SETITEMSTATE, 1, reinterpret_cast<LPARAM>(&state));
  EXPECT_EQ(list->Selected(), 1);
  EXPECT_EQ(changes, 1);

  // As many other rows: the list asks for their texts again.
  UpdateWindow(list->hwnd());
  list->SetRows(3, [&](int row) -> std::string_view { return rows[2 - static_cast<size_t>(row)]; });
  EXPECT_TRUE(GetUpdateRect(list->hwnd(), nullptr, FALSE)) << "the old rows stay on screen";
  EXPECT_EQ(read(0, 64), L"Петров");
  EXPECT_EQ(list->Selected(), -1);

  // New rows: nothing selected until the program selects again.
  list->SetRows(2, [&](int row) -> std::string_view { return rows[static_cast<size_t>(row)]; });
  EXPECT_EQ(list->Selected(), -1);
  list->Select(5);  // no such row
  EXPECT_EQ(list->Selected(), -1);
  EXPECT_EQ(changes, 1);
}

TEST(Controls, RowListGainsAndLosesItsScrollBarWithOneFrameChangeAndNoHorizontalBar) {
  ui::RowList* list = nullptr;
  auto window = ui::Window::Create({
      .title = "bar",
      .minSize = {300, 200},
      .content = ui::VBox({}, ui::MakeRowList({}, &list)),
  });
  ASSERT_TRUE(window.ok()) << window.error().Message();
  (*window)->Show();
  const std::string row = "ООО «Ромашка»";
  auto text = [&](int) -> std::string_view { return row; };
  // Every change of the list's frame (a scroll bar shown or hidden) and
  // every paint of it are counted.
  struct Counts {
    int frames = 0;
    int framePaints = 0;
  } counts;
  auto count = [](HWND h, UINT m, WPARAM w, LPARAM l, UINT_PTR, DWORD_PTR ref) -> LRESULT {
    auto* c = reinterpret_cast<Counts*>(ref);
    if (m == WM_NCCALCSIZE && w) ++c->frames;
    if (m == WM_NCPAINT) ++c->framePaints;
    return DefSubclassProc(h, m, w, l);
  };
  ASSERT_TRUE(SetWindowSubclass(list->hwnd(), count, 1, reinterpret_cast<DWORD_PTR>(&counts)));
  const HWND h = list->hwnd();
  auto fits = [&](const char* when) {
    const LONG style = GetWindowLongW(h, GWL_STYLE);
    EXPECT_EQ(style & WS_HSCROLL, 0) << when;
    RECT client;
    GetClientRect(h, &client);
    EXPECT_EQ(SendMessageW(h, LVM_GETCOLUMNWIDTH, 0, 0), client.right - client.left) << when;
  };
  list->SetRows(2, text);
  UpdateWindow(h);
  counts = {};
  list->SetRows(5000, text);  // the vertical bar appears
  EXPECT_EQ(counts.frames, 1);
  EXPECT_NE(GetWindowLongW(h, GWL_STYLE) & WS_VSCROLL, 0);
  fits("with the bar");
  // The list stays shown, its bar has the new range, and rows and frame
  // are painted afterwards.
  EXPECT_TRUE(IsWindowVisible(h));
  SCROLLINFO bar{sizeof bar, SIF_RANGE};
  ASSERT_TRUE(GetScrollInfo(h, SB_VERT, &bar));
  EXPECT_EQ(bar.nMax, 4999);
  EXPECT_TRUE(GetUpdateRect(h, nullptr, FALSE)) << "the old rows stay on screen";
  UpdateWindow(h);
  EXPECT_GE(counts.framePaints, 1) << "the old scroll bar stays on screen";
  // A thousand rows fewer leave the smallest thumb at the top: only the
  // rows are painted again. A few dozen rows give the thumb another length.
  counts = {};
  list->SetRows(4000, text);
  ASSERT_TRUE(GetScrollInfo(h, SB_VERT, &bar));
  EXPECT_EQ(bar.nMax, 3999);
  EXPECT_TRUE(GetUpdateRect(h, nullptr, FALSE));
  UpdateWindow(h);
  EXPECT_EQ(counts.framePaints, 0);
  list->SetRows(static_cast<int>(SendMessageW(h, LVM_GETCOUNTPERPAGE, 0, 0)) * 2, text);
  UpdateWindow(h);
  EXPECT_GE(counts.framePaints, 1) << "the old thumb stays on screen";
  counts = {};
  list->SetRows(0, text);  // and goes
  EXPECT_EQ(counts.frames, 1);
  fits("without the bar");
  // A list away with its page stays away when its rows change.
  ShowWindow(h, SW_HIDE);
  list->SetRows(3, text);
  EXPECT_FALSE(IsWindowVisible(h));
  EXPECT_EQ(SendMessageW(h, LVM_GETITEMCOUNT, 0, 0), 3);
  RemoveWindowSubclass(h, count, 1);
}

TEST(Layout, ARowThatKeepsItsPlaceComesAndGoesWithoutMovingTheRest) {
  ui::TextView* log = nullptr;
  ui::Label* below = nullptr;
  ui::Element* row = nullptr;
  auto window = ui::Window::Create({
      .title = "keep",
      .minSize = {300, 240},
      .content = ui::VBox({}, ui::Stretch(ui::MakeTextView(&log), 1),
                          ui::Store(ui::KeepPlace(ui::Hidden(ui::HBox(ui::kZeroMargins, ui::MakeLabel({.text = "скачано"}),
                                                                      ui::MakeProgressBar()))),
                                    &row),
                          ui::MakeLabel({.text = "Идёт установка…"}, &below)),
  });
  ASSERT_TRUE(window.ok()) << window.error().Message();
  (*window)->Show();
  auto place = [](HWND h) {
    RECT r;
    GetWindowRect(h, &r);
    return std::vector<LONG>{r.left, r.top, r.right, r.bottom};
  };
  const auto logBefore = place(log->hwnd()), belowBefore = place(below->hwnd());
  // The hidden row already holds its space between the two.
  EXPECT_GT(belowBefore[1] - logBefore[3], 2 * ui::Scale(ui::kDefaultSpacing, (*window)->dpi()));
  for (bool shown : {true, false, true}) {
    row->SetVisible(shown);
    EXPECT_EQ(place(log->hwnd()), logBefore) << shown;
    EXPECT_EQ(place(below->hwnd()), belowBefore) << shown;
  }
}

TEST(Dispatch, ABurstOfResultsLetsOtherThreadsBeAnsweredBetweenItsSlices) {
  auto window = ui::Window::Create({.title = "burst", .minSize = {200, 100}, .content = ui::VBox({})});
  ASSERT_TRUE(window.ok()) << window.error().Message();
  (*window)->Show();
  ui::InstallDispatcher();
  constexpr int kBurst = 40;
  constexpr auto kEach = std::chrono::milliseconds(10);
  std::atomic<int> ran{0};
  std::vector<int> order;
  for (int i = 0; i < kBurst; ++i) {
    ui::Sync([&, i] {
      std::this_thread::sleep_for(kEach);
      order.push_back(i);
      ++ran;
    });
  }
  // Another thread asks the window while the burst is being applied: the
  // answer comes between two slices, not after the whole burst.
  std::atomic<int> ranAtAnswer{-1};
  HWND hwnd = (*window)->hwnd();
  std::thread asker([&] {
    while (ran.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    DWORD_PTR result = 0;
    SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &result);
    ranAtAnswer = ran.load();
  });
  MSG msg;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ran.load() < kBurst && std::chrono::steady_clock::now() < limit) {
    if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    else MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  asker.join();
  ui::ShutdownDispatcher();
  ASSERT_EQ(ran.load(), kBurst);
  EXPECT_LT(ranAtAnswer.load(), kBurst);
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

}  // namespace
