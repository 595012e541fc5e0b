#include "config/config.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "core/format.h"
#include "win/error.h"
#include "win/files.h"
#include "win/handle.h"
#include "win/registry.h"
#include "win/secure_dir.h"
#include "win/wide.h"

namespace velmo::config {

using win::RegKey;

namespace {

// The two-entry access list of the key, owned.
class ProtectedAcl {
 public:
  explicit ProtectedAcl(win::LocalMem mem) : mem_(std::move(mem)) {}
  PACL acl() const { return static_cast<PACL>(mem_.get()); }

 private:
  win::LocalMem mem_;
};

Result<ProtectedAcl> buildAcl();

}  // namespace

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
  c.ClientID = key->ReadString(L"ClientId").value_or("");
  c.ClientTitle = key->ReadString(L"ClientTitle").value_or("");
  if (auto hb = key->ReadDword(L"HeartbeatHours"); hb.ok() && *hb != 0) c.HBHours = *hb;
  if (auto inv = key->ReadDword(L"InventoryHours"); inv.ok() && *inv != 0) c.InvHours = *inv;
  if (c.Token.empty()) return ErrNotEnrolled();
  if (c.API.empty()) c.API = kDefaultAPI;
  return c;
}

Error Config::Save() const {
  return saveWith(*this, Protect);
}

Error saveWith(const Config& c, const std::function<Error()>& protect) {
  // The token must never sit in a key that anyone else can open: a key made
  // here is born with the two-entry list, and an existing one gets it before
  // any value is written. A handle opened while the key was readable would
  // keep working after the list changed.
  Result<ProtectedAcl> acl = buildAcl();
  if (!acl.ok()) return Errorf("права на ветку реестра: %w", acl.error());
  SECURITY_DESCRIPTOR sd;
  if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&sd, TRUE, acl->acl(), FALSE) ||
      !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return Errorf("права на ветку реестра: %w", win::LastError());
  }
  SECURITY_ATTRIBUTES sa{sizeof(sa), &sd, FALSE};
  auto key = RegKey::Create(HKEY_LOCAL_MACHINE, kKeyPath, KEY_SET_VALUE, KEY_WOW64_64KEY, &sa);
  if (!key.ok()) return Errorf("реестр: %w (нужны права администратора)", key.error());
  if (Error err = protect()) return Errorf("права на ветку реестра: %w", err);
  const std::pair<const wchar_t*, const std::string*> texts[] = {
      {L"ApiUrl", &c.API},           {L"Token", &c.Token},       {L"DeviceId", &c.DeviceID},
      {L"Number", &c.Number},        {L"ClientId", &c.ClientID}, {L"ClientTitle", &c.ClientTitle}};
  for (const auto& [name, value] : texts) {
    if (Error err = key->WriteString(name, *value)) {
      return Errorf("запись %s: %w", win::Narrow(name), err);
    }
  }
  if (Error err = key->WriteDword(L"HeartbeatHours", c.HBHours)) return err;
  if (Error err = key->WriteDword(L"InventoryHours", c.InvHours)) return err;
  return SaveNumberFile(c.Number);
}

ProtectRequest BuildProtectRequest() {
  const uint32_t inherit = CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE;
  return ProtectRequest{
      L"MACHINE\\SOFTWARE\\Velmo",
      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      {{"S-1-5-18", KEY_ALL_ACCESS, inherit}, {"S-1-5-32-544", KEY_ALL_ACCESS, inherit}},
  };
}

namespace {
Result<ProtectedAcl> buildAcl() {
  ProtectRequest req = BuildProtectRequest();
  std::vector<win::LocalMem> sids;  // owns the converted SIDs until the list is built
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
  return ProtectedAcl(win::LocalMem(acl));
}
}  // namespace

Error Protect() {
  Result<ProtectedAcl> acl = buildAcl();
  if (!acl.ok()) return acl.error();
  ProtectRequest req = BuildProtectRequest();
  DWORD st = SetNamedSecurityInfoW(req.object.data(), SE_REGISTRY_KEY, req.securityInfo, nullptr,
                                   nullptr, acl->acl(), nullptr);
  return st == ERROR_SUCCESS ? Error() : win::FromCode(st);
}

std::vector<std::string> LoadDeployed() {
  auto key = RegKey::Open(HKEY_LOCAL_MACHINE, kKeyPath, KEY_QUERY_VALUE, KEY_WOW64_64KEY);
  if (!key.ok()) return {};
  return key->ReadMultiString(kDeployedValue).value_or({});
}

Error SaveDeployed(const std::vector<std::string>& tools) {
  auto key = RegKey::Open(HKEY_LOCAL_MACHINE, kKeyPath, KEY_SET_VALUE, KEY_WOW64_64KEY);
  if (!key.ok()) return Errorf("реестр: %w", key.error());
  return key->WriteMultiString(kDeployedValue, tools);
}

std::wstring DataDir() {
  // The system's own ProgramData, whatever the environment says.
  Result<std::wstring> base = win::ProgramDataDir();
  return win::JoinPath(base ? *base : std::wstring(L"C:\\ProgramData"), L"Velmo");
}

Error SaveNumberFile(const std::string& number) {
  if (number.empty()) return Error();
  // Only into the checked folder: every user's logon agent draws this number.
  Result<win::SecuredDir> dir = win::VelmoDir({});
  if (!dir) return dir.error();
  // A new file replaces the old one: a file someone else made would keep
  // its owner, and that owner's right to change it, if it were truncated.
  return win::ReplaceFile(win::JoinPath(dir->path, kNumberFile), number + "\r\n");
}

Result<std::string> ReadNumberFile() {
  const std::wstring path = win::JoinPath(DataDir(), kNumberFile);
  win::Handle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return Errorf("%s: %w", win::Narrow(path), win::LastError());
  // One read of a little more than the limit tells a long file apart.
  std::string bytes(kNumberFileLimit + 1, '\0');
  DWORD got = 0;
  if (!::ReadFile(h.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr)) {
    return Errorf("%s: %w", win::Narrow(path), win::LastError());
  }
  if (got > kNumberFileLimit) return Errorf("%s длиннее %d байт — это не номер", win::Narrow(path), kNumberFileLimit);
  bytes.resize(got);
  return bytes;
}

}  // namespace velmo::config
