// The client and device pages of a big IT-support company, end to end: the
// real velmo-setup.exe against velmo-sim's `big` world (10,000 clients, a
// clinic network with 3,000 cards), driven from outside. What the engineer
// does with lists of thousands: filter, select, Enter and double click,
// type a row's first letters, and get the client the row shows. Every row
// text is read from this process, as a screen reader reads it.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "driver.h"
#include "sim_control.h"
#include "wizard_world.h"

using namespace velmo;
using namespace velmo::e2e;
using namespace velmo::testing;
using Json = nlohmann::json;

namespace {

constexpr char kBig[] = "ГБУЗ «Городская клиническая больница №1»";
constexpr char kTwin[] = "ГБУЗ «Городская клиническая больница №12»";

class WizardBig : public WizardWorld {
 protected:
  void SetUp() override {
    WizardWorld::SetUp();
    Json state = Control("GET", "/_sim/state");
    for (const Json& c : state["clients"]) titles_.push_back(c["title"]);
    for (const Json& d : state["devices"]) {
      if (d["client_id"] == "big" && (d["kind"] == "pc" || d["kind"] == "laptop")) computers_.push_back(d);
    }
    ASSERT_EQ(titles_.size(), 10000u);
    ASSERT_GT(computers_.size(), 2000u);
  }

  void SignIn() {
    Start();
    Click(FindChild(w_, "Button", "Войти через Битрикс24"));
    ASSERT_TRUE(OnPage("Чей это компьютер?"));
    list_ = VisibleChildren(w_, kListClass).at(0).hwnd;
    filter_ = VisibleChildren(w_, "Edit").at(0).hwnd;
  }
  // The titles a search should list, in server order, found the plain way.
  std::vector<std::string> Matching(const std::string& search) const {
    const std::string f = text::ToLower(text::TrimSpace(search));
    std::vector<std::string> out;
    for (const auto& t : titles_) {
      if (text::ToLower(t).find(f) != std::string::npos) out.push_back(t);
    }
    return out;
  }
  // Types `search` and waits for the list to show its rows (their number,
  // then every text when there are few).
  void Filter(const std::string& search) {
    TypeText(filter_, search);
    const auto want = Matching(search);
    ASSERT_TRUE(WaitFor([&] { return ListCount(list_) == static_cast<int>(want.size()); }))
        << search << ": " << ListCount(list_) << " rows, want " << want.size();
    if (want.size() <= 100) {
      EXPECT_EQ(ListItems(list_), want) << search;
    }
  }
  std::string Hint() {
    for (const auto& c : VisibleChildren(w_, "Static")) {
      if (c.text.starts_with("Клиент: ")) return c.text;
    }
    return "<no hint>";
  }

  std::vector<std::string> titles_;
  std::vector<Json> computers_;  // the clinic network's computers and laptops
  HWND list_ = nullptr, filter_ = nullptr;
};

TEST_F(WizardBig, TenThousandRowsAreReadableFilteredAndTheFirstSelected) {
  SignIn();
  ASSERT_EQ(ListCount(list_), 10000);
  EXPECT_EQ(ListSelection(list_), 0);
  EXPECT_EQ(ListItems(list_, 0, 3), std::vector<std::string>(titles_.begin(), titles_.begin() + 3));
  // Rows far from the visible ones answer too: the list asks the wizard.
  EXPECT_EQ(ListItems(list_, 9998, 5), std::vector<std::string>(titles_.end() - 2, titles_.end()));
  EXPECT_EQ(ListItems(list_, 6173, 2), (std::vector<std::string>{kBig, kTwin}));

  struct Case {
    const char* search;
    size_t atLeast, atMost;  // the rows it must give
  } cases[] = {
      {"о", 5000, 9999},                           // nearly all
      {"  КЛИНИЧЕСКАЯ больница №1 ", 2, 2},          // trimmed, case folded
      {"больница №12", 1, 1},
      {"ромашка", 10, 200},                         // a few, found anywhere in the title
      {"g06173", 0, 0},                             // codes are not searched
      {"нет такого клиента", 0, 0},
      {"", 10000, 10000},
  };
  HWND next = FindChild(w_, "Button", "Далее");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    Filter(c.search);
    const int rows = ListCount(list_);
    EXPECT_GE(rows, static_cast<int>(c.atLeast));
    EXPECT_LE(rows, static_cast<int>(c.atMost));
    EXPECT_EQ(ListSelection(list_), rows > 0 ? 0 : -1);
    EXPECT_EQ(IsWindowEnabled(next) != FALSE, rows > 0);
  }
}

