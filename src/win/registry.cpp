/*
 * Implements RegKey over the wide registry calls. Open and Create fill the owned key through put()
 * and store the view flag. The readers first ask for a value's size and then read it into a
 * buffer. Every status other than success becomes an error through FromCode. Strings pass in and
 * out as std::string, converted with Wide and Narrow.
 */
#include "win/registry.h"

#include "win/error.h"
#include "win/wide.h"

namespace velmo::win {

Result<RegKey> RegKey::Open(HKEY root, const std::wstring& path, REGSAM access, REGSAM view) {
  RegKey k;
  // The view flag is OR'd into the access mask, so a KEY_WOW64 flag picks the registry view; it is
  // also kept on the key.
  LSTATUS st = RegOpenKeyExW(root, path.c_str(), 0, access | view, k.key_.put());
  if (st != ERROR_SUCCESS) return FromCode(static_cast<DWORD>(st));
  k.view_ = view;
  return k;
}

Result<RegKey> RegKey::Create(HKEY root, const std::wstring& path, REGSAM access, REGSAM view,
                              SECURITY_ATTRIBUTES* security) {
  RegKey k;
  // Opens the key when it exists and otherwise creates it; the null disposition pointer leaves the
  // caller unaware of which happened.
  LSTATUS st = RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               access | view, security, k.key_.put(), nullptr);
  if (st != ERROR_SUCCESS) return FromCode(static_cast<DWORD>(st));
  k.view_ = view;
  return k;
}

Result<std::string> RegKey::ReadString(const std::wstring& name) const {
  DWORD type = 0, size = 0;
  // With a null data pointer the call reports only the type and the size in bytes.
  LSTATUS st = RegQueryValueExW(key_.get(), name.c_str(), nullptr, &type, nullptr, &size);
  if (st != ERROR_SUCCESS) return FromCode(static_cast<DWORD>(st));
  if (type != REG_SZ && type != REG_EXPAND_SZ) return FromCode(ERROR_UNSUPPORTED_TYPE);
  // The value may change between the two calls; retry a few times on growth.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // One extra character leaves room for a terminator the stored value may lack. Example: 6 bytes
    // ("abc" without NUL) gives 4 characters.
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    st = RegQueryValueExW(key_.get(), name.c_str(), nullptr, &type,
                          reinterpret_cast<BYTE*>(buf.data()), &got);
    // On ERROR_MORE_DATA, got holds the size now needed, so the next attempt allocates that much.
    if (st == ERROR_MORE_DATA) {
      size = got;
      continue;
    }
    if (st != ERROR_SUCCESS) return FromCode(static_cast<DWORD>(st));
    // The type is checked again because the value may have been rewritten between the two calls.
    if (type != REG_SZ && type != REG_EXPAND_SZ) return FromCode(ERROR_UNSUPPORTED_TYPE);
    buf.resize(got / sizeof(wchar_t));
    // Stored strings may or may not carry their terminator; cut at the first NUL.
    size_t nul = buf.find(L'\0');
    if (nul != std::wstring::npos) buf.resize(nul);
    return Narrow(buf);
  }
  return FromCode(ERROR_MORE_DATA);
}

Result<uint32_t> RegKey::ReadDword(const std::wstring& name) const {
  DWORD type = 0, value = 0, size = sizeof(value);
  LSTATUS st = RegQueryValueExW(key_.get(), name.c_str(), nullptr, &type,
                                reinterpret_cast<BYTE*>(&value), &size);
  if (st != ERROR_SUCCESS) return FromCode(static_cast<DWORD>(st));
  // A value larger than a DWORD already fails in the query with ERROR_MORE_DATA; a shorter one or
  // one of another type is rejected here.
  if (type != REG_DWORD || size != sizeof(value)) return FromCode(ERROR_UNSUPPORTED_TYPE);
  return static_cast<uint32_t>(value);
}

