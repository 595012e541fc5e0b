// The inventory's rows and how they become the map, without the platform:
// every WMI query is a method of Source, so the mapping is tested with rows
// written by hand. Field names are the WMI property names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "inventory/inventory.h"

namespace velmo::inventory {

struct win32ComputerSystemProduct {
  std::string Name;
  std::string IdentifyingNumber;
  std::string Vendor;
};

struct win32BaseBoard {
  std::string Manufacturer;
  std::string Product;
};

struct win32Processor {
  std::string Name;
  uint32_t NumberOfCores = 0;
  uint32_t NumberOfLogicalProcessors = 0;
};

struct win32PhysicalMemory {
  uint64_t Capacity = 0;  // bytes
  uint32_t Speed = 0;     // MHz
  uint16_t MemoryType = 0;
};

struct win32DiskDrive {
  std::string Model;
  uint64_t Size = 0;  // bytes
  std::string MediaType;
  std::string Status;
  uint32_t Index = 0;
};

struct win32VideoController {
  std::string Name;
};

struct win32OperatingSystem {
  std::string Caption;
  std::string Version;
  std::string BuildNumber;
};

struct win32ComputerSystem {
  std::string UserName;
  std::string Name;
  std::string Domain;
};

struct win32NetworkAdapterConfiguration {
  std::vector<std::string> IPAddress;
  std::string MACAddress;
  std::vector<std::string> DefaultIPGateway;
  bool IPEnabled = false;
  std::string Description;
};

// The fixed query texts, one per record.
inline constexpr std::string_view kProductQuery =
    "SELECT Name, IdentifyingNumber, Vendor FROM Win32_ComputerSystemProduct";
inline constexpr std::string_view kBaseBoardQuery = "SELECT Manufacturer, Product FROM Win32_BaseBoard";
inline constexpr std::string_view kProcessorQuery =
    "SELECT Name, NumberOfCores, NumberOfLogicalProcessors FROM Win32_Processor";
inline constexpr std::string_view kMemoryQuery =
    "SELECT Capacity, Speed, MemoryType FROM Win32_PhysicalMemory";
inline constexpr std::string_view kDiskQuery =
    "SELECT Model, Size, MediaType, Status, Index FROM Win32_DiskDrive";
inline constexpr std::string_view kVideoQuery = "SELECT Name FROM Win32_VideoController";
inline constexpr std::string_view kOperatingSystemQuery =
    "SELECT Caption, Version, BuildNumber FROM Win32_OperatingSystem";
inline constexpr std::string_view kComputerSystemQuery =
    "SELECT UserName, Name, Domain FROM Win32_ComputerSystem";
inline constexpr std::string_view kNetworkQuery =
    "SELECT IPAddress, MACAddress, DefaultIPGateway, IPEnabled, Description "
    "FROM Win32_NetworkAdapterConfiguration WHERE IPEnabled = TRUE";

// Where the rows come from. Each method runs its query once and returns the
// rows in WMI's order; a failed query returns no rows, which the mapping
// treats like an empty answer.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::vector<win32ComputerSystemProduct> Products() = 0;
  virtual std::vector<win32BaseBoard> BaseBoards() = 0;
  virtual std::vector<win32Processor> Processors() = 0;
  virtual std::vector<win32PhysicalMemory> Memory() = 0;
  virtual std::vector<win32DiskDrive> Disks() = 0;
  virtual std::vector<win32VideoController> VideoControllers() = 0;
  virtual std::vector<win32OperatingSystem> OperatingSystems() = 0;
  virtual std::vector<win32ComputerSystem> ComputerSystems() = 0;
  // netConfig: the enabled adapters.
  virtual std::vector<win32NetworkAdapterConfiguration> netConfig() = 0;
  // The physical DNS host name; nullopt when it cannot be read.
  virtual std::optional<std::string> Hostname() = 0;
};

// The whole map, the queries run in the order the keys are filled.
nlohmann::json Collect(Source& src);
std::vector<std::string> Addresses(const std::vector<win32NetworkAdapterConfiguration>& adapters);
Primary primaryAddress(const std::vector<win32NetworkAdapterConfiguration>& adapters);

// Trimmed text, or the empty text when it is a placeholder ("to be filled by
// o.e.m.", "none", "0", ...) in any case.
std::string clean(std::string_view s);
// Stores clean(s) under key when it is not empty.
void put(nlohmann::json& m, const char* key, std::string_view s);
// One decimal, halves up; x is not negative.
double round1(double x);
// "ram_gb" and "ram"; nothing when there are no rows.
void collectMemory(nlohmann::json& m, const std::vector<win32PhysicalMemory>& rows);
// "disks" and "disk_gb"; nothing when no disk has a size.
void collectDisks(nlohmann::json& m, std::vector<win32DiskDrive> rows);

// An unsigned decimal as WMI hands 64-bit values over (as text); nullopt for
// anything else, overflow included.
std::optional<uint64_t> parseUnsigned(std::string_view s);

}  // namespace velmo::inventory
