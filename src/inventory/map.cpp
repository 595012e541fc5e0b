/*
 * Maps WMI rows onto the inventory JSON without touching Windows. Collect asks a Source for each
 * class in turn and writes a key only when its cleaned text is not empty, so a missing value
 * leaves no key. clean drops firmware filler texts, and collectMemory and collectDisks turn sizes
 * into rounded gigabytes and summaries. primaryAddress and Addresses pick IPv4 addresses from the
 * adapter rows.
 */
#include "inventory/map.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>

#include "core/format.h"
#include "core/text.h"

namespace velmo::inventory {
namespace {

// Texts firmware and drivers put where they have no value.
constexpr std::array<std::string_view, 13> kJunk = {
    "",
    "not specified",
    "not available",
    "none",
    "default string",
    "to be filled by o.e.m.",
    "system serial number",
    "system product name",
    "base board serial number",
    "chassis serial number",
    "unknown",
    "n/a",
    "0",
};

constexpr double kGiB = 1073741824.0;  // 2^30
constexpr double kGB = 1e9;

// The nearest whole number, an exact half to the even neighbour (as "%.0f"
// prints), done here so the C runtime's printf cannot decide it.
uint64_t nearestEven(double x) {
  const double f = std::floor(x);
  const double d = x - f;
  double r = f;
  // Example: 15.5 has floor 15, which is odd, so it becomes 16; 14.5 stays 14; 14.6 becomes 15.
  if (d > 0.5 || (d == 0.5 && std::fmod(f, 2.0) != 0.0)) r = f + 1;
  return static_cast<uint64_t>(r);
}

// Dotted IPv4 form: exactly three dots. An IPv6 address may end in a dotted
// IPv4 part ("fe80::5efe:10.0.0.5" of a tunnel adapter, "::ffff:10.0.0.5"),
// so a colon rules it out.
bool isIPv4(std::string_view a) {
  return std::count(a.begin(), a.end(), '.') == 3 && a.find(':') == std::string_view::npos;
}

}  // namespace

// Junk is matched after trimming and in lower case, but the text returned keeps its case: " Not
// Specified " gives an empty text, " Dell " gives "Dell".
std::string clean(std::string_view s) {
  std::string t = text::TrimSpace(s);
  const std::string lower = text::ToLower(t);
  if (std::find(kJunk.begin(), kJunk.end(), lower) != kJunk.end()) return {};
  return t;
}

void put(nlohmann::json& m, const char* key, std::string_view s) {
  std::string v = clean(s);
  if (!v.empty()) m[key] = std::move(v);
}

// Rounds to one decimal, halves upward for positive values: 7.96 gives trunc(80.1)/10 = 8.0, and
// 7.94 gives 7.9.
double round1(double x) { return std::trunc(x * 10 + 0.5) / 10; }

void collectMemory(nlohmann::json& m, const std::vector<win32PhysicalMemory>& rows) {
  if (rows.empty()) return;
  uint64_t total = 0;
  uint32_t speed = 0;
  std::map<uint64_t, int, std::greater<>> groups;  // module size -> modules, largest first
  for (const auto& r : rows) {
    total += r.Capacity;
    // Modules are grouped by whole GiB, cut down, so a module under 1 GiB falls into group 0.
    groups[r.Capacity >> 30]++;
    speed = std::max(speed, r.Speed);
  }
  const double gib = static_cast<double>(total) / kGiB;
  m["ram_gb"] = round1(gib);
  std::string joined;
  for (const auto& [size, count] : groups) {
    if (!joined.empty()) joined += " + ";
    joined += Format("%d×%d", count, size);
  }
  // Example: two 8 GiB modules and one 4 GiB module at 3200 MHz give ram_gb 20 and "20 ГБ (2×8 +
  // 1×4, 3200 МГц)". The speed part is left out when every Speed is 0.
  std::string summary = Format("%d ГБ (%s", nearestEven(gib), joined);
  if (speed != 0) summary += Format(", %d МГц", speed);
  summary += ")";
  m["ram"] = summary;
}

void collectDisks(nlohmann::json& m, std::vector<win32DiskDrive> rows) {
  // Stable, so drives WMI reports with the same index keep its order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const win32DiskDrive& a, const win32DiskDrive& b) { return a.Index < b.Index; });
  nlohmann::json list = nlohmann::json::array();
  double sum = 0;
  for (const auto& r : rows) {
    if (r.Size == 0) continue;  // an empty card reader and the like
    nlohmann::json d = nlohmann::json::object();
    d["model"] = clean(r.Model);
    // Disk sizes are decimal GB, unlike RAM's GiB. disk_gb sums the already rounded values, e.g.
    // 500.1 + 1000.2 gives 1500.3.
    const double gb = round1(static_cast<double>(r.Size) / kGB);
    d["gb"] = gb;
    if (text::ToLower(r.MediaType).find("fixed") != std::string::npos) d["type"] = "HDD/SSD";
    if (std::string status = clean(r.Status); !status.empty()) d["smart"] = status;
    list.push_back(std::move(d));
    sum += gb;
  }
  // With no drive of non-zero size, neither disks nor disk_gb is written.
  if (list.empty()) return;
  m["disks"] = std::move(list);
  m["disk_gb"] = round1(sum);
}

// Each adapter is judged by its first IPv4 address. The first adapter with a gateway wins at once;
// otherwise the first adapter with any IPv4 address, link-local included, is used, else both
// fields stay empty.
Primary primaryAddress(const std::vector<win32NetworkAdapterConfiguration>& adapters) {
  std::optional<Primary> first;
  for (const auto& a : adapters) {
    const auto ip = std::find_if(a.IPAddress.begin(), a.IPAddress.end(),
                                 [](const std::string& s) { return isIPv4(s); });
    if (ip == a.IPAddress.end()) continue;
    if (!a.DefaultIPGateway.empty()) return {*ip, a.MACAddress};
    if (!first) first = Primary{*ip, a.MACAddress};
  }
  return first.value_or(Primary{});
}

std::vector<std::string> Addresses(const std::vector<win32NetworkAdapterConfiguration>& adapters) {
  std::vector<std::string> routed, other, seen;
  for (const auto& a : adapters) {
    for (const auto& ip : a.IPAddress) {
      if (!isIPv4(ip) || ip.starts_with("169.254.")) continue;
      // An address is kept only at its first sighting, in that adapter's group; adapter order
      // holds within each group.
      if (std::find(seen.begin(), seen.end(), ip) != seen.end()) continue;
      seen.push_back(ip);
      (a.DefaultIPGateway.empty() ? other : routed).push_back(ip);
    }
  }
  routed.insert(routed.end(), other.begin(), other.end());
  return routed;
}

nlohmann::json Collect(Source& src) {
  nlohmann::json m = nlohmann::json::object();

  if (const auto rows = src.Products(); !rows.empty()) {
    // Vendor and name are joined before cleaning, so the joined text is dropped only when it is
    // filler as a whole.
    put(m, "model", text::TrimSpace(rows[0].Vendor + " " + rows[0].Name));
    put(m, "serial", rows[0].IdentifyingNumber);
  }
  if (const auto rows = src.BaseBoards(); !rows.empty()) {
    put(m, "motherboard", text::TrimSpace(rows[0].Manufacturer + " " + rows[0].Product));
  }
  if (const auto rows = src.Processors(); !rows.empty()) {
    std::string cpu = clean(rows[0].Name);
    // Two or more processor rows give e.g. "2× name" with the first row's name. Cores and threads
    // are summed over all rows and shown as "16C/32T" only when there is at least one core.
    if (rows.size() >= 2) cpu = Format("%d× %s", rows.size(), cpu);
    put(m, "cpu", cpu);
    uint64_t cores = 0, threads = 0;
    for (const auto& r : rows) {
      cores += r.NumberOfCores;
      threads += r.NumberOfLogicalProcessors;
    }
    if (cores > 0) put(m, "cores", Format("%dC/%dT", cores, threads));
  }
  collectMemory(m, src.Memory());
  collectDisks(m, src.Disks());
  if (const auto rows = src.VideoControllers(); !rows.empty()) put(m, "gpu", rows[0].Name);
  if (const auto rows = src.OperatingSystems(); !rows.empty()) {
    put(m, "os", Format("%s (%s)", clean(rows[0].Caption), clean(rows[0].Version)));
  }
  if (const auto rows = src.ComputerSystems(); !rows.empty()) put(m, "user", rows[0].UserName);
  if (const auto host = src.Hostname()) put(m, "hostname", *host);
  const Primary p = primaryAddress(src.netConfig());
  put(m, "ip", p.Address);
  put(m, "mac", p.MAC);
  return m;
}

std::optional<uint64_t> parseUnsigned(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Overflow is caught before the multiply: 18446744073709551615 is read, and one more gives
    // nullopt. Signs and spaces are refused too.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace velmo::inventory
