// The machine's hardware inventory and its IPv4 addresses, read from WMI.
// Nothing here fails: a query that fails or gives no rows leaves its keys out
// (an empty map, an empty list at worst). Each call initialises COM on the
// calling thread, runs its queries one after another and releases COM again.
// Windows only; the mapping of rows onto the map is in map.h, portable.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmo::inventory {

// The adapter address the machine is reached at, with that adapter's MAC as
// WMI gives it; both empty when no adapter has an IPv4 address.
struct Primary {
  std::string Address;
  std::string MAC;
};

// The inventory map: short English keys ("model", "cpu", "ram_gb", "disks",
// "hostname", "ip", ...) to texts, numbers and the list of disks. Sent as the
// "data" member of the inventory upload. Runs nine WMI queries.
nlohmann::json Collect();

// IPv4 addresses of the enabled adapters, those of adapters with a default
// gateway first; never a link-local (169.254.x.x) address, never twice.
// Runs one WMI query.
std::vector<std::string> Addresses();

// The first IPv4 address of the first adapter with a default gateway, else
// of the first adapter with an IPv4 address (link-local ones included).
// Runs one WMI query.
Primary primaryAddress();

}  // namespace velmo::inventory
