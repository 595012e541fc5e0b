#include "app/logfile.h"

#include <windows.h>

#include "core/format.h"
#include "win/error.h"
#include "win/files.h"
#include "win/secure_dir.h"
#include "win/wide.h"

namespace velmo::app {

namespace {

std::string two(int v) { return std::string{static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)}; }

}  // namespace

Error LogFile::Open(const std::string& firstLine) {
  SYSTEMTIME t;
  GetLocalTime(&t);
  const std::string name = Format("velmo-setup-%d%s%s-%s%s%s.log", t.wYear, two(t.wMonth), two(t.wDay),
                                  two(t.wHour), two(t.wMinute), two(t.wSecond));
  // The folder is opened level by level and never through a link: the
  // program runs elevated, and any user may prepare ProgramData\Velmo.
  Result<win::SecuredDir> dir = win::VelmoDir({L"logs"});
  if (!dir) {
    path_ = name;
    return dir.error();
  }
  notes_ = dir->notes;
  path_ = win::Narrow(win::JoinPath(dir->path, win::Wide(name)));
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
