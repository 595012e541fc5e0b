/*
 * Builds Velmo's Programs and Features entry as plain data and reads a file version out of raw
 * version-resource bytes, with no platform calls. EntryValues assembles the values from the
 * caller's paths, version and byte count, using KiB for the size. VersionOf scans the resource
 * with dwordAt until it meets the fixed block's signature.
 */
#include "lifecycle/entry.h"

#include <limits>

#include "core/format.h"

namespace velmo::lifecycle {

namespace {

// VS_FIXEDFILEINFO: signature, struct version, then the file version as two
// DWORDs (major << 16 | minor, patch << 16 | build), little-endian.
constexpr uint32_t kFixedSignature = 0xFEEF04BD;
// A match needs these 16 bytes from its start, so the scan stops before a tail too short to hold
// them.
constexpr size_t kFixedHeadBytes = 16;

// Low byte first; going through unsigned char keeps a high byte from sign-extending into the upper
// bits.
uint32_t dwordAt(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

EntryValue text(const char* name, std::string value) {
  return EntryValue{name, EntryValue::Type::Text, std::move(value), 0};
}

EntryValue dword(const char* name, uint32_t value) { return EntryValue{name, EntryValue::Type::Dword, "", value}; }

}  // namespace

uint32_t KiB(uint64_t bytes) {
  // Rounds up: 1025 bytes give 1 + 1 = 2, 2048 give exactly 2, 0 gives 0.
  const uint64_t k = bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
  return k > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(k);
}

std::vector<EntryValue> EntryValues(std::string_view programDir, std::string_view agentPath,
                                    std::string_view version, uint64_t bytes) {
  // The path in quotes: Program Files has a blank, and an unquoted path
  // there is the classic way to start the wrong program.
  const std::string command = Format("\"%s\" %s", agentPath, kUninstallMode);
  std::vector<EntryValue> values = {text("DisplayName", kDisplayName)};
  if (!version.empty()) values.push_back(text("DisplayVersion", std::string(version)));
  values.push_back(text("Publisher", kPublisher));
  values.push_back(text("InstallLocation", std::string(programDir)));
  values.push_back(text("DisplayIcon", std::string(agentPath)));
  values.push_back(dword("EstimatedSize", KiB(bytes)));
  values.push_back(dword("NoModify", 1));
  values.push_back(dword("NoRepair", 1));
  values.push_back(text("UninstallString", command));
  values.push_back(text("QuietUninstallString", command + " " + kQuietSwitch));
  return values;
}

std::optional<std::string> VersionOf(std::string_view resource) {
  for (size_t at = 0; at + kFixedHeadBytes <= resource.size(); at += 4) {
    if (dwordAt(resource, at) != kFixedSignature) continue;
    const uint32_t ms = dwordAt(resource, at + 8), ls = dwordAt(resource, at + 12);
    // ms holds major and minor in its halves and ls holds the patch in its high half; the build is
    // dropped.
    return Format("%d.%d.%d", ms >> 16, ms & 0xFFFF, ls >> 16);
  }
  return std::nullopt;
}

}  // namespace velmo::lifecycle
