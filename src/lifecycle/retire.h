// Retirement ordered by the server: which answers of the server are an
// order to take Velmo off the computer. Only a 410 whose body names the
// removal itself ({"detail": {"uninstall": "agent" | "all", ...}}) is one;
// a bare 410, a broken body or an unknown value is not, so a proxy or a
// misconfigured server cannot wipe a fleet with a status code.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace velmo::lifecycle {

enum class Scope { Agent, All };

struct Order {
  Scope scope = Scope::Agent;
  std::string message;  // the server's text for the event log

  bool operator==(const Order&) const = default;
};

// The order an error carries, found anywhere in its chain; none for every
// other error.
std::optional<Order> OrderOf(const Error& err);

}  // namespace velmo::lifecycle
