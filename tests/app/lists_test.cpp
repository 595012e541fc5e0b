#include <gtest/gtest.h>

#include <numeric>

#include "app/lists.h"
#include "core/text.h"

using namespace velmo;
using namespace velmo::app;

namespace {

const std::vector<api::ClientRef> kClients = {
    {"1", "ооо Ромашка-Сервис", "ROM-1"},
    {"2", "ИП Петров", "ZX-77"},
    {"3", "АО «РОМАШКА»", "R"},
    {"4", "Ёлка и Ко", "E"},
    {"5", "Baltic Print LLC", "BP"},
    {"6", "ромашка", "X"},
};

// What a search must give, computed the plain way: every title lowered and
// compared afresh.
std::vector<uint32_t> Plain(std::string_view search) {
  const std::string f = text::ToLower(text::TrimSpace(search));
  std::vector<uint32_t> out;
  for (size_t i = 0; i < kClients.size(); ++i) {
    if (text::ToLower(kClients[i].Title).find(f) != std::string::npos) out.push_back(static_cast<uint32_t>(i));
  }
  return out;
}

TEST(ClientIndex, TrimsFoldsCaseAndMatchesTitlesOnly) {
  ClientIndex index(kClients);
  struct Case {
    const char* search;
    std::vector<uint32_t> want;
  } cases[] = {
      {"", {0, 1, 2, 3, 4, 5}},
      {"  ООО ромашка ", {0}},
      {"РОМАШКА", {0, 2, 5}},
      {"ёлка", {3}},
      {"ЁЛКА", {3}},
      {"print llc", {4}},
      {"zx-77", {}},   // the code of "ИП Петров"
      {"rom-1", {}},
      {"\t", {0, 1, 2, 3, 4, 5}},  // white space only is no filter
  };
  for (const auto& c : cases) EXPECT_EQ(index.Filter(c.search), c.want) << c.search;
}

TEST(ClientIndex, TypingAndErasingGiveWhatAFreshSearchGives) {
  // Each step either narrows the last search (a letter typed) or not (a
  // letter erased, the text replaced, the middle edited): the rows are
  // always those of a search from scratch, in server order.
  const char* steps[] = {"р", "ро", "ром", "рома", "ром", "ро", "о", "о ", "о р", "ромашка-", "ромашка-с",
                         "x", "", "ка", "ашка", "мАшКа", " машка", "а", "ab", "a", ""};
  ClientIndex index(kClients);
  for (const char* s : steps) EXPECT_EQ(index.Filter(s), Plain(s)) << "after \"" << s << "\"";
}

TEST(ClientIndex, ManyRowsKeepServerOrder) {
  std::vector<api::ClientRef> many;
  for (int i = 0; i < 5000; ++i) many.push_back({std::to_string(i), i % 3 ? "ООО Вектор " + std::to_string(i) : "ИП Сидоров", ""});
  ClientIndex index(many);
  ASSERT_EQ(index.Filter("").size(), 5000u);
  const auto& rows = index.Filter("вектор 12");
  // 12, 120..129, 1200..1299, and none of them a multiple of 3.
  std::vector<uint32_t> want;
  for (uint32_t i = 0; i < 5000; ++i) {
    if (i % 3 && std::to_string(i).starts_with("12")) want.push_back(i);
  }
  EXPECT_EQ(rows, want);
  EXPECT_EQ(index.Filter("сидоров").size(), 1667u);
}

TEST(DeviceRows, NewComputerFirstThenComputersAndLaptopsWithTheirMarks) {
  std::vector<api::SetupDevice> devices = {
      {.ID = "a", .Number = "", .Title = "Бухгалтерия", .Kind = "pc", .Status = "online"},
      {.ID = "b", .Number = "0042", .Title = "Ноутбук", .Kind = "laptop", .Status = "offline", .HasAgent = true},
      {.ID = "c", .Number = "0007", .Title = "Старый", .Kind = "pc", .Status = "retired", .HasAgent = true},
      {.ID = "d", .Number = "0100", .Title = "Сервер", .Kind = "server", .Status = "online"},
      {.ID = "e", .Number = "0101", .Title = "МФУ", .Kind = "printer"},
      {.ID = "f", .Number = "1", .Title = "Регистр", .Kind = "PC"},  // kinds are exact
  };
  DeviceRows r = MakeDeviceRows(devices);
  EXPECT_EQ(r.rows, (std::vector<std::string>{
                        "➕  Новый компьютер",
                        "без номера   Бухгалтерия",
                        "0042   Ноутбук   · агент уже стоял",
                        "0007   Старый   · снят с обслуживания",
                    }));
  ASSERT_EQ(r.cards.size(), 3u);
  EXPECT_EQ(r.cards[0].ID, "a");
  EXPECT_EQ(r.cards[2].ID, "c");
  EXPECT_EQ(MakeDeviceRows({}).rows, std::vector<std::string>{"➕  Новый компьютер"});
}

}  // namespace
