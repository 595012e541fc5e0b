// What Velmo deployed on this computer, and how each of those tools comes
// off again. The enrolment record remembers the tools by their tags (the
// deployment report's tags), so that an uninstall with /all removes what
// Velmo put there and nothing the engineer chose to keep.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/plan.h"
#include "uninstall/thirdparty.h"

namespace velmo::lifecycle {

// The tags, in the order the deployment takes the tools.
inline constexpr const char* kToolTags[] = {"rustdesk", "vnc", "bginfo", "smartmontools", "zabbix"};

// The tools one deployment left on the machine as Velmo's: every planned
// tool whose step succeeded, in the deployment's order. A tool left as it
// was is never among them: a VNC server or Zabbix agent the engineer kept
// fails its step, and smartmontools that were already installed
// (`smartmontoolsBefore`) stay the customer's. A RustDesk client that was
// taken over is listed: it now lets Velmo's operators in, so it must go
// with Velmo.
std::vector<std::string> Installed(const plan::Deploy& plan, bool smartmontoolsBefore,
                                   const std::vector<std::string>& failed);

// The earlier list joined with the new one, each tag once, in the
// deployment's order; anything but a known tag is dropped. A re-enrolment
// keeps what an earlier one installed: those tools are still Velmo's.
std::vector<std::string> Merged(const std::vector<std::string>& earlier, const std::vector<std::string>& now);

// How a tool comes off through the removal machinery of foreign products,
// with recipes narrowed to what Velmo's own packages install. None for
// "bginfo", which is not an installed program (the machine removes its
// files and Run value itself), and for an unknown tag.
std::optional<uninstall::target> Recipe(std::string_view tag, uninstall::System& sys);

// True when a removal's verdict means something stayed behind; a tool
// that is not there (any more) is no failure of the uninstall.
bool LeftSomething(const uninstall::Verdict& verdict);

}  // namespace velmo::lifecycle
