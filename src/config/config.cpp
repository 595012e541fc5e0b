#include "config/config.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "core/format.h"
#include "win/error.h"
#include "win/files.h"
#include "win/handle.h"
#include "win/registry.h"
#include "win/wide.h"

namespace velmo::config {

using win::RegKey;

const Error& ErrNotEnrolled() {
  static const Error err = Error::New("машина не заведена — сначала enroll");
  return err;
}

Result<Config> Load() {
  auto key = RegKey::Open(HKEY_LOCAL_MACHINE, kKeyPath, KEY_QUERY_VALUE, KEY_WOW64_64KEY);
  if (!key.ok()) return ErrNotEnrolled();
  Config c;
  c.API = key->ReadString(L"ApiUrl").value_or("");
  c.Token = key->ReadString(L"Token").value_or("");
  c.DeviceID = key->ReadString(L"DeviceId").value_or("");
  c.Number = key->ReadString(L"Number").value_or("");
  if (auto hb = key->ReadDword(L"HeartbeatHours"); hb.ok() && *hb != 0) c.HBHours = *hb;
  if (auto inv = key->ReadDword(L"InventoryHours"); inv.ok() && *inv != 0) c.InvHours = *inv;
  if (c.Token.empty()) return ErrNotEnrolled();
  if (c.API.empty()) c.API = kDefaultAPI;
  return c;
}

Error Config::Save() const {
  auto key = RegKey::Create(HKEY_LOCAL_MACHINE, kKeyPath, KEY_SET_VALUE, KEY_WOW64_64KEY);
  if (!key.ok()) return Errorf("реестр: %w (нужны права администратора)", key.error());
  const std::pair<const wchar_t*, const std::string*> texts[] = {
      {L"ApiUrl", &API}, {L"Token", &Token}, {L"DeviceId", &DeviceID}, {L"Number", &Number}};
  for (const auto& [name, value] : texts) {
    if (Error err = key->WriteString(name, *value)) {
      return Errorf("запись %s: %w", win::Narrow(name), err);
    }
  }
  if (Error err = key->WriteDword(L"HeartbeatHours", HBHours)) return err;
  if (Error err = key->WriteDword(L"InventoryHours", InvHours)) return err;
  if (Error err = Protect()) return Errorf("права на ветку реестра: %w", err);
  return SaveNumberFile(Number);
}

ProtectRequest BuildProtectRequest() {
  const uint32_t inherit = CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE;
  return ProtectRequest{
      L"MACHINE\\SOFTWARE\\Velmo",
      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      {{"S-1-5-18", KEY_ALL_ACCESS, inherit}, {"S-1-5-32-544", KEY_ALL_ACCESS, inherit}},
  };
}

Error Protect() {
  ProtectRequest req = BuildProtectRequest();
  std::vector<win::LocalMem> sids;  // owns the converted SIDs until the call is done
  std::vector<EXPLICIT_ACCESSW> ea(req.entries.size());
  for (size_t i = 0; i < req.entries.size(); ++i) {
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(win::Wide(req.entries[i].sid).c_str(), &sid)) return win::LastError();
    sids.emplace_back(sid);
    ea[i].grfAccessPermissions = req.entries[i].rights;
    ea[i].grfAccessMode = SET_ACCESS;
    ea[i].grfInheritance = req.entries[i].inheritance;
    ea[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    ea[i].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    ea[i].Trustee.ptstrName = static_cast<LPWSTR>(sid);
  }
  PACL acl = nullptr;
  DWORD st = SetEntriesInAclW(static_cast<ULONG>(ea.size()), ea.data(), nullptr, &acl);
  if (st != ERROR_SUCCESS) return win::FromCode(st);
  win::LocalMem aclOwner(acl);
  st = SetNamedSecurityInfoW(req.object.data(), SE_REGISTRY_KEY, req.securityInfo, nullptr,
                             nullptr, acl, nullptr);
  return st == ERROR_SUCCESS ? Error() : win::FromCode(st);
}

std::wstring DataDir() {
  std::wstring base = win::GetEnv(L"ProgramData");
  if (base.empty()) base = L"C:\\ProgramData";
  return win::JoinPath(base, L"Velmo");
}

Error SaveNumberFile(const std::string& number) {
  if (number.empty()) return Error();
  std::wstring dir = DataDir();
  if (Error err = win::CreateDirs(dir)) return err;
  return win::WriteFile(win::JoinPath(dir, L"number.txt"), number + "\r\n");
}

}  // namespace velmo::config
