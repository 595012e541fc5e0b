// A log callback for tests: every line it is handed, formatted, in order.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.h"
#include "core/log.h"

namespace velmo::testing {

inline LogFunc Collect(std::vector<std::string>& lines) {
  return LogFunc([&lines](std::string_view format, std::span<const FmtArg> args) {
    lines.push_back(FormatArgs(format, args));
  });
}

}  // namespace velmo::testing