Result<std::vector<std::string>> RegKey::ReadMultiString(const std::wstring& name) const {
  DWORD type = 0, size = 0;
  LSTATUS st = RegQueryValueExW(key_.get(), name.c_str(), nullptr, &type, nullptr, &size);
  if (st != ERROR_SUCCESS) return FromCode(static_cast<DWORD>(st));
  if (type != REG_MULTI_SZ) return FromCode(ERROR_UNSUPPORTED_TYPE);
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Two extra characters leave room for both terminators of a list that was stored without them.
    std::wstring buf(size / sizeof(wchar_t) + 2, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    st = RegQueryValueExW(key_.get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
    if (st == ERROR_MORE_DATA) {
      size = got;
      continue;
    }
    if (st != ERROR_SUCCESS) return FromCode(static_cast<DWORD>(st));
    if (type != REG_MULTI_SZ) return FromCode(ERROR_UNSUPPORTED_TYPE);
    buf.resize(got / sizeof(wchar_t));
    // Strings end with NUL, the list with an empty one; a value written
    // without its terminators still ends at its size.
    std::vector<std::string> out;
    size_t start = 0;
    while (start < buf.size()) {
      size_t end = buf.find(L'\0', start);
      if (end == std::wstring::npos) end = buf.size();
      // An empty string ends the list, so any entries after it are not returned.
      if (end == start) break;
      out.push_back(Narrow(std::wstring_view(buf).substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }
  return FromCode(ERROR_MORE_DATA);
}

Result<std::vector<std::wstring>> RegKey::SubKeyNames() const {
  std::vector<std::wstring> names;
  for (DWORD i = 0;; ++i) {
    wchar_t buf[256];  // the registry's limit for a key name is 255 characters
    DWORD len = 256;
    LSTATUS st = RegEnumKeyExW(key_.get(), i, buf, &len, nullptr, nullptr, nullptr, nullptr);
    if (st == ERROR_NO_MORE_ITEMS) break;
    if (st != ERROR_SUCCESS) return FromCode(static_cast<DWORD>(st));
    names.emplace_back(buf, len);
  }
  return names;
}

Error RegKey::WriteString(const std::wstring& name, const std::string& value) const {
  std::wstring w = Wide(value);
  // The stored size counts the terminating NUL.
  LSTATUS st = RegSetValueExW(key_.get(), name.c_str(), 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(w.c_str()),
                              static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
  return st == ERROR_SUCCESS ? Error() : FromCode(static_cast<DWORD>(st));
}

Error RegKey::WriteDword(const std::wstring& name, uint32_t value) const {
  DWORD v = value;  // REG_DWORD is little-endian on every Windows target
  LSTATUS st = RegSetValueExW(key_.get(), name.c_str(), 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&v), sizeof(v));
  return st == ERROR_SUCCESS ? Error() : FromCode(static_cast<DWORD>(st));
}

Error RegKey::WriteMultiString(const std::wstring& name, const std::vector<std::string>& values) const {
  std::wstring data;
  for (const std::string& v : values) {
    // An empty entry would be read back as the end of the list, so it is refused.
    if (v.empty()) return FromCode(ERROR_INVALID_PARAMETER);
    data += Wide(v);
    data += L'\0';
  }
  // This second NUL closes the list; an empty vector stores only this character.
  data += L'\0';
  LSTATUS st = RegSetValueExW(key_.get(), name.c_str(), 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                              static_cast<DWORD>(data.size() * sizeof(wchar_t)));
  return st == ERROR_SUCCESS ? Error() : FromCode(static_cast<DWORD>(st));
}

Error RegKey::DeleteValue(const std::wstring& name) const {
  LSTATUS st = RegDeleteValueW(key_.get(), name.c_str());
  // A value that is already absent counts as deleted.
  if (st == ERROR_SUCCESS || st == ERROR_FILE_NOT_FOUND) return Error();
  return FromCode(static_cast<DWORD>(st));
}

Error RegKey::DeleteTree(HKEY root, const std::wstring& path, REGSAM view) {
  auto parent = Open(root, path, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE, view);
  if (!parent.ok()) {
    // A missing key counts as already deleted; any other failure to open it is passed on.
    return CodeOf(parent.error()) == ERROR_FILE_NOT_FOUND ? Error() : parent.error();
  }
  // With a null subkey, RegDeleteTreeW removes the key's subkeys and values but not the key
  // itself.
  LSTATUS st = RegDeleteTreeW(parent->get(), nullptr);
  if (st != ERROR_SUCCESS) return FromCode(static_cast<DWORD>(st));
  // The key itself is then removed through root, in the same view; ERROR_FILE_NOT_FOUND means it
  // is already gone.
  st = RegDeleteKeyExW(root, path.c_str(), view, 0);
  if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) return FromCode(static_cast<DWORD>(st));
  return Error();
}

}  // namespace velmo::win
