/*
 * Wraps the wide-character file and environment calls, turning failures into Error values through
 * LastError or FromCode. WriteFile writes in place, while ReplaceFile writes a sibling ".new" file
 * and moves it over the target, so a partial write never reaches the target's name.
 */
#include "win/files.h"

#include <windows.h>

#include "core/format.h"
#include "win/error.h"
#include "win/handle.h"
#include "win/wide.h"

namespace velmo::win {

std::wstring GetEnv(const wchar_t* name) {
  // Without a buffer the call returns the size including the terminator; the second call returns
  // the length without it, so resize drops the NUL. Example: "abc" gives n=4, then 3.
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return v;
}

Result<std::wstring> SystemDir() {
  wchar_t buf[MAX_PATH + 1];
  const UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
  // A result above MAX_PATH is the size the buffer would have needed, not a length that was
  // copied.
  if (n == 0 || n > MAX_PATH) return LastError();
  return std::wstring(buf, n);
}

std::wstring JoinPath(std::wstring_view a, std::wstring_view b) {
  std::wstring out(a);
  if (!out.empty() && out.back() != L'\\' && out.back() != L'/') out += L'\\';
  out += b;
  return out;
}

Error CreateDirs(const std::wstring& dir) {
  if (dir.empty()) return Error();
  DWORD attrs = GetFileAttributesW(dir.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? Error() : FromCode(ERROR_ALREADY_EXISTS);
  }
  // Example: for C:\a\b the recursion first makes C:\a; at C:\a the cut is 2 with dir[1] == ':',
  // so it stops there.
  size_t cut = dir.find_last_of(L"\\/");
  // Stop at a drive root ("C:") or a bare name: there is no parent to make.
  if (cut != std::wstring::npos && cut > 0 && !(cut == 2 && dir[1] == L':')) {
    if (Error err = CreateDirs(dir.substr(0, cut))) return err;
  }
  // ERROR_ALREADY_EXISTS here covers a folder that someone else made between the attribute check
  // and this call.
  if (!CreateDirectoryW(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return LastError();
  }
  return Error();
}

Error WriteFile(const std::wstring& path, std::string_view bytes) {
  Handle f(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return LastError();
  size_t done = 0;
  while (done < bytes.size()) {
    // At most 1 MiB per call keeps the size within a DWORD; a short write is continued from done.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 20));
    DWORD wrote = 0;
    if (!::WriteFile(f.get(), bytes.data() + done, chunk, &wrote, nullptr)) return LastError();
    done += wrote;
  }
  return Error();
}

Error ReplaceFile(const std::wstring& path, std::string_view bytes) {
  const std::wstring fresh = path + L".new";
  // A stale one from an interrupted run is someone's leftover: not reused.
  DeleteFileW(fresh.c_str());
  {
    // CREATE_NEW fails if the ".new" name has reappeared since the delete, rather than writing
    // into that file.
    Handle f(CreateFileW(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return Errorf("создать %s: %w", Narrow(fresh), LastError());
    size_t done = 0;
    while (done < bytes.size()) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 20));
      DWORD wrote = 0;
      if (!::WriteFile(f.get(), bytes.data() + done, chunk, &wrote, nullptr) || !FlushFileBuffers(f.get())) {
        Error err = Errorf("записать %s: %w", Narrow(fresh), LastError());
        // The handle has to be closed before DeleteFileW can remove the partial file.
        f.reset();
        DeleteFileW(fresh.c_str());
        return err;
      }
      done += wrote;
    }
  }
  // MOVEFILE_WRITE_THROUGH makes the call return only once the move has reached the disk.
  if (!MoveFileExW(fresh.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Error err = Errorf("заменить %s: %w", Narrow(path), LastError());
    DeleteFileW(fresh.c_str());
    return err;
  }
  return Error();
}

Result<std::string> ReadFile(const std::wstring& path) {
  Handle f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return LastError();
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(f.get(), buf, sizeof(buf), &got, nullptr)) return LastError();
    // A successful read of zero bytes marks the end of the file.
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

bool FileExists(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace velmo::win
