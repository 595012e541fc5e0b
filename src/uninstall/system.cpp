#include "uninstall/system.h"

#include <thread>

#include "core/format.h"
#include "win/error.h"
#include "win/files.h"
#include "win/handle.h"
#include "win/registry.h"
#include "win/wide.h"
#include "winapps/system.h"

namespace velmo::uninstall {

namespace {

using win::ServiceHandle;

bool queryStopped(SC_HANDLE service, bool* stopped) {
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service, &status)) return false;
  *stopped = status.dwCurrentState == SERVICE_STOPPED;
  return true;
}

// Deletes a folder with everything in it. A junction or symbolic link inside
// is removed as a link, never followed: what it points to is not the
// product's.
Error deleteTreeW(const std::wstring& dir) {
  WIN32_FIND_DATAW fd;
  win::FindHandle find(FindFirstFileW(win::JoinPath(dir, L"*").c_str(), &fd));
  Error first;
  if (find) {
    do {
      const std::wstring name = fd.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = win::JoinPath(dir, name);
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
        SetFileAttributesW(path.c_str(), fd.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
      }
      Error err;
      if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        err = deleteTreeW(path);
      } else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (!RemoveDirectoryW(path.c_str())) err = win::LastError();
      } else if (!DeleteFileW(path.c_str())) {
        err = win::LastError();
      }
      if (err && !first) first = err;
    } while (FindNextFileW(find.get(), &fd));
  }
  if (first) return first;
  if (!RemoveDirectoryW(dir.c_str())) return win::LastError();
  return Error();
}

// Marks what is in `dir` and then `dir` itself for deletion at the next
// restart, in that order, which is the order the system carries them out.
// A link inside is marked as a link. Names go to `waiting` relative to the
// folder the removal started from.
Error markTree(const std::wstring& dir, const std::wstring& rel, std::vector<std::string>& waiting) {
  WIN32_FIND_DATAW fd;
  win::FindHandle find(FindFirstFileW(win::JoinPath(dir, L"*").c_str(), &fd));
  Error first;
  if (find) {
    do {
      const std::wstring name = fd.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = win::JoinPath(dir, name);
      const std::wstring shown = rel.empty() ? name : win::JoinPath(rel, name);
      Error err;
      if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        err = markTree(path, shown, waiting);
      } else if (MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) waiting.push_back(win::Narrow(shown));
      } else {
        err = win::LastError();
      }
      if (err && !first) first = err;
    } while (FindNextFileW(find.get(), &fd));
  }
  if (first) return first;
  if (!MoveFileExW(dir.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) return win::LastError();
  return Error();
}

}  // namespace

ServiceRemoval removeService(const std::string& name, const Limits& limits) {
  ServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return {false, Errorf("диспетчер служб: %w", win::LastError())};
  ServiceHandle service(
      OpenServiceW(scm.get(), win::Wide(name).c_str(), SERVICE_QUERY_STATUS | SERVICE_STOP | DELETE));
  if (!service) return {false, Error()};

  bool stopped = false;
  if (queryStopped(service.get(), &stopped) && !stopped) {
    SERVICE_STATUS ignored{};
    ControlService(service.get(), SERVICE_CONTROL_STOP, &ignored);
    for (int i = 0; i < limits.stopPolls; ++i) {
      std::this_thread::sleep_for(limits.stopPoll);
      if (queryStopped(service.get(), &stopped) && stopped) break;
    }
  }
  // Marked for deletion; a service that would not stop goes with its
  // process or at the next restart.
  if (!DeleteService(service.get())) {
    return {true, Errorf("удалить службу %s: %w", name, win::LastError())};
  }
  return {true, Error()};
}

std::string MachineSystem::Env(const char* name) { return win::Narrow(win::GetEnv(win::Wide(name).c_str())); }

std::vector<winapps::Program> MachineSystem::Programs() { return winapps::All(); }

bool MachineSystem::FileExists(const std::string& path) {
  const DWORD a = GetFileAttributesW(win::Wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool MachineSystem::DirExists(const std::string& path) {
  const DWORD a = GetFileAttributesW(win::Wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

winapps::RunResult MachineSystem::Run(Duration limit, const std::string& program,
                                      const std::vector<std::string>& args) {
  return winapps::Run(limit, program, args);
}

ServiceRemoval MachineSystem::removeService(const std::string& name) { return uninstall::removeService(name, limits_); }

Error MachineSystem::deleteTree(const std::string& path) { return deleteTreeW(win::Wide(path)); }

Result<std::vector<std::string>> MachineSystem::deleteAtRestart(const std::string& path) {
  std::vector<std::string> waiting;
  if (Error err = markTree(win::Wide(path), L"", waiting)) return err;
  return waiting;
}

void MachineSystem::Sleep(Duration d) { std::this_thread::sleep_for(d); }

Error MachineSystem::deleteRegKey(const std::string& path) {
  return win::RegKey::DeleteTree(HKEY_LOCAL_MACHINE, win::Wide(path));
}

Verdict RemoveVNC(const LogFunc& log) {
  MachineSystem sys;
  return vnc().remove(sys, log);
}

Verdict RemoveZabbix(const LogFunc& log) {
  MachineSystem sys;
  return zabbix(sys).remove(sys, log);
}

}  // namespace velmo::uninstall
