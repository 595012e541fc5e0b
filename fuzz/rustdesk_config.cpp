// The client's settings file from the plan's values: an accepted plan reads
// back, by the rules of TOML literal strings, as exactly its values and the
// fixed settings, with no other line; a plan with a value a literal string
// cannot hold gives no file at all.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/text.h"
#include "deploy/rustdesk/rustdesk.h"
#include "fuzz_check.h"

using namespace velmo;

namespace {

// What a TOML literal string or a setting name cannot hold.
bool Storable(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\'' || c == 0x7f || (c < 0x20 && c != '\t')) return false;
  }
  return true;
}

bool BareKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Reads the file as "section.name" -> value: blank lines, "[section]"
// headers, and `name = 'literal'` or `name = digits` settings, LF endings.
// Anything else, or a setting given twice, is a broken file.
bool Read(std::string_view file, std::map<std::string, std::string>& out) {
  if (file.empty() || file.back() != '\n') return false;
  std::string section;
  while (!file.empty()) {
    const size_t end = file.find('\n');
    std::string_view line = file.substr(0, end);
    file.remove_prefix(end + 1);
    if (line.empty()) continue;
    if (line.front() == '[') {
      if (line.back() != ']' || !BareKey(line.substr(1, line.size() - 2))) return false;
      section = std::string(line.substr(1, line.size() - 2)) + ".";
      continue;
    }
    const size_t eq = line.find(" = ");
    if (eq == std::string_view::npos || !BareKey(line.substr(0, eq))) return false;
    std::string_view value = line.substr(eq + 3);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
      value = value.substr(1, value.size() - 2);
      if (!Storable(value)) return false;
    } else if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    if (!out.emplace(section + std::string(line.substr(0, eq)), std::string(value)).second) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Host, relay, key and API address, NUL apart.
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string fields[4];
  for (std::string& field : fields) {
    const size_t cut = in.find('\0');
    field = std::string(in.substr(0, cut));
    in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  }
  // The plan arrives as JSON, whose strings are UTF-8.
  for (const std::string& field : fields) {
    if (!text::IsUtf8(field)) return 0;
  }
  plan::Deploy plan;
  plan.RustDeskHost = fields[0];
  plan.RustDeskRelay = fields[1];
  plan.RustDeskKey = fields[2];
  plan.RustDeskAPI = fields[3];
  plan.RustDeskPassword = "secret";

  Result<std::string> file = deploy::rustdeskConfig(plan);
  const bool storable = Storable(fields[0]) && Storable(fields[1]) && Storable(fields[2]) && Storable(fields[3]);
  FUZZ_CHECK(file.ok() == storable);
  if (!file.ok()) return 0;

  std::map<std::string, std::string> read;
  FUZZ_CHECK(Read(*file, read));
  std::map<std::string, std::string> want = {
      {"rendezvous_server", plan.RustDeskHost},
      {"nat_type", "1"},
      {"serial", "0"},
      {"options.custom-rendezvous-server", plan.RustDeskHost},
      {"options.relay-server", plan.RustDeskRelay.empty() ? plan.RustDeskHost : plan.RustDeskRelay},
      {"options.key", plan.RustDeskKey},
      {"options.verification-method", "use-permanent-password"},
  };
  if (!plan.RustDeskAPI.empty()) want["options.api-server"] = plan.RustDeskAPI;
  FUZZ_CHECK(read == want);
  // The password is set by its own command, never written here.
  plan.RustDeskPassword = "other";
  FUZZ_CHECK(deploy::rustdeskConfig(plan).value_or("") == *file);
  return 0;
}
