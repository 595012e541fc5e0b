// The roll-out key file: what the engineer decided on the wizard's device
// page, decided once for every computer a deployment engine enrols with
// it. UTF-8 JSON:
//   {"velmo_rollout": 1, "api": text, "key": text, "client_id": text,
//    "client_title": text, "expires_at": text, "kind": text, "tariff": text,
//    "wallpaper": boolean, "replace_found": boolean,
//    "numbers": {"<host name>": {"number": text, "title": text}}}
// The file holds a bearer secret: it is written with an access list of
// Administrators and SYSTEM, and nothing read from it is ever repeated in
// an error text except the members that are not secret.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velmo::rollout {

inline constexpr int kKeyFileVersion = 1;
// Larger files are refused before they are parsed: ten thousand numbered
// computers take well under a megabyte.
inline constexpr size_t kMaxKeyFileBytes = size_t{8} << 20;
// A numbers file is read whole; bigger ones are refused.
inline constexpr size_t kMaxNumbersFileBytes = size_t{4} << 20;
inline constexpr size_t kMaxNumberBytes = 100;
inline constexpr size_t kMaxTitleBytes = 255;
inline constexpr size_t kMaxHostBytes = 255;

struct HostNumber {
  std::string Number;
  std::string Title;  // may be empty
  bool operator==(const HostNumber&) const = default;
};

// Host name as written -> its card's number and title. Names differ in more
// than letter case: lookups ignore case.
using Numbers = std::map<std::string, HostNumber>;

struct KeyFile {
  std::string API;          // https server base URL, no trailing "/"
  std::string Key;          // the bearer secret
  std::string ClientID;
  std::string ClientTitle;
  std::string ExpiresAt;    // as the server gave it
  std::string Kind = "pc";  // "pc" or "laptop"
  std::string Tariff = "ws";
  bool Wallpaper = true;
  bool ReplaceFound = true;
  Numbers numbers;
};

// Reads a key file. Every error carries BadInput and names the member at
// fault; the key's text never appears in one.
Result<KeyFile> ParseKeyFile(std::string_view text);

// The file's text: UTF-8 JSON with the members in the order above.
std::string KeyFileText(const KeyFile& key);

// The number and title listed for `host`, letter case ignored.
std::optional<HostNumber> NumberFor(const Numbers& numbers, std::string_view host);

// A numbers file: one computer a line, "<host name>;<number>[;<title>]",
// UTF-8 (a byte-order mark is allowed), blank lines and lines starting
// with "#" skipped, blanks around the fields ignored.
struct NumbersFile {
  Numbers numbers;
  // One text per bad line, naming it: "строка 3: нет номера". The file is
  // usable only when this is empty.
  std::vector<std::string> problems;
};
NumbersFile ParseNumbers(std::string_view text);

// Why `host` cannot be a host name, or nothing when it can: not empty, at
// most kMaxHostBytes, no blank, control character or ";".
std::optional<std::string> HostProblem(std::string_view host);

}  // namespace velmo::rollout
