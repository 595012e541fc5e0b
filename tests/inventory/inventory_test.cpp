/*
 * Unit tests for the inventory mapping, covering its helpers and the whole Collect pass. The
 * helpers are text cleaning, one-decimal rounding, the memory, disk and processor summaries, the
 * choice of primary address, the address list and decimal parsing. Collect asks a Source for each
 * kind of row and merges the answers into one JSON object. A key is left out whenever its cleaned
 * value is empty. FakeSource answers each query from fixed rows and appends a tag per query, so a
 * test can check both the result and the order of the queries.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "inventory/map.h"

using namespace velmo::inventory;
using nlohmann::json;

namespace {

// 2^30 = 1,073,741,824 bytes; memory is summed in these units while disks are sized in decimal
// gigabytes.
constexpr uint64_t kGiB = uint64_t{1} << 30;
using Adapters = std::vector<win32NetworkAdapterConfiguration>;
using Texts = std::vector<std::string>;

// Rows given by the test; records which queries ran, in order.
struct FakeSource : Source {
  std::vector<win32ComputerSystemProduct> products;
  std::vector<win32BaseBoard> boards;
  std::vector<win32Processor> cpus;
  std::vector<win32PhysicalMemory> memory;
  std::vector<win32DiskDrive> disks;
  std::vector<win32VideoController> video;
  std::vector<win32OperatingSystem> os;
  std::vector<win32ComputerSystem> systems;
  Adapters adapters;
  std::optional<std::string> host;
  std::vector<std::string> calls;

  // Records the query's tag and returns a copy of the rows the test set; an empty vector or
  // nullopt stands for a failed query.
  template <class T>
  T ran(const char* name, const T& rows) {
    calls.push_back(name);
    return rows;
  }
  std::vector<win32ComputerSystemProduct> Products() override { return ran("product", products); }
  std::vector<win32BaseBoard> BaseBoards() override { return ran("board", boards); }
  std::vector<win32Processor> Processors() override { return ran("cpu", cpus); }
  std::vector<win32PhysicalMemory> Memory() override { return ran("memory", memory); }
  std::vector<win32DiskDrive> Disks() override { return ran("disk", disks); }
  std::vector<win32VideoController> VideoControllers() override { return ran("video", video); }
  std::vector<win32OperatingSystem> OperatingSystems() override { return ran("os", os); }
  std::vector<win32ComputerSystem> ComputerSystems() override { return ran("system", systems); }
  Adapters netConfig() override { return ran("net", adapters); }
  std::optional<std::string> Hostname() override { return ran("host", host); }
};

// Matching ignores case, blanks around the text are trimmed first (including U+00A0), and only
// whole-text matches are dropped, so "0" is no value but "00" is kept.
TEST(Clean, PlaceholdersInAnyCaseAndBlanksAreNoValue) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  TO BE FILLED BY O.E.M.  ", ""},
      {"System Product Name", ""},
      {"\tNone\n", ""},
      {"N/A", ""},
      {"0", ""},
      {"\u00a0Unknown\u00a0", ""},  // Unicode blanks are trimmed too
      {"", ""},
      {"   ", ""},
      // Two placeholders joined are not in the table.
      {"To Be Filled By O.E.M. To Be Filled By O.E.M.", "To Be Filled By O.E.M. To Be Filled By O.E.M."},
      {"  Dell Inc. ", "Dell Inc."},  // case kept
      {"00", "00"},
      {"Неизвестно", "Неизвестно"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean(c.in), c.want) << '"' << c.in << '"';
}

TEST(Put, StoresOnlyCleanedNonEmptyText) {
  json m = json::object();
  put(m, "a", "  x ");
  // "Default string" is a placeholder, so b is dropped just like the empty c.
  put(m, "b", "Default string");
  put(m, "c", "");
  EXPECT_EQ(m, (json{{"a", "x"}}));
}

TEST(Round1, OneDecimalHalvesUp) {
  struct Case {
    double in, want;
  } cases[] = {{0, 0}, {2.25, 2.3}, {2.35, 2.4}, {15.94, 15.9}, {0.04, 0.0}, {1.5e11, 1.5e11}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(round1(c.in), c.want) << c.in;
}

TEST(CollectMemory, GroupsLargestFirstWithFastestSpeed) {
  struct Case {
    std::vector<win32PhysicalMemory> rows;
    double gb;
    const char* ram;
  } cases[] = {
      {{{8 * kGiB, 2400}, {4 * kGiB, 2666}, {8 * kGiB, 0}}, 20.0, "20 ГБ (2×8 + 1×4, 2666 МГц)"},
      {{{8 * kGiB, 0}}, 8.0, "8 ГБ (1×8)"},
      // Below 2^30 bytes a module has size 0; whole GiB printed half to even.
      {{{kGiB, 0}, {kGiB / 2, 0}}, 1.5, "2 ГБ (1×1 + 1×0)"},
      {{{2 * kGiB, 0}, {kGiB / 2, 0}}, 2.5, "2 ГБ (1×2 + 1×0)"},
      {{{3 * kGiB, 800}, {kGiB / 2, 0}}, 3.5, "4 ГБ (1×3 + 1×0, 800 МГц)"},
      {{{kGiB / 4, 0}}, 0.3, "0 ГБ (1×0)"},
  };
  for (const Case& c : cases) {
    json m = json::object();
    collectMemory(m, c.rows);
    EXPECT_EQ(m["ram"], c.ram);
    EXPECT_DOUBLE_EQ(m["ram_gb"].get<double>(), c.gb) << c.ram;
  }
  json m = json::object();
  // With no modules nothing is written, not even a zero.
  collectMemory(m, {});
  EXPECT_EQ(m, json::object());
}

TEST(CollectDisks, SortedSizedAndSummedFromRoundedValues) {
  json m = json::object();
  // The last field sets the output order (0, 1, 2); the zero-size reader is dropped though it
  // shares index 0 with the Samsung disk.
  collectDisks(m, {
                      {"USB  Card Reader", 0, "Removable Media", "OK", 0},  // empty reader: left out
                      {"WDC WD10EZEX", 1'040'000'000, "Fixed hard disk media", "OK", 2},
                      {" Unknown ", 1'040'000'000, "Removable Media", "Unknown", 1},
                      {"Samsung SSD", 500'107'862'016, "FIXED", "Pred Fail", 0},
                  });
  // Sizes are bytes over 10^9: 500,107,862,016 gives 500.1 and 1,040,000,000 gives 1.0. A media
  // type containing "fixed" in any case gives type HDD/SSD, and an "Unknown" model is cleaned to
  // "" but the key stays.
  const json want = {
      {"disks",
       {
           {{"model", "Samsung SSD"}, {"gb", 500.1}, {"type", "HDD/SSD"}, {"smart", "Pred Fail"}},
           {{"model", ""}, {"gb", 1.0}},
           {{"model", "WDC WD10EZEX"}, {"gb", 1.0}, {"type", "HDD/SSD"}, {"smart", "OK"}},
       }},
      // 500.1 + 1.0 + 1.0, not the unrounded 502.188
      {"disk_gb", 502.1},
  };
  EXPECT_EQ(m, want) << m.dump();

  json none = json::object();
  // A list holding only empty drives writes nothing, the same as an empty list.
  collectDisks(none, {{"Card Reader", 0, "Removable Media", "OK", 0}});
  collectDisks(none, {});
  EXPECT_EQ(none, json::object());
}

TEST(Numbers, KeepOneDecimalOnTheWire) {
  json m = json::object();
  collectMemory(m, {{16 * kGiB, 0}});
  collectDisks(m, {{"d", 476'940'000'000, "Fixed", "", 0}});
  // The dump sorts keys and keeps one decimal, so 16 GiB is written as 16.0 and 476,940,000,000
  // bytes as 476.9.
  const std::string want =
      R"js({"disk_gb":476.9,"disks":[{"gb":476.9,"model":"d","type":"HDD/SSD"}],"ram":"16 ГБ (1×16)","ram_gb":16.0})js";
  EXPECT_EQ(m.dump(), want);
}

TEST(Collect, ProcessorsCountNameAndCores) {
  struct Case {
    std::vector<win32Processor> cpus;
    json want;
  } cases[] = {
      {{{" Intel(R) Core(TM) i5-8500 ", 6, 6}}, {{"cpu", "Intel(R) Core(TM) i5-8500"}, {"cores", "6C/6T"}}},
      {{{"Xeon E5-2670", 8, 16}, {"Xeon other", 8, 16}}, {{"cpu", "2× Xeon E5-2670"}, {"cores", "16C/32T"}}},
      {{{"Virtual CPU", 0, 4}}, {{"cpu", "Virtual CPU"}}},  // no cores reported: no "cores"
      {{{"Unknown", 0, 0}, {"", 0, 0}}, {{"cpu", "2×"}}},   // name cleaned, then the whole again
      {{}, json::object()},
  };
  for (const Case& c : cases) {
    FakeSource src;
    src.cpus = c.cpus;
    EXPECT_EQ(Collect(src), c.want) << c.want.dump();
  }
}

TEST(Collect, EveryKeyFromItsRowAndQueriesInOrder) {
  FakeSource src;
  // Only the first product row counts; model is vendor then name, and serial is trimmed.
  src.products = {{"OptiPlex 7060 ", "  5XYZ123", " Dell Inc."}, {"second", "ignored", "x"}};
  src.boards = {{"Dell Inc.", "0C96W1"}};
  src.cpus = {{"Intel(R) Core(TM) i5-8500", 6, 6}};
  src.memory = {{8 * kGiB, 2666}};
  src.disks = {{"SSD", 256'060'514'304, "Fixed hard disk media", "OK", 0}};
  src.video = {{"Intel(R) UHD Graphics 630"}, {"ignored"}};
  src.os = {{"Microsoft Windows 10 Pro", "10.0.19045", "19045"}};
  // The hostname comes from Source::Hostname ("pc-17"), not from this row's "PC-17"; only the
  // first field becomes user.
  src.systems = {{"OFFICE\\ivanov", "PC-17", "office.local"}};
  src.host = "pc-17";
  src.adapters = {{{"192.168.1.17", "fe80::1"}, "00:11:22:33:44:55", {"192.168.1.1"}, true, "Ethernet"}};
  const json got = Collect(src);
  const json want = {
      {"model", "Dell Inc. OptiPlex 7060"},
      {"serial", "5XYZ123"},
      {"motherboard", "Dell Inc. 0C96W1"},
      {"cpu", "Intel(R) Core(TM) i5-8500"},
      {"cores", "6C/6T"},
      {"ram_gb", 8.0},
      {"ram", "8 ГБ (1×8, 2666 МГц)"},
      {"disks", {{{"model", "SSD"}, {"gb", 256.1}, {"type", "HDD/SSD"}, {"smart", "OK"}}}},
      {"disk_gb", 256.1},
      {"gpu", "Intel(R) UHD Graphics 630"},
      {"os", "Microsoft Windows 10 Pro (10.0.19045)"},
      {"user", "OFFICE\\ivanov"},
      {"hostname", "pc-17"},
      {"ip", "192.168.1.17"},
      {"mac", "00:11:22:33:44:55"},
  };
  EXPECT_EQ(got, want) << got.dump();
  // The queries run in this order, the host name before the network adapters.
  EXPECT_EQ(src.calls, (Texts{"product", "board", "cpu", "memory", "disk", "video", "os", "system", "host", "net"}));
}

TEST(Collect, PlaceholdersAndEmptyAnswersLeaveKeysOut) {
  FakeSource empty;
  EXPECT_EQ(Collect(empty), json::object());  // every query failed, no host name

  FakeSource src;
  src.products = {{"System Product Name", "System Serial Number", "To Be Filled By O.E.M."}};
  src.boards = {{" ", "Default string"}};
  // With caption and version both blank, os is still written as "()".
  src.os = {{"", " ", ""}};
  src.systems = {{"", "PC", "WORKGROUP"}};
  src.host = "  ";
  // This adapter has only an IPv6 address, so neither ip nor mac is set.
  src.adapters = {{{"fe80::1"}, "00:11:22:33:44:55", {}, true, "IPv6 only"}};
  // The model joins two placeholders and so is kept; the rest are no value.
  EXPECT_EQ(Collect(src), (json{{"model", "To Be Filled By O.E.M. System Product Name"}, {"os", "()"}}));
}

TEST(PrimaryAddress, GatewayWinsElseFirstIPv4) {
  struct Case {
    const char* name;
    Adapters adapters;
    const char* ip;
    const char* mac;
  } cases[] = {
      {"later adapter with gateway",
       {{{"10.0.0.5"}, "AA", {}, true, ""}, {{"fe80::2", "192.168.0.9", "192.168.0.10"}, "BB", {"192.168.0.1"}, true, ""}},
       "192.168.0.9", "BB"},
      {"no gateway: first IPv4, link-local allowed",
       {{{"fe80::1"}, "AA", {"fe80::ff"}, true, ""}, {{"169.254.3.4"}, "BB", {}, true, ""}, {{"10.0.0.5"}, "CC", {}, true, ""}},
       "169.254.3.4", "BB"},
      {"gateway but no IPv4 is passed over", {{{"fe80::1"}, "AA", {"fe80::ff"}, true, ""}, {{"10.0.0.5"}, "CC", {}, true, ""}},
       "10.0.0.5", "CC"},
      {"IPv6 with a dotted tail is not IPv4",
       {{{"fe80::5efe:10.0.0.7"}, "AA", {"10.0.0.1"}, true, ""}, {{"::ffff:10.0.0.8", "10.0.0.9"}, "BB", {}, true, ""}},
       "10.0.0.9", "BB"},
      {"none", {{{"fe80::1"}, "AA", {}, true, ""}}, "", ""},
      {"no adapters", {}, "", ""},
  };
  for (const Case& c : cases) {
    const Primary p = primaryAddress(c.adapters);
    EXPECT_EQ(p.Address, c.ip) << c.name;
    EXPECT_EQ(p.MAC, c.mac) << c.name;
  }
}

TEST(Addresses, RoutedFirstOnceEachNoLinkLocalNoIPv6) {
  const Adapters adapters = {
      {{"10.0.0.5", "169.254.1.1", "fe80::1", "10.0.0.6"}, "AA", {}, true, "no gateway"},
      {{"192.168.0.9", "10.0.0.5", "2001:db8::1"}, "BB", {"192.168.0.1"}, true, "routed"},
      {{"169.254.7.7", "192.168.0.9", "fe80::5efe:172.16.0.1", "172.16.0.1"}, "CC", {"172.16.0.254"}, true, "routed too"},
  };
  // 10.0.0.5 stays in the group of the adapter it was first seen on.
  EXPECT_EQ(Addresses(adapters), (Texts{"192.168.0.9", "172.16.0.1", "10.0.0.5", "10.0.0.6"}));
  EXPECT_EQ(Addresses({}), Texts{});
}

TEST(ParseUnsigned, DecimalTextOnly) {
  // 17179869184 is 16 GiB, 2^34.
  EXPECT_EQ(parseUnsigned("17179869184"), 17179869184u);
  EXPECT_EQ(parseUnsigned("18446744073709551615"), UINT64_MAX);
  // Overflow past UINT64_MAX, a sign, a trailing blank, a hex prefix and empty text all yield
  // nullopt.
  for (const char* bad : {"", "18446744073709551616", "-1", "12 ", "0x10"}) {
    EXPECT_EQ(parseUnsigned(bad), std::nullopt) << bad;
  }
}

}  // namespace
