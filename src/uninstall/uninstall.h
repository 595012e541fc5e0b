// Removal of foreign products of a kind the deployment installs itself (VNC
// servers, Zabbix agents), as thoroughly as possible and without questions:
// the product's own uninstall command, the silent uninstaller of every
// matching installed program, its services, its folders (what stays busy goes at the
// next restart) and its registry keys. Every step that finds
// something writes a line; the outcome is a verdict the caller logs.
#pragma once

#include <string>

#include "core/log.h"

namespace velmo::uninstall {

// The outcome of one removal, in one of three forms:
//   {false, "не найден на машине"}  nothing of the product was found;
//   {true,  "снят"}                 found, and no service was left behind;
//   {false, "осталось: служба A, служба B"}  found, some services remain.
struct Verdict {
  bool Complete = false;
  std::string Summary;

  bool operator==(const Verdict&) const = default;
};

// How many things the removals of this process left that only a restart
// finishes: a folder handed to the delayed delete, an uninstaller that
// ended with "restart needed" (3010). An unattended run compares it before
// and after, and says so in its exit code.
unsigned RestartsPending();

// Removes every VNC server of the known makers. Blocks for as long as the
// uninstallers take (bounded per step); writes its lines through `log`.
Verdict RemoveVNC(const LogFunc& log);
// Removes Zabbix agents, classic and agent 2.
Verdict RemoveZabbix(const LogFunc& log);

}  // namespace velmo::uninstall
