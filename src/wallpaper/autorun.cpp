#include <windows.h>
#include <sddl.h>

#include <vector>

#include "core/format.h"
#include "wallpaper/stamp.h"
#include "wallpaper/wallpaper.h"
#include "win/error.h"
#include "win/handle.h"
#include "win/registry.h"
#include "win/wide.h"

namespace velmo::wallpaper {

using win::RegKey;

namespace {

// The token's user record is about 44 bytes; the system names the size it
// needs, so a few rounds always suffice.
constexpr DWORD kTokenUserFirstSize = 50;
constexpr int kTokenUserAttempts = 4;

bool EndsWithIgnoringCase(const std::wstring& s, const std::wstring& tail) {
  return s.size() >= tail.size() && SameIgnoringCase(s.substr(s.size() - tail.size()), tail);
}

}  // namespace

Error Autorun(const std::string& agentPath) {
  auto key = RegKey::Create(HKEY_LOCAL_MACHINE, kRunKey, KEY_SET_VALUE);
  if (!key.ok()) return key.error();
  return key->WriteString(kRunValue, "\"" + agentPath + "\" wallpaper");
}

std::vector<std::string> Restore() {
  std::vector<std::string> messages;
  if (auto run = RegKey::Open(HKEY_LOCAL_MACHINE, kRunKey, KEY_SET_VALUE); run.ok()) {
    if (RegDeleteValueW(run->get(), kRunValue) == ERROR_SUCCESS) messages.push_back("автозапуск надписи на обоях убран");
  }
  std::vector<std::wstring> hives;
  {
    auto users = RegKey::Open(HKEY_USERS, L"", KEY_ENUMERATE_SUB_KEYS);
    if (!users.ok()) return messages;
    hives = users->SubKeyNames().value_or({});
  }
  int restored = 0;
  for (const std::wstring& sid : hives) {
    // Registry names compare ignoring case (the default hive is ".Default"
    // on some systems).
    if (EndsWithIgnoringCase(sid, L"_Classes") || SameIgnoringCase(sid, L".DEFAULT")) continue;
    if (restoreUser(sid)) ++restored;
  }
  if (restored > 0) messages.push_back(Format("обои возвращены (%d польз.)", restored));
  return messages;
}

bool restoreUser(const std::wstring& sid) {
  const std::wstring userKey = sid + L"\\" + kUserKey;
  std::string remembered;
  {
    auto key = RegKey::Open(HKEY_USERS, userKey, KEY_QUERY_VALUE | KEY_SET_VALUE);
    if (!key.ok()) return false;  // never stamped
    remembered = key->ReadString(kOriginalValue).value_or("");
  }
  auto desktop = RegKey::Open(HKEY_USERS, sid + L"\\Control Panel\\Desktop", KEY_SET_VALUE);
  if (!desktop.ok()) return false;
  // An empty path clears the wallpaper: what the user had before stamping.
  if (desktop->WriteString(L"Wallpaper", remembered)) return false;
  // The record goes only once the wallpaper is back, so a restore that
  // could not write keeps it for the next attempt.
  RegDeleteKeyW(HKEY_USERS, userKey.c_str());
  if (auto me = currentUserSID(); me.ok() && SameIgnoringCase(*me, sid)) {
    (void)setWallpaper(win::Wide(remembered));
  }
  return true;
}

Result<std::wstring> currentUserSID() {
  win::Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return win::LastError();
  std::vector<BYTE> buf(kTokenUserFirstSize);
  for (int attempt = 0;; ++attempt) {
    DWORD needed = 0;
    if (GetTokenInformation(token.get(), TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &needed)) break;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || attempt + 1 >= kTokenUserAttempts) return win::LastError();
    buf.resize(std::max<size_t>(needed, buf.size() * 2));
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return win::LastError();
  win::LocalMem owner(text);
  return std::wstring(text);
}

}  // namespace velmo::wallpaper
