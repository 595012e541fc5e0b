/*
 * Keeps a downloaded file from being changed between its check and its use. Hold opens the file
 * read-only, sharing only reading, and confirms by volume, file index and size that it is the file
 * that was written. MoveTo must give up that handle to rename the file, so it digests the content
 * first. It then reopens the destination expecting the same identity and content, and deletes the
 * destination when either differs.
 */
#include "trust/hold.h"

#include "core/format.h"
#include "trust/digest.h"
#include "win/error.h"
#include "win/wide.h"

namespace velmo::trust {

Result<FileIdentity> IdentityOf(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return win::LastError();
  FileIdentity id;
  id.volume = info.dwVolumeSerialNumber;
  // The two 32-bit halves form one 64-bit value: high 1 and low 2 give 0x100000002.
  id.index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  id.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  return id;
}

Result<HeldFile> Hold(const std::wstring& path, const FileIdentity& written) {
  // Others may read (the installer must), nobody may write, rename or delete.
  win::Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return Errorf("удержать %s: %w", win::Narrow(path), win::LastError());
  auto id = IdentityOf(file.get());
  if (!id) return Errorf("удержать %s: %w", win::Narrow(path), id.error());
  if (!(*id == written)) return Errorf("файл %s подменили после загрузки", win::Narrow(path));
  return HeldFile(std::move(file));
}

namespace {

// The SHA-256 of the whole file, read through `file` from its start.
Result<Sha256Digest> digestThrough(HANDLE file) {
  auto digest = NewSha256();
  if (!digest) return digest.error();
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(file, zero, nullptr, FILE_BEGIN)) return win::LastError();
  char buf[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buf, sizeof buf, &got, nullptr)) return win::LastError();
    if (got == 0) break;
    if (Error err = (*digest)->Update(std::string_view(buf, got))) return err;
  }
  return (*digest)->Finish();
}

}  // namespace

Error HeldFile::MoveTo(const std::wstring& from, const std::wstring& to) {
  if (!file_) return Errorf("переместить %s: файл не удержан", win::Narrow(from));
  auto id = IdentityOf(file_.get());
  if (!id) return id.error();
  auto before = digestThrough(file_.get());
  if (!before) return before.error();
  // The handle must close first: since it shares only reading, it would stop the rename.
  file_.reset();
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Errorf("заменить %s: %w", win::Narrow(to), win::LastError());
  }
  auto again = Hold(to, *id);
  if (!again) {
    // Whatever now sits at the destination is deleted when it cannot be held as the same file.
    DeleteFileW(to.c_str());
    return again.error();
  }
  auto after = digestThrough(again->file_.get());
  if (!after || *after != *before) {
    again->Release();
    DeleteFileW(to.c_str());
    return after ? Errorf("файл %s подменили после загрузки", win::Narrow(to)) : after.error();
  }
  file_ = std::move(again->file_);
  return Error();
}

}  // namespace velmo::trust
