// The RustDesk client: taken over when the engineer chose so, otherwise
// installed from the plan's package; then pointed at the service's server
// (RustDesk2.toml in the service's profile and the engineer's), given the
// permanent password, restarted, and asked for its ID.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "api/plan.h"
#include "core/duration.h"
#include "core/log.h"
#include "core/result.h"
#include "deploy/found.h"
#include "deploy/machine.h"

namespace velmo::deploy {

// The client's service, restarted so that it reads the new settings.
inline constexpr char kRustDeskService[] = "RustDesk";
// The downloaded package's name in the working folder.
inline constexpr char kRustDeskPackage[] = "velmo-rustdesk.msi";
// Limit for setting the password.
inline constexpr std::chrono::seconds kRustDeskPasswordLimit{120};

// How long the client is given to tell its ID: 20 "--get-id" runs of at
// most 30 s each, 3 s apart (about a minute for a client that answers).
inline constexpr int kRustDeskIDAttempts = 20;
inline constexpr std::chrono::seconds kRustDeskIDRunLimit{30};
inline constexpr std::chrono::seconds kRustDeskIDPause{3};

// The ID wait, shortened by tests: `attempts` runs, each within `limit`,
// with `pause` after each that gives no ID.
struct RustDeskIDWait {
  int attempts = kRustDeskIDAttempts;
  Duration limit = kRustDeskIDRunLimit;
  Duration pause = kRustDeskIDPause;
};

// The whole procedure. The package, when one was downloaded, is gone again
// on every return. The password never reaches a line or an error text.
Result<std::string> installRustDesk(Machine& machine, const Found& found, const std::string& base,
                                    const plan::Deploy& plan, const Decision& decision, const LogFunc& log,
                                    const RustDeskIDWait& wait = {});

// "RustDesk\rustdesk.exe" under the first Program Files folder that has it.
Result<std::string> rustdeskExe(Machine& machine);
// The client's ID: the first line of "--get-id", at least 6 digits.
Result<std::string> rustdeskID(Machine& machine, const std::string& exe, const RustDeskIDWait& wait = {});
// Not empty, and only the digits 0 to 9.
bool isDigits(std::string_view text);

// The content of RustDesk2.toml for the plan, LF line endings. The plan's
// values go between single quotes: one holding a quote or a control
// character (a line break among them) would end the value early or start
// a setting of its own, and is refused with an error naming the field.
Result<std::string> rustdeskConfig(const plan::Deploy& plan);
// The folders RustDesk2.toml goes to: the LocalService profile, then the
// engineer's own when APPDATA is set. A profile whose variable is empty is
// left out rather than written relative to the current folder.
std::vector<std::string> rustdeskConfigDirs(std::string_view systemRoot, std::string_view appData);
// Writes the file into every folder it can; fails only when none took it.
Error writeRustDeskConfig(Machine& machine, const LogFunc& log, const plan::Deploy& plan);

}  // namespace velmo::deploy
