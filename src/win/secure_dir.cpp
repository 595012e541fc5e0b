/*
 * Builds a chain of folders under a base, one level at a time, so that each level the elevated
 * program uses is a real folder with an accepted owner and carries the fixed protected access
 * list. SecureDirUnder drives it. It creates or opens a level, has openLevel open it without
 * following links, and has JudgeFolder and OwnerAccepted rate it. A level that passes gets the
 * list through that same handle; one that fails is renamed by moveAside and made again. SelfSid
 * supplies the process's own user for the owner check, and ProgramDataDir and VelmoDir pick the
 * base and the first level.
 */
#include "win/secure_dir.h"

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>
#include <initguid.h>
#include <knownfolders.h>

#include "core/format.h"
#include "win/error.h"
#include "win/files.h"
#include "win/handle.h"
#include "win/wide.h"

namespace velmo::win {

namespace {

// Administrators and SYSTEM may write, Users may read and list (they read
// the number file, the engineer's ticket reads the log), and nothing comes
// from ProgramData's own list, which lets every user create folders.
constexpr wchar_t kSecureDirSecurity[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
// Names tried for moving a refused level aside when one is taken.
constexpr int kAsideNames = 5;

// A string the shell allocated for us.
struct CoTaskMemTraits {
  using Type = PWSTR;
  static Type Empty() { return nullptr; }
  static bool Valid(Type p) { return p != nullptr; }
  static void Close(Type p) { CoTaskMemFree(p); }
};

// Returns the last two decimal digits, zero-padded: two(7) gives "07" and two(12) gives "12".
// UntrustedName uses it for the month, day and time fields.
std::string two(int v) { return std::string{static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)}; }

// Holds the judged level together with the handle it was judged through. The handle stays open so
// the access list is later set on that same object, not on whatever the path names by then.
struct Opened {
  Handle handle;
  FolderVerdict verdict = FolderVerdict::Trusted;
};

Result<Opened> openLevel(const std::wstring& dir, PSID self) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target, and
  // FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory at all. WRITE_DAC is asked for now so
  // this handle can take the new list later.
  Handle h(CreateFileW(dir.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return LastError();
  FILE_BASIC_INFO info{};
  if (!GetFileInformationByHandleEx(h.get(), FileBasicInfo, &info, sizeof info)) return LastError();
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc =
      GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return FromCode(rc);
  // owner points into sd, so sd must stay alive until OwnerAccepted has read the owner; held frees
  // it only when the function returns.
  LocalMem held(sd);
  Opened out;
  out.verdict = JudgeFolder(info.FileAttributes, OwnerAccepted(owner, self));
  out.handle = std::move(h);
  return out;
}

// Renames `dir` (the link or file itself, never its target) beside itself.
Result<std::wstring> moveAside(const std::wstring& dir) {
  SYSTEMTIME t;
  GetLocalTime(&t);
  const size_t slash = dir.find_last_of(L'\\');
  const std::wstring parent = dir.substr(0, slash), name = dir.substr(slash + 1);
  const std::wstring first = UntrustedName(name, t);
  DWORD code = ERROR_ALREADY_EXISTS;
  // Tries the stamped name first, then the same name with -2 through -5 appended. Only a name
  // collision moves on to the next name; any other error stops the loop and is returned. After
  // five collisions, the last collision code is the result.
  for (int i = 1; i <= kAsideNames; ++i) {
    const std::wstring aside = i == 1 ? first : first + L"-" + std::to_wstring(i);
    if (MoveFileExW(dir.c_str(), JoinPath(parent, aside).c_str(), 0)) return aside;
    code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS) break;
  }
  return FromCode(code);
}

}  // namespace

FolderVerdict JudgeFolder(DWORD attributes, bool ownerAccepted) {
  // The link test comes first, so a link is refused even when its owner would pass.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return FolderVerdict::Link;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return FolderVerdict::NotFolder;
  if (!ownerAccepted) return FolderVerdict::ForeignOwner;
  return FolderVerdict::Trusted;
}

std::string VerdictText(FolderVerdict verdict) {
  switch (verdict) {
    case FolderVerdict::Link:
      return "это ссылка на другое место";
    case FolderVerdict::NotFolder:
      return "это не папка";
    case FolderVerdict::ForeignOwner:
      return "её владелец не Администраторы и не SYSTEM";
    case FolderVerdict::Trusted:
      break;
  }
  // Trusted gives the empty string, since only refused levels have a reason to show.
  return "";
}

bool OwnerAccepted(PSID owner, PSID self) {
  // When the self SID is null or invalid, only Administrators and SYSTEM pass.
  if (owner == nullptr || !IsValidSid(owner)) return false;
  if (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || IsWellKnownSid(owner, WinLocalSystemSid)) return true;
  return self != nullptr && IsValidSid(self) && EqualSid(owner, self);
}

std::wstring UntrustedName(std::wstring_view name, const SYSTEMTIME& t) {
  const std::string stamp = Format("%d%s%s-%s%s%s", t.wYear, two(t.wMonth), two(t.wDay), two(t.wHour),
                                   two(t.wMinute), two(t.wSecond));
  return std::wstring(name) + L".untrusted-" + Wide(stamp);
}

std::vector<BYTE> SelfSid() {
  Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return {};
  DWORD size = 0;
  // This first call only learns the buffer size and is expected to fail. If the token cannot be
  // queried, size stays 0 and the function returns empty.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return {};
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
  const BYTE* sid = static_cast<const BYTE*>(user->User.Sid);
  // Copies the SID out of the token buffer so the result owns its bytes. An empty result makes
  // SecureDirUnder pass a null self.
  return std::vector<BYTE>(sid, sid + GetLengthSid(user->User.Sid));
}

Result<SecuredDir> SecureDirUnder(const std::wstring& base, const std::vector<std::wstring>& levels) {
  LocalMem sd;
  // The descriptor is converted once and reused for every level, both when a level is created and
  // when the list is reapplied to one that exists.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSecureDirSecurity, SDDL_REVISION_1, sd.put(), nullptr)) {
    return LastError();
  }
  std::vector<BYTE> selfBytes = SelfSid();
  PSID self = selfBytes.empty() ? nullptr : static_cast<PSID>(selfBytes.data());
  SecuredDir out;
  out.path = base;
  for (const std::wstring& level : levels) {
    out.path = JoinPath(out.path, level);
    const std::string shown = Narrow(out.path);
    bool movedAside = false;
    for (;;) {
      // A new level is born with the list; one that is there gets it below.
      SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
      // An existing folder, or a file with that name, also reports ERROR_ALREADY_EXISTS and goes
      // on to be judged. A file then gets the NotFolder verdict.
      if (!CreateDirectoryW(out.path.c_str(), &sa) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return Errorf("папка %s: %w (нужны права администратора)", shown, LastError());
      }
      Result<Opened> opened = openLevel(out.path, self);
      if (!opened) return Errorf("папка %s: %w", shown, opened.error());
      if (opened->verdict == FolderVerdict::Trusted) {
        // Replaces the list of a level that already existed; a level just created already carries
        // it.
        if (!SetKernelObjectSecurity(opened->handle.get(), DACL_SECURITY_INFORMATION, sd.get())) {
          return Errorf("папка %s: права не ставятся: %w", shown, LastError());
        }
        break;
      }
      const std::string why = VerdictText(opened->verdict);
      // The handle on the refused level is closed before that level is renamed.
      opened->handle.reset();
      // The inner loop runs at most twice. If the freshly made level is refused too, the call
      // fails instead of moving it aside again.
      if (movedAside) return Errorf("папка %s: %s и после замены", shown, why);
      Result<std::wstring> aside = moveAside(out.path);
      if (!aside) {
        return Errorf("папка %s: %s, а отодвинуть её не удалось: %w — ничего туда не пишу", shown, why,
                      aside.error());
      }
      out.notes.push_back(Format("папка %s: %s — отодвинута в %s, сделана новая", shown, why, Narrow(*aside)));
      movedAside = true;
    }
  }
  return out;
}

Result<std::wstring> ProgramDataDir() {
  UniqueHandle<CoTaskMemTraits> path;
  // KF_FLAG_DONT_VERIFY returns the path without checking that the folder exists.
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DONT_VERIFY, nullptr, path.put());
  // The HRESULT is passed to FromCode as a DWORD, including the case of a success code that came
  // back with a null path.
  if (FAILED(hr) || !path) return Errorf("папка ProgramData: %w", FromCode(static_cast<DWORD>(hr)));
  return std::wstring(path.get());
}

Result<SecuredDir> VelmoDir(const std::vector<std::wstring>& sub) {
  Result<std::wstring> base = ProgramDataDir();
  if (!base) return base.error();
  // Velmo is always the first level, so with sub {L"Logs"} both ProgramData\Velmo and
  // ProgramData\Velmo\Logs are secured.
  std::vector<std::wstring> levels{L"Velmo"};
  levels.insert(levels.end(), sub.begin(), sub.end());
  return SecureDirUnder(*base, levels);
}

}  // namespace velmo::win
