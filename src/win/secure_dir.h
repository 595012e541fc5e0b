// The program's folders under ProgramData (the install logs, the number
// file, the working folder). The elevated wizard writes there, and every
// user of the PC may create folders in ProgramData: so each level is opened
// as itself, never through a link, judged by what it is and who owns it,
// and given its access list through the handle that was judged. A level a
// user made, or a link, is moved aside and made afresh.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velmo::win {

// What one level on the way turned out to be.
enum class FolderVerdict { Trusted, Link, NotFolder, ForeignOwner };

// The verdict for a level opened with FILE_FLAG_OPEN_REPARSE_POINT: its
// attributes, and whether its owner passed OwnerAccepted. A link is a link
// whoever owns it.
FolderVerdict JudgeFolder(DWORD attributes, bool ownerAccepted);
// The reason a level was refused, as the log says it.
std::string VerdictText(FolderVerdict verdict);

// Whether a folder owned by `owner` may hold what the elevated program
// writes or runs: Administrators, SYSTEM, or the account the program
// itself runs as (the same account's unelevated half could change the
// program anyway). Any other owner, a standard user above all, keeps the
// right to change the folder's access list, whatever is set later.
bool OwnerAccepted(PSID owner, PSID self);

// "<name>.untrusted-<YYYYMMDD>-<HHMMSS>", the name a refused level is moved to.
std::wstring UntrustedName(std::wstring_view name, const SYSTEMTIME& t);

struct SecuredDir {
  std::wstring path;
  // One line per level that was moved aside, for the log.
  std::vector<std::string> notes;
};

// Opens or creates `levels` one below the other under `base` (which is
// trusted as it is). Each level is opened without following a reparse
// point; a link, a file, or a folder with an owner OwnerAccepted refuses is
// renamed (the rename acts on the link itself) to UntrustedName and made
// afresh. Every level then gets the protected list: Administrators and
// SYSTEM full control, Users read, nothing inherited from above. A level
// that cannot be moved aside or made is an error, and nothing below it is
// touched.
Result<SecuredDir> SecureDirUnder(const std::wstring& base, const std::vector<std::wstring>& levels);

// The machine's ProgramData, from the known-folder registry of the system
// (not from an environment variable).
Result<std::wstring> ProgramDataDir();

// ProgramData\Velmo with `sub` below it (none: Velmo itself), secured.
Result<SecuredDir> VelmoDir(const std::vector<std::wstring>& sub);

// The user of this process's token (empty when it cannot be read).
std::vector<BYTE> SelfSid();

}  // namespace velmo::win
