// Collect, Addresses and primaryAddress against Wine's own WMI. The values
// are Wine's (the host's CPU, a generic board and disk), so the test checks
// keys and shapes, not vendor strings.
#include <gtest/gtest.h>

#include <objbase.h>
#include <windows.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "inventory/inventory.h"

using namespace velmo::inventory;
using nlohmann::json;

namespace {

bool IsDottedQuad(const std::string& a) {
  static const std::regex quad(R"(^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$)");
  return std::regex_match(a, quad);
}

TEST(Collect, KeysWineProvidesWithTheirShapes) {
  const json m = Collect();
  SCOPED_TRACE(m.dump(2));
  for (const char* key : {"cpu", "cores", "ram_gb", "ram", "os", "hostname"}) EXPECT_TRUE(m.contains(key)) << key;
  for (const auto& [key, value] : m.items()) {
    if (key == "ram_gb" || key == "disk_gb") {
      EXPECT_TRUE(value.is_number_float()) << key;
      EXPECT_GE(value.get<double>(), 0) << key;
    } else if (key == "disks") {
      ASSERT_TRUE(value.is_array());
      EXPECT_FALSE(value.empty());
      for (const json& d : value) {
        EXPECT_TRUE(d.at("model").is_string());
        EXPECT_GT(d.at("gb").get<double>(), 0);
      }
    } else {
      // Every text is cleaned: not empty, no blanks at the ends.
      ASSERT_TRUE(value.is_string()) << key;
      const std::string s = value.get<std::string>();
      EXPECT_FALSE(s.empty()) << key;
      EXPECT_NE(s.front(), ' ') << key;
      EXPECT_NE(s.back(), ' ') << key;
    }
  }
  EXPECT_TRUE(std::regex_match(m.value("cores", ""), std::regex(R"(^\d+C/\d+T$)")));
  EXPECT_GT(m.value("ram_gb", 0.0), 0);
  EXPECT_TRUE(std::regex_match(m.value("ram", ""), std::regex(R"(^\d+ ГБ \(\d+×\d+( \+ \d+×\d+)*(, \d+ МГц)?\)$)")))
      << m.value("ram", "");
  EXPECT_TRUE(std::regex_match(m.value("os", ""), std::regex(R"(^.* \(.*\)$)")));
  if (m.contains("ip")) {
    EXPECT_TRUE(IsDottedQuad(m["ip"].get<std::string>()));
  }
}

TEST(Addresses, IPv4OnlyNoLinkLocalNoRepeats) {
  const std::vector<std::string> list = Addresses();
  const std::set<std::string> unique(list.begin(), list.end());
  EXPECT_EQ(unique.size(), list.size());
  for (const std::string& a : list) {
    EXPECT_TRUE(IsDottedQuad(a)) << a;
    EXPECT_FALSE(a.starts_with("169.254.")) << a;
  }
  // Any listed address means the primary one exists and is among them or link-local.
  const Primary p = primaryAddress();
  if (!list.empty()) {
    ASSERT_FALSE(p.Address.empty());
    EXPECT_TRUE(std::find(list.begin(), list.end(), p.Address) != list.end() || p.Address.starts_with("169.254."));
  }
  if (!p.Address.empty()) {
    EXPECT_EQ(Collect().value("ip", ""), p.Address);
  }
}

// Each call balances its own COM initialisation: a thread without COM has
// none afterwards, and a thread in the other apartment kind keeps its own.
TEST(Com, InitialisedAndReleasedPerCall) {
  const std::vector<std::string> want = Addresses();

  std::thread([&] {
    EXPECT_EQ(Addresses(), want);
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    EXPECT_EQ(hr, S_OK) << "COM was left initialised on the thread";
    if (SUCCEEDED(hr)) CoUninitialize();
  }).join();

  std::thread([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(Addresses(), want);  // the queries run in the thread's own apartment
    // Still the apartment this thread made, counted once.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    CoUninitialize();
    CoUninitialize();
  }).join();
}

}  // namespace
