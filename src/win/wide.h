// UTF-8 (the program's text) <-> UTF-16 (every W API) at the Win32 boundary.
#pragma once

#include <string>
#include <string_view>

#include "core/text.h"

namespace velmo::win {

inline std::wstring Wide(std::string_view s) {
  std::u16string u = text::ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

inline std::string Narrow(std::wstring_view w) {
  return text::ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

}  // namespace velmo::win
