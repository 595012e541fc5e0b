/*
 * Drives the service control manager for the one agent service, each public call opening its own
 * connection and service handle with just the access it needs. Install reuses or creates the
 * service, sets description and recovery actions, registers the event-log source and starts it;
 * Deploy runs Stop first and repeats Install while the old service is marked for deletion.
 * Uninstall removes the source Install registered before deleting the service.
 */
#include "service/service.h"

#include <windows.h>

#include <thread>
#include <vector>

#include "core/format.h"
#include "service/recovery.h"
#include "service/scm.h"
#include "win/error.h"
#include "win/handle.h"
#include "win/registry.h"
#include "win/wide.h"

namespace velmo::service {

namespace {

using win::ServiceHandle;

// Built once on the first call, so every manager call reuses one wide copy of kName.
const std::wstring& wideName() {
  static const std::wstring name = win::Wide(kName);
  return name;
}

void pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

ServiceHandle connect(DWORD access) { return ServiceHandle(OpenSCManagerW(nullptr, nullptr, access)); }

// A failed status query reads as not stopped, so Stop goes on to the control or keeps polling.
bool stopped(SC_HANDLE svc) {
  SERVICE_STATUS st{};
  return QueryServiceStatus(svc, &st) && st.dwCurrentState == SERVICE_STOPPED;
}

}  // namespace

Error setRecovery(SC_HANDLE svc) {
  const Recovery r = RecoveryActions();
  std::vector<SC_ACTION> actions;
  for (const Action& a : r.actions) {
    actions.push_back(SC_ACTION{static_cast<SC_ACTION_TYPE>(a.type), a.delayMs});
  }
  // fa only points into reboot, command and actions, so these locals must live until
  // ChangeServiceConfig2W has returned.
  std::wstring reboot = win::Wide(r.rebootMessage), command = win::Wide(r.command);
  SERVICE_FAILURE_ACTIONSW fa{};
  fa.dwResetPeriod = r.resetPeriodSeconds;
  // A new service has neither; null leaves them so.
  fa.lpRebootMsg = reboot.empty() ? nullptr : reboot.data();
  fa.lpCommand = command.empty() ? nullptr : command.data();
  fa.cActions = static_cast<DWORD>(actions.size());
  fa.lpsaActions = actions.data();
  if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) return win::LastError();
  return {};
}

Error registerSource() {
  win::KeyHandle key;
  DWORD disposition = 0;
  // KEY_WOW64_64KEY puts the source in the native view even from a 32-bit build, and disposition
  // tells a newly created key from one that was only opened.
  const LSTATUS st = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventLogKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, key.put(), &disposition);
  if (st != ERROR_SUCCESS) return win::FromCode(static_cast<DWORD>(st));
  // A key left from an earlier installation is someone's: it stays as it is.
  if (disposition != REG_CREATED_NEW_KEY) return Errorf("источник событий %s уже есть", kName);
  const std::wstring file = win::Wide(kEventMessageFile);
  const DWORD custom = kCustomSource, types = kTypesSupported;
  const auto put = [&](const wchar_t* name, DWORD type, const void* data, size_t size) -> Error {
    const LSTATUS s = RegSetValueExW(key.get(), name, 0, type, static_cast<const BYTE*>(data),
                                     static_cast<DWORD>(size));
    return s == ERROR_SUCCESS ? Error() : win::FromCode(static_cast<DWORD>(s));
  };
  if (Error e = put(L"CustomSource", REG_DWORD, &custom, sizeof custom)) return e;
  // REG_EXPAND_SZ lets readers expand %SystemRoot%; the size is in bytes with the terminating
  // null, so the 37-character path gives 76.
  if (Error e = put(L"EventMessageFile", REG_EXPAND_SZ, file.c_str(), (file.size() + 1) * sizeof(wchar_t))) {
    return e;
  }
  return put(L"TypesSupported", REG_DWORD, &types, sizeof types);
}

Error removeSource() { return win::RegKey::DeleteTree(HKEY_LOCAL_MACHINE, kEventLogKey, KEY_WOW64_64KEY); }

Error Install(const std::string& agentPath) {
  // ALL_ACCESS includes the create right CreateServiceW needs; a refused connection is reported as
  // missing administrator rights.
  ServiceHandle scm = connect(SC_MANAGER_ALL_ACCESS);
  if (!scm) return Errorf("диспетчер служб: %w (нужны права администратора)", win::LastError());
  const std::wstring display = win::Wide(kDisplayName);
  const std::wstring command = win::Wide(CommandLine(agentPath));
  // A service that exists (a re-run, or a start that failed last time) is
  // set up again in place: creating it anew would fail on the old one and
  // hide why that one never ran.
  ServiceHandle svc(OpenServiceW(scm.get(), wideName().c_str(), SERVICE_ALL_ACCESS));
  if (svc) {
    // An empty list of dependencies ends with two zeros.
    static const wchar_t kNoDependencies[] = L"\0";
    // Every setting is given rather than SERVICE_NO_CHANGE, so a reused service ends as a new one
    // would: no load-order group, no dependencies, Local System with an empty password and the
    // current display name.
    if (!ChangeServiceConfigW(svc.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                              command.c_str(), L"", nullptr, kNoDependencies, L"LocalSystem", L"", display.c_str())) {
      return win::LastError();
    }
  } else {
    svc.reset(CreateServiceW(scm.get(), wideName().c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                             SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(),
                             nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!svc) return win::LastError();
  }
  std::wstring description = win::Wide(kDescription);
  SERVICE_DESCRIPTIONW desc{description.data()};
  if (!ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, &desc)) return win::LastError();
  if (Error e = setRecovery(svc.get())) return e;
  // A source left from an earlier installation is normal.
  (void)registerSource();
  if (!StartServiceW(svc.get(), 0, nullptr)) {
    // The code is taken at once, before Errorf or FromCode can make further calls that overwrite
    // the thread's last error.
    const DWORD code = GetLastError();
    if (code == ERROR_SERVICE_ALREADY_RUNNING) return {};
    return Errorf("не запустилась: %w", win::FromCode(code));
  }
  return {};
}

