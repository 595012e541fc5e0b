// Win32 failures as error values: the system's own text for the code, and the
// code itself as a typed detail for callers that act on it.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace velmo::win {

struct Win32Error : ErrorDetail {
  explicit Win32Error(DWORD c) : code(c) {}
  DWORD code;
};

// The system's message for `code` (trimmed, one line), with the code appended
// so an engineer can look it up: "Access denied. (5)".
std::string SystemMessage(DWORD code);

// An error for a Win32/registry status code.
Error FromCode(DWORD code);
// An error for GetLastError().
Error LastError();

// The code carried by `err` (anywhere in its chain), or 0.
DWORD CodeOf(const Error& err);

}  // namespace velmo::win
