// velmo-agent: the Velmo agent on an enrolled computer. Started by the
// service control manager with "service", it reports to the server as the
// service "VelmoAgent"; started at a user's logon with "wallpaper", it puts
// the computer's number on that user's wallpaper; started with "uninstall"
// (Programs and Features, a deployment tool, or itself when the server
// retires the computer), it takes Velmo off the computer. It shares the
// enrolment record, the API client and the inventory with the wizard.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "agent/runner.h"
#include "api/client.h"
#include "config/config.h"
#include "core/duration.h"
#include "core/format.h"
#include "core/text.h"
#include "inventory/inventory.h"
#include "lifecycle/entry.h"
#include "lifecycle/system.h"
#include "service/service.h"
#include "velmo/version.h"
#include "wallpaper/wallpaper.h"
#include "win/console.h"
#include "win/error.h"
#include "win/files.h"
#include "win/handle.h"
#include "win/registry.h"
#include "win/system_dll.h"
#include "win/wide.h"

namespace {

using namespace velmo;
using agent::Level;

constexpr int kUsageExit = 2;
// After a stop request the reporting thread gets this long to finish; a
// request still in the network then ends with the process, well inside the
// 30 seconds the service control manager and the installer allow.
constexpr std::chrono::seconds kStopGrace{5};
// Long intervals are waited for in slices that fit a DWORD of milliseconds.
constexpr std::chrono::hours kWaitSlice{1};

// Event identifiers inside the message file's range (EventCreate.exe: 1-1000).
constexpr DWORD kEventInfo = 1;
constexpr DWORD kEventWarning = 2;
constexpr DWORD kEventError = 3;

constexpr char kUsage[] =
    "использование: velmo-agent.exe service | wallpaper | inventory | uninstall [/quiet] [/all]\n"
    "  service    служба VelmoAgent (её запускает диспетчер служб)\n"
    "  wallpaper  номер компьютера на обоях текущего пользователя\n"
    "  inventory  инвентарь компьютера одной строкой JSON\n"
    "  uninstall  удалить Velmo с компьютера; /all — и поставленные им инструменты\n";

// The Application event log under the source "VelmoAgent". Writing never
// fails the caller: a log that cannot be written is not a reason to stop.
class EventLog {
 public:
  EventLog() : source_(RegisterEventSourceW(nullptr, win::Wide(service::kName).c_str())) {}
  void Write(Level level, const std::string& text) const {
    if (!source_) return;
    const std::wstring w = win::Wide(text);
    const wchar_t* strings[] = {w.c_str()};
    WORD type = EVENTLOG_INFORMATION_TYPE;
    DWORD id = kEventInfo;
    if (level == Level::Warning) type = EVENTLOG_WARNING_TYPE, id = kEventWarning;
    if (level == Level::Error) type = EVENTLOG_ERROR_TYPE, id = kEventError;
    ReportEventW(source_.get(), type, 0, id, nullptr, 1, 0, strings, nullptr);
  }

 private:
  win::EventSource source_;
};

// ---- service mode ----

// An end-to-end test's shorter heartbeat interval: a value of the service's
// own Parameters key, which only administrators can write and which goes
// with the service. 0 when there is none.
constexpr wchar_t kParametersKey[] = L"SYSTEM\\CurrentControlSet\\Services\\VelmoAgent\\Parameters";
constexpr wchar_t kTestHeartbeatValue[] = L"TestHeartbeatMs";

uint32_t testHeartbeatMs() {
  auto key = win::RegKey::Open(HKEY_LOCAL_MACHINE, kParametersKey, KEY_QUERY_VALUE, KEY_WOW64_64KEY);
  return key ? key->ReadDword(kTestHeartbeatValue).value_or(0) : 0;
}

SERVICE_STATUS_HANDLE g_status = nullptr;
HANDLE g_stop = nullptr;  // owned by serviceMain
std::atomic<int> g_exit{0};

void report(DWORD state, DWORD specificExit = 0) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  s.dwWin32ExitCode = specificExit != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
  s.dwServiceSpecificExitCode = specificExit;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  s.dwWaitHint = pending ? static_cast<DWORD>(std::chrono::milliseconds(kStopGrace).count()) + 1000 : 0;
  SetServiceStatus(g_status, &s);
}

DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
  switch (code) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      report(SERVICE_STOP_PENDING);
      SetEvent(g_stop);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Waits on the stop event until `deadline`; true when a stop was asked for.
