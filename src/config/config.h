// The enrolment record: what makes this computer "enrolled". Eight values under
// HKLM\SOFTWARE\Velmo (64-bit view), readable only by Local System and the
// Administrators because it holds the agent's bearer token, plus a copy of the
// number in ProgramData\Velmo\number.txt.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace velmo::config {

// The service's server base URL when nothing else is configured.
inline constexpr const char kDefaultAPI[] = "https://velmo.example.ru";

inline constexpr wchar_t kKeyPath[] = L"SOFTWARE\\Velmo";
inline constexpr uint32_t kDefaultHBHours = 1;
inline constexpr uint32_t kDefaultInvHours = 6;

struct Config {
  std::string API;
  std::string Token;
  std::string DeviceID;
  std::string Number;
  // The card's client, not secret: an unattended run must know whose
  // computer this is without asking the server.
  std::string ClientID;
  std::string ClientTitle;
  uint32_t HBHours = kDefaultHBHours;
  uint32_t InvHours = kDefaultInvHours;

  // Protects the key (a new key is created protected), then writes the
  // eight values and the number file. Nothing is written into a key whose
  // protection failed; otherwise a failure leaves what was already written
  // (no roll-back).
  Error Save() const;
};

// Save with another protection step, for tests of its order.
Error saveWith(const Config& c, const std::function<Error()>& protect);

// "машина не заведена — сначала enroll"; Load's only error.
const Error& ErrNotEnrolled();

// The record, or ErrNotEnrolled when the key is missing or unreadable or has
// no token.
Result<Config> Load();

// Replaces the key's access list with exactly Local System and Administrators
// (full control, inherited by sub-keys), protected from the parent's entries.
Error Protect();

// One entry of the access list Protect sets, as plain data.
struct AccessEntry {
  std::string sid;       // string form, "S-1-5-18"
  uint32_t rights;       // KEY_ALL_ACCESS
  uint32_t inheritance;  // CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE
};
// What Protect asks of the system: the object, the security-information
// flags and the entries. Kept separate so the request itself is testable
// where the platform does not keep every flag.
struct ProtectRequest {
  std::wstring object;
  uint32_t securityInfo;
  std::vector<AccessEntry> entries;
};
ProtectRequest BuildProtectRequest();

// The tools Velmo deployed on this computer (deployment tags), as the
// multi-string value "Deployed" of the record's key: missing, unreadable or
// of another type reads as none. Saving needs the key to exist (Save made
// it), so the list never creates a record of its own.
inline constexpr wchar_t kDeployedValue[] = L"Deployed";
std::vector<std::string> LoadDeployed();
Error SaveDeployed(const std::vector<std::string>& tools);

// ProgramData\Velmo, from the system's known folder (not the environment;
// C:\ProgramData\Velmo when the system cannot say).
std::wstring DataDir();

inline constexpr wchar_t kNumberFile[] = L"number.txt";
// The most the number file may hold; numbers are a few characters.
inline constexpr uint32_t kNumberFileLimit = 256;

// Writes number.txt (the number + CR LF, UTF-8 without BOM) into DataDir()
// as secured by win::VelmoDir, as a new file that replaces any old one; an
// empty number writes nothing.
Error SaveNumberFile(const std::string& number);

// The number file's bytes as they are; an error when it is missing,
// unreadable or longer than kNumberFileLimit.
Result<std::string> ReadNumberFile();

}  // namespace velmo::config
