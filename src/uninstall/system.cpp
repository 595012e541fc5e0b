#include "uninstall/system.h"

#include <thread>

#include "core/format.h"
#include "win/error.h"
#include "win/files.h"
#include "win/handle.h"
#include "win/process.h"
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

}  // namespace

DWORD detached() { return DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW; }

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

Error MachineSystem::startDetached(const std::string& command) {
  Result<std::wstring> cmd = win::FindOnPath(L"cmd.exe");
  if (!cmd) return cmd.error();
  // cmd.exe reads everything after "/c" as the command; the text starts
  // with no quote, so none of its quotes is stripped.
  return win::StartHidden(*cmd, L"cmd.exe /c " + win::Wide(command), detached());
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
