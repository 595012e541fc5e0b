#include "app/logfile.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "core/format.h"
#include "win/error.h"
#include "win/files.h"
#include "win/wide.h"

namespace velmo::app {

namespace {

// Administrators (owner) and SYSTEM may write; users may read what the
// engineer will attach to a ticket, nobody else may change it.
constexpr wchar_t kLogDirSecurity[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

Error secure(const std::wstring& dir) {
  win::LocalMem sd;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kLogDirSecurity, SDDL_REVISION_1, sd.put(), nullptr)) {
    return win::LastError();
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  if (!GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted) ||
      !GetSecurityDescriptorOwner(sd.get(), &owner, &defaulted)) {
    return win::LastError();
  }
  std::wstring path = dir;
  const DWORD rc = SetNamedSecurityInfoW(
      path.data(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, owner, nullptr,
      dacl, nullptr);
  return rc == ERROR_SUCCESS ? Error() : win::FromCode(rc);
}

std::string two(int v) { return std::string{static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)}; }

}  // namespace

std::wstring LogDir() {
  std::wstring base = win::GetEnv(L"ProgramData");
  if (base.empty()) base = L"C:\\ProgramData";
  return win::JoinPath(win::JoinPath(base, L"Velmo"), L"logs");
}

Error LogFile::Open(const std::string& firstLine) {
  SYSTEMTIME t;
  GetLocalTime(&t);
  const std::wstring dir = LogDir();
  const std::string name = Format("velmo-setup-%d%s%s-%s%s%s.log", t.wYear, two(t.wMonth), two(t.wDay),
                                  two(t.wHour), two(t.wMinute), two(t.wSecond));
  path_ = win::Narrow(win::JoinPath(dir, win::Wide(name)));
  if (Error err = win::CreateDirs(dir)) return err;
  // A folder anyone could write to would let them plant or alter the file.
  if (Error err = secure(dir)) return err;
  // Two runs within one second get one file, one after the other.
  file_.reset(CreateFileW(win::Wide(path_).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file_) return win::LastError();
  Write(firstLine);
  return Error();
}

void LogFile::Write(const std::string& line) {
  if (!file_) return;
  const std::string bytes = line + "\r\n";
  DWORD wrote = 0;
  // A full disk loses lines of the file; the pane still shows them.
  ::WriteFile(file_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr);
}

}  // namespace velmo::app
