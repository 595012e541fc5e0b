// Spotting the card that already belongs to this computer by its host name,
// before the wizard creates a new one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"

namespace velmo::api {

// The host name reduced for comparison: trimmed, lower-cased (Unicode), up
// to the first ".". "  PC-01.corp.local " gives "pc-01".
std::string shortHost(std::string_view host);

// The first card, in list order, whose Hostname or else Title reduces to the
// same short name as `hostname`. An empty or blank host name matches nothing.
std::optional<SetupDevice> MatchHostname(const std::vector<SetupDevice>& devices,
                                         std::string_view hostname);

}  // namespace velmo::api