bool waitStop(HANDLE stop, agent::Clock::time_point deadline) {
  for (;;) {
    const auto left = deadline - agent::Clock::now();
    const auto slice = std::clamp<agent::Clock::duration>(left, agent::Clock::duration::zero(), kWaitSlice);
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(slice).count();
    if (WaitForSingleObject(stop, static_cast<DWORD>(ms)) == WAIT_OBJECT_0) return true;
    if (agent::Clock::now() >= deadline) return false;
  }
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  g_status = RegisterServiceCtrlHandlerExW(win::Wide(service::kName).c_str(), control, nullptr);
  if (g_status == nullptr) {
    g_exit = 1;
    return;
  }
  win::Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  win::Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop || !done) {
    g_exit = 1;
    report(SERVICE_STOPPED, 1);
    return;
  }
  g_stop = stop.get();
  report(SERVICE_START_PENDING);
  const EventLog log;

  auto record = config::Load();
  if (!record) {
    log.Write(Level::Error, Format("служба не запущена: %v", record.error()));
    g_exit = 1;
    report(SERVICE_STOPPED, 1);
    return;
  }
  const std::string version = VELMO_VERSION;
  api::Options opt;
  // The waits between attempts end with a stop request.
  opt.sleep = [h = stop.get()](Duration d) {
    WaitForSingleObject(h, static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(d).count()));
  };
  const api::Client client(record->API, record->Token, opt);
  const agent::Schedule schedule =
      agent::WithTestHeartbeat(agent::ScheduleOf(record->HBHours, record->InvHours), testHeartbeatMs());
  agent::Parts parts;
  parts.heartbeat = [&] { return client.Heartbeat(version); };
  parts.inventory = [&]() -> Error {
    auto changed = client.Inventory(inventory::Collect());
    return changed.ok() ? Error() : changed.error();
  };
  parts.now = [] { return agent::Clock::now(); };
  parts.waitUntil = [h = stop.get()](agent::Clock::time_point deadline) { return waitStop(h, deadline); };
  parts.event = [&log](Level level, const std::string& text) { log.Write(level, text); };
  // The ordered uninstall stops and deletes this service: it runs from a
  // copy, detached, and this service ends once it has started.
  parts.retire = [](const lifecycle::Order& order) { return lifecycle::StartOrdered(order); };

  report(SERVICE_RUNNING);
  log.Write(Level::Info, Format("служба запущена: версия %s, сервер %s, карточка %s, отметка раз в %s, инвентарь раз в %s",
                                version, record->API, record->DeviceID, DurationText(schedule.heartbeat),
                                DurationText(schedule.inventory)));

  std::atomic<bool> retired{false};
  std::thread worker([&] {
    if (agent::Run(schedule, parts) == agent::End::Retired) {
      retired = true;
      SetEvent(stop.get());
    }
    SetEvent(done.get());
  });
  // The service's own life: it ends with the stop control, or once the
  // uninstall the server ordered has started.
  WaitForSingleObject(stop.get(), INFINITE);
  if (WaitForSingleObject(done.get(), static_cast<DWORD>(std::chrono::milliseconds(kStopGrace).count())) ==
      WAIT_OBJECT_0) {
    worker.join();
    log.Write(Level::Info, retired ? "служба остановлена: сервер велел удалить агента, удаление идёт"
                                   : "служба остановлена");
    report(SERVICE_STOPPED);
    return;
  }
  // A request still on the network: the process ends without it. The
  // worker is never joined, so no destructor waits for it.
  log.Write(Level::Warning, Format("служба остановлена, запрос к серверу прерван через %s", DurationText(kStopGrace)));
  report(SERVICE_STOPPED);
  ExitProcess(0);
}

int serviceMode() {
  static wchar_t name[] = L"VelmoAgent";
  SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    win::PrintErr(Format("velmo-agent: режим service запускает диспетчер служб: %v\n", win::LastError()));
    return 1;
  }
  return g_exit;
}

// ---- wallpaper mode ----

// The number as the wizard left it for every user (the enrolment record
// itself is readable only by administrators).
Result<std::string> savedNumber() {
  // A bounded read: the file is short, and whatever else sits there is not drawn.
  auto bytes = config::ReadNumberFile();
  if (!bytes) return Errorf("номер компьютера: %w", bytes.error());
  std::string number = text::TrimSpace(*bytes);
  if (number.empty()) {
    return Errorf("номер компьютера: %s пуст", win::Narrow(win::JoinPath(config::DataDir(), config::kNumberFile)));
  }
  return number;
}

int wallpaperMode() {
  // The fall-back canvas takes the primary screen's physical pixels.
  SetProcessDPIAware();
  auto number = savedNumber();
  const Error err = number ? wallpaper::Apply(*number) : number.error();
  if (!err) return 0;
  // Nobody watches a logon start: the error goes to the Application log,
  // and to the standard error for whoever started the agent by hand.
  const std::string text = Format("надпись на обоях: %v", err);
  EventLog().Write(Level::Error, text);
  win::PrintErr("velmo-agent: " + text + "\n");
  return 1;
}

// ---- inventory mode ----

// The inventory map as one line of JSON on the standard output, escaped to
// ASCII so that no code page on the way can change it. The wizard collects
// it so, in a process of its own: WMI's providers may load far more than
// the answer needs (under Wine the video controller query loads a whole
// 3D stack), and what a process loaded goes when it ends.
int inventoryMode() {
  const std::string line = inventory::Collect().dump(-1, ' ', true) + "\n";
  DWORD written = 0;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE ||
      !WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) || written != line.size()) {
    win::PrintErr(Format("velmo-agent: инвентарь не записан: %v\n", win::LastError()));
    return 1;
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Started at every logon from the Run key, possibly with a user's folder
  // as the current one: later loads by bare name come from System32 only.
  velmo::win::RestrictDllSearchToSystem();
  const std::wstring mode = argc >= 2 ? argv[1] : L"";
  if (mode == L"uninstall") {
    std::vector<std::string> args;
    for (int i = 2; i < argc; ++i) args.push_back(win::Narrow(argv[i]));
    return lifecycle::UninstallMain(lifecycle::kUninstallMode, args, win::PrintErr);
  }
  if (argc == 2 && mode == L"service") return serviceMode();
  if (argc == 2 && mode == L"wallpaper") return wallpaperMode();
  if (argc == 2 && mode == L"inventory") return inventoryMode();
  win::PrintErr(kUsage);
  return kUsageExit;
}
