// Durations and their compact text ("30s", "2m0s", "1h0m0s", "1.5s", "250ms"),
// the form every time-limit message prints.
#pragma once

#include <chrono>
#include <string>

namespace velmo {

using Duration = std::chrono::nanoseconds;

std::string DurationText(Duration d);

}  // namespace velmo
