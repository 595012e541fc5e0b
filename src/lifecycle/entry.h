// Velmo's entry in Programs and Features, as plain data: the key and the
// values the install sequence writes there, and the version read out of an
// executable's version resource. Portable, so the exact content is tested
// natively; system.cpp writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::lifecycle {

// Under HKEY_LOCAL_MACHINE, 64-bit view.
inline constexpr char kEntryKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmo";
inline constexpr char kDisplayName[] = "Velmo Agent";
inline constexpr char kPublisher[] = "Velmo";
// The agent's mode word, and the switches both programs read after it.
inline constexpr char kUninstallMode[] = "uninstall";
inline constexpr char kQuietSwitch[] = "/quiet";
inline constexpr char kAllSwitch[] = "/all";

struct EntryValue {
  enum class Type { Text, Dword };
  std::string name;
  Type type = Type::Text;
  std::string text;
  uint32_t number = 0;

  bool operator==(const EntryValue&) const = default;
};

// Every value of the entry, in the order written. An empty version leaves
// DisplayVersion out rather than showing a blank one.
std::vector<EntryValue> EntryValues(std::string_view programDir, std::string_view agentPath,
                                    std::string_view version, uint64_t bytes);

// Kilobytes, rounded up, as EstimatedSize counts them; a size beyond what
// a DWORD holds is capped.
uint32_t KiB(uint64_t bytes);

// "major.minor.patch" of a version resource (the bytes of RT_VERSION): its
// fixed file information is found by its signature, on a 4-byte boundary as
// the format lays it out. None when the bytes hold no such block.
std::optional<std::string> VersionOf(std::string_view resource);

}  // namespace velmo::lifecycle
