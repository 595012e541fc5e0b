// A registry key that remembers its view (KEY_WOW64_64KEY / KEY_WOW64_32KEY).
// Every function says what happens on failure: the key is unchanged and the
// error is the registry's own status as a Win32Error.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "win/handle.h"

namespace velmo::win {

class RegKey {
 public:
  RegKey() = default;

  // Opens root\path with `access` | view. `view` is 0, KEY_WOW64_64KEY or KEY_WOW64_32KEY.
  static Result<RegKey> Open(HKEY root, const std::wstring& path, REGSAM access, REGSAM view = 0);
  // Creates root\path (and missing parents) or opens it when it exists. A
  // key created here gets `security` (none: the inherited access list); an
  // existing key keeps its own.
  static Result<RegKey> Create(HKEY root, const std::wstring& path, REGSAM access, REGSAM view = 0,
                               SECURITY_ATTRIBUTES* security = nullptr);

  HKEY get() const { return key_.get(); }
  REGSAM view() const { return view_; }

  // A string value (REG_SZ or REG_EXPAND_SZ, unexpanded). Any other type,
  // a missing value or a read failure is an error.
  Result<std::string> ReadString(const std::wstring& name) const;
  // A REG_DWORD (or 4-byte REG_BINARY is not accepted: only REG_DWORD).
  Result<uint32_t> ReadDword(const std::wstring& name) const;
  // A REG_MULTI_SZ as its strings, in order; the empty list for a value
  // that holds none. Any other type, a missing value or a read failure is an
  // error.
  Result<std::vector<std::string>> ReadMultiString(const std::wstring& name) const;
  // Names of the direct sub-keys, in the order the registry returns them.
  Result<std::vector<std::wstring>> SubKeyNames() const;

  Error WriteString(const std::wstring& name, const std::string& value) const;
  Error WriteDword(const std::wstring& name, uint32_t value) const;
  // A REG_MULTI_SZ; an empty string in `values` cannot be stored (it would
  // end the list) and is refused.
  Error WriteMultiString(const std::wstring& name, const std::vector<std::string>& values) const;
  Error DeleteValue(const std::wstring& name) const;

  // Removes root\path with all its sub-keys in the given view. Missing is success.
  static Error DeleteTree(HKEY root, const std::wstring& path, REGSAM view = 0);

 private:
  KeyHandle key_;
  REGSAM view_ = 0;
};

}  // namespace velmo::win
