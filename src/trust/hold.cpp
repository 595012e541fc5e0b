#include "trust/hold.h"

#include "core/format.h"
#include "win/error.h"
#include "win/wide.h"

namespace velmo::trust {

Result<FileIdentity> IdentityOf(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return win::LastError();
  FileIdentity id;
  id.volume = info.dwVolumeSerialNumber;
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

}  // namespace velmo::trust