bool MarkedForDeletion(const Error& err) { return win::CodeOf(err) == ERROR_SERVICE_MARKED_FOR_DELETE; }

Error Start() {
  ServiceHandle scm = connect(SC_MANAGER_CONNECT);
  if (!scm) return Errorf("диспетчер служб: %w", win::LastError());
  ServiceHandle svc(OpenServiceW(scm.get(), wideName().c_str(), SERVICE_START));
  if (!svc) return Errorf("служба %s не установлена", kName);
  if (!StartServiceW(svc.get(), 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
    return win::LastError();
  }
  return {};
}

// Any failure to reach the manager or open the service, an access refusal included, reads as not
// installed.
bool Installed() {
  ServiceHandle scm = connect(SC_MANAGER_CONNECT);
  if (!scm) return false;
  ServiceHandle svc(OpenServiceW(scm.get(), wideName().c_str(), SERVICE_QUERY_STATUS));
  return svc.valid();
}

// Only RUNNING counts: a service in START_PENDING or STOP_PENDING gives false.
bool Running() {
  ServiceHandle scm = connect(SC_MANAGER_CONNECT);
  if (!scm) return false;
  ServiceHandle svc(OpenServiceW(scm.get(), wideName().c_str(), SERVICE_QUERY_STATUS));
  SERVICE_STATUS st{};
  return svc && QueryServiceStatus(svc.get(), &st) && st.dwCurrentState == SERVICE_RUNNING;
}

Error Stop(const Waits& waits) {
  ServiceHandle scm = connect(SC_MANAGER_CONNECT);
  if (!scm) return win::LastError();
  ServiceHandle svc(OpenServiceW(scm.get(), wideName().c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!svc) return {};
  if (stopped(svc.get())) return {};
  SERVICE_STATUS st{};
  // ControlService fills st on ERROR_SERVICE_CANNOT_ACCEPT_CTRL as well, which is what the
  // pending-stop check below reads.
  if (!ControlService(svc.get(), SERVICE_CONTROL_STOP, &st)) {
    const DWORD code = GetLastError();
    // It stopped between the query and the control: what was asked is done.
    if (code == ERROR_SERVICE_NOT_ACTIVE) return {};
    // Already stopping (an earlier stop request): wait for it like for ours.
    if (!(code == ERROR_SERVICE_CANNOT_ACCEPT_CTRL && st.dwCurrentState == SERVICE_STOP_PENDING)) {
      return win::FromCode(code);
    }
  }
  // The first check comes after one pause; the defaults give 30 queries of 1000 ms, about 30
  // seconds in all.
  for (int i = 0; i < waits.stopQueries; ++i) {
    pause(waits.stopInterval);
    if (stopped(svc.get())) return {};
  }
  return Errorf("служба %s не остановилась за 30 секунд", kName);
}

Error Uninstall() {
  ServiceHandle scm = connect(SC_MANAGER_CONNECT);
  if (!scm) return win::LastError();
  ServiceHandle svc(OpenServiceW(scm.get(), wideName().c_str(), SERVICE_STOP | DELETE));
  if (!svc) return Errorf("служба %s не установлена", kName);
  SERVICE_STATUS st{};
  (void)ControlService(svc.get(), SERVICE_CONTROL_STOP, &st);
  (void)removeSource();
  // DeleteService only marks the service for deletion; it goes once all its handles close and its
  // process ends, the state Deploy waits out through MarkedForDeletion.
  if (!DeleteService(svc.get())) return win::LastError();
  return {};
}

Error Deploy(const std::string& agentPath, const Waits& waits) {
  // A service that would not stop ends Deploy before any install is tried.
  if (Error e = Stop(waits)) return e;
  // Only a service still marked for deletion (its process has not ended
  // yet) goes away by waiting; any other failure is the answer.
  Error last;
  // With the defaults, 10 attempts each followed by 2000 ms, up to about 20 seconds pass before
  // the last marked-for-deletion error is returned.
  for (int i = 0; i < waits.installAttempts; ++i) {
    last = Install(agentPath);
    if (!MarkedForDeletion(last)) return last;
    pause(waits.installPause);
  }
  return last;
}

}  // namespace velmo::service
