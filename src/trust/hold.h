// A downloaded file held from the end of its download until its installer
// has finished: open for reading, sharing nothing but reading, so that
// while it is checked and run nobody can write to it, rename it or delete
// it. The installer itself only reads it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "core/result.h"
#include "win/handle.h"

namespace velmo::trust {

// Which file a handle is open on: a file replaced by another of the same
// name has another index.
struct FileIdentity {
  DWORD volume = 0;
  uint64_t index = 0;
  uint64_t size = 0;
  bool operator==(const FileIdentity&) const = default;
};

Result<FileIdentity> IdentityOf(HANDLE file);

class HeldFile {
 public:
  HeldFile() = default;
  explicit HeldFile(win::Handle file) : file_(std::move(file)) {}
  bool held() const { return file_.valid(); }
  // Ends the hold; the file may then be removed.
  void Release() { file_.reset(); }
  // Moves the held file from `from` over `to` and holds it there. A rename
  // needs delete sharing, which a hold never grants, so the hold ends for
  // the move: the bytes are hashed through the hold before and through the
  // new hold after, and a file changed or swapped in between is removed
  // from `to` and refused. A failed move leaves `to` as it was and the
  // file unheld at `from`.
  Error MoveTo(const std::wstring& from, const std::wstring& to);

 private:
  win::Handle file_;
};

// Holds the file at `path`, which must be the very file `written` was taken
// from when the download closed it: the same file, the same length. A file
// swapped in between is refused.
Result<HeldFile> Hold(const std::wstring& path, const FileIdentity& written);

}  // namespace velmo::trust
