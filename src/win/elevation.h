// Whether this process runs with full administrator rights.
#pragma once

#include <windows.h>

namespace velmo::win {

// True when the process token is elevated; every failure counts as false.
bool Elevated();
// The same question for a given token (opened with TOKEN_QUERY).
bool TokenElevated(HANDLE token);

}  // namespace velmo::win
