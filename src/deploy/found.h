// What the deployment found on the machine and what the engineer decided
// about it: the driver, the tool procedures and the wizard's pages all read
// these two records, so they live apart from each of them.
#pragma once

#include <string>
#include <vector>

namespace velmo::deploy {

// Tools of the kinds the deployment installs that are already on the machine.
struct Found {
  std::string RustDesk;          // title of the first RustDesk entry, or empty
  std::vector<std::string> VNC;  // titles of every VNC server entry, in listing order
  std::string Zabbix;            // title of the first Zabbix entry, or empty

  bool Any() const { return !RustDesk.empty() || !VNC.empty() || !Zabbix.empty(); }
  bool operator==(const Found&) const = default;
};

// The engineer's choices about tools found on the machine.
struct Decision {
  bool TakeRustDesk = false;   // reconfigure the found RustDesk instead of installing one
  bool ReplaceVNC = false;     // remove the found VNC servers and install TightVNC
  bool ReplaceZabbix = false;  // remove the found Zabbix agent and install the planned one
};

}  // namespace velmo::deploy