TEST_F(WizardBig, TheRowDoubleClickedInAFilteredListIsTheClientChosen) {
  SignIn();
  // Thousands of rows; the twin stands deep among them.
  Filter("о");
  const auto shown = Matching("о");
  const int row = static_cast<int>(std::find(shown.begin(), shown.end(), kTwin) - shown.begin());
  ASSERT_LT(row, static_cast<int>(shown.size()));
  ASSERT_GT(row, 1000);
  EXPECT_EQ(ListItems(list_, row, 1), std::vector<std::string>{kTwin});
  ActivateRow(list_, row);
  ASSERT_TRUE(OnPage("Какая это машина?"));
  EXPECT_EQ(Hint(), std::string("Клиент: ") + kTwin + ". К чему привязать этот компьютер?");
  EXPECT_EQ(Logged("/api/v1/setup/clients/twin/devices").size(), 1u);
  EXPECT_EQ(ListItems(VisibleChildren(w_, kListClass).at(0).hwnd),
            (std::vector<std::string>{"➕  Новый компьютер", "1201   Регистратура"}));
}

TEST_F(WizardBig, EnterOnASelectedRowChoosesItAndTheCardsAreAllListed) {
  SignIn();
  Filter("клиническая больница №1");
  // A click on the second row, then one below the rows: the row stays
  // selected, as in a list box.
  SelectRow(list_, 1);
  EXPECT_EQ(ListSelection(list_), 1);
  RECT client;
  GetClientRect(list_, &client);
  const LPARAM below = MAKELPARAM(20, client.bottom - 4);
  SendMessageW(list_, WM_LBUTTONDOWN, MK_LBUTTON, below);
  SendMessageW(list_, WM_LBUTTONUP, 0, below);
  EXPECT_EQ(ListSelection(list_), 1);
  SelectRow(list_, 0);
  PressKey(list_, VK_RETURN);
  ASSERT_TRUE(OnPage("Какая это машина?"));
  EXPECT_EQ(Hint(), std::string("Клиент: ") + kBig + ". К чему привязать этот компьютер?");

  HWND cards = VisibleChildren(w_, kListClass).at(0).hwnd;
  ASSERT_TRUE(WaitFor([&] { return ListCount(cards) == static_cast<int>(computers_.size()) + 1; }));
  EXPECT_EQ(ListSelection(cards), 0);
  // The last card's row, read from the wizard like every other.
  const Json& last = computers_.back();
  const std::string lastRow = ListItems(cards, ListCount(cards) - 1, 1).at(0);
  const std::string number = last["number"] == "" ? std::string("без номера") : std::string(last["number"]);
  EXPECT_TRUE(lastRow.starts_with(number + "   " + std::string(last["title"]))) << lastRow;

  // Keys move through the cards: a card hides the new-computer fields, row 0
  // brings them back.
  HWND number0 = VisibleChildren(w_, "Edit").at(0).hwnd;
  SelectRow(cards, 0);
  PressKey(cards, VK_END);
  ASSERT_TRUE(WaitFor([&] { return ListSelection(cards) == ListCount(cards) - 1; }));
  EXPECT_TRUE(WaitFor([&] { return !IsWindowVisible(number0); }));
  PressKey(cards, VK_HOME);
  ASSERT_TRUE(WaitFor([&] { return ListSelection(cards) == 0; }));
  EXPECT_TRUE(WaitFor([&] { return IsWindowVisible(number0) != FALSE; }));
}

TEST_F(WizardBig, TypingInTheListJumpsToARowByItsFirstLetters) {
  SignIn();
  SelectRow(list_, 0);  // the list has the focus
  // Letters typed in quick succession search together, from the selected row on.
  for (wchar_t ch : std::wstring(L"nord")) PostMessageW(list_, WM_CHAR, ch, 1);
  int want = -1;
  for (size_t i = 1; i < titles_.size() && want < 0; ++i) {
    if (text::ToLower(titles_[i]).starts_with("nord")) want = static_cast<int>(i);
  }
  ASSERT_GT(want, 0);
  ASSERT_TRUE(WaitFor([&] { return ListSelection(list_) == want; })) << ListSelection(list_);
  EXPECT_EQ(ListItems(list_, want, 1).at(0).substr(0, 6), "Nordic");
}

}  // namespace
