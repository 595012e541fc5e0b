/*
 * Turns Win32 status codes into Error values that carry the system's message and a Win32Error
 * detail, which CodeOf reads back as the code, or 0 when there is none.
 */
#include "win/error.h"

#include "core/text.h"
#include "win/handle.h"
#include "win/wide.h"

namespace velmo::win {

std::string SystemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // LocalMem frees the buffer FormatMessageW allocated on every path out of this function.
  LocalMem owner(buf);
  std::string text = n ? text::TrimSpace(Narrow(std::wstring_view(buf, n))) : std::string();
  // A code the system has no message for still yields a fallback text with the code.
  if (text.empty()) return "системная ошибка " + std::to_string(code);
  return text + " (" + std::to_string(code) + ")";
}

Error FromCode(DWORD code) { return Error::Typed(SystemMessage(code), Win32Error(code)); }

Error LastError() { return FromCode(GetLastError()); }

DWORD CodeOf(const Error& err) {
  const Win32Error* w = err.As<Win32Error>();
  return w ? w->code : 0;
}

}  // namespace velmo::win
