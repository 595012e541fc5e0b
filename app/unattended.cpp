// The unattended run: what a deployment engine starts as SYSTEM with no
// desktop. Everything the run says goes to a log file; its last line is the
// outcome, which also goes to HKLM\SOFTWARE\Velmo\Setup. A watchdog ends the
// run after kRunLimit whatever step it is in, so a start-up script never
// holds a boot for ever.
#include "app/unattended.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/client.h"
#include "app/enrolment.h"
#include "app/logfile.h"
#include "app/rules.h"
#include "app/wizard.h"
#include "core/format.h"
#include "rollout/run.h"
#include "rollout/system.h"
#include "velmo/version.h"
#include "win/error.h"
#include "win/files.h"
#include "win/handle.h"
#include "win/wide.h"

namespace velmo::app {

namespace {

// The whole run, every step's own limits inside it.
constexpr auto kRunLimit = std::chrono::minutes(30);


std::optional<std::string> env(const wchar_t* name) {
  if (GetEnvironmentVariableW(name, nullptr, 0) == 0) return std::nullopt;
  return win::Narrow(win::GetEnv(name));
}

// The run's log: the wizard's log folder, or the file /log names (appended
// to, so an engine that runs the command at every boot keeps the history).
// Lines are stamped like the wizard's; after the outcome line nothing more
// is written, whichever thread tries.
class RunLog {
 public:
  void Open(const std::string& path) {
    const std::string first = std::string(kVersionText) + " — журнал установки без участия инженера";
    if (path.empty()) {
      openError_ = file_.Open(first);
      path_ = file_.path();
      return;
    }
    path_ = path;
    const std::wstring wide = win::Wide(path);
    const size_t slash = wide.find_last_of(L"\\/");
    if (slash != std::wstring::npos && slash > 0) (void)win::CreateDirs(wide.substr(0, slash));
    own_.reset(CreateFileW(wide.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!own_) {
      openError_ = win::LastError();
      return;
    }
    write(first);
  }
  const std::string& path() const { return path_; }
  const Error& openError() const { return openError_; }

  void Line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    stamped(text);
  }
  // The exit code's line and the outcome, the last line: nothing comes
  // between them or after them.
  void Close(int code, const std::string& outcome) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    stamped(Format("код завершения %d", code));
    stamped(outcome);
    closed_ = true;
  }

 private:
  void stamped(const std::string& text) {
    SYSTEMTIME t;
    GetLocalTime(&t);
    write(ClockText(t.wHour, t.wMinute, t.wSecond) + "  " + text);
  }
  void write(const std::string& line) {
    if (own_) {
      const std::string bytes = line + "\r\n";
      DWORD wrote = 0;
      ::WriteFile(own_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr);
    } else {
      file_.Write(line);
    }
  }

  std::mutex mu_;
  bool closed_ = false;
  LogFile file_;
  win::Handle own_;
  std::string path_;
  Error openError_;
};

// Ends the run once, from the main thread or the watchdog: the exit code's
// line, the outcome line, the status values.
class Finisher {
 public:
  explicit Finisher(RunLog& log) : log_(log) {}
  int Finish(const rollout::Outcome& outcome) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!done_) {
      done_ = true;
      log_.Close(outcome.code, outcome.text);
      if (Error err = rollout::WriteStatus(outcome, VELMO_VERSION)) {
        (void)err;  // the log already holds the outcome; nothing else can be told
      }
      code_ = outcome.code;
    }
    cv_.notify_all();
    return code_;
  }
  // Waits until the run has finished or `limit` has passed; true when finished.
  bool WaitFinished(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return done_; });
  }

 private:
  RunLog& log_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  int code_ = rollout::kExitFailed;
};

}  // namespace

int Unattended(const Result<rollout::Invocation>& invocation, const std::string& logPath) {
  // No box of the system's either: a failing drive or a crash must not wait
  // for a click that nobody will make.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);

  static RunLog runLog;  // outlives the watchdog, which the process end takes down
  runLog.Open(invocation.ok() ? invocation->logFile : logPath);
  static Finisher finisher(runLog);

  if (!invocation.ok()) {
    runLog.Line(Format("%s: установка без участия инженера", kVersionText));
    return finisher.Finish({rollout::kExitBadInput, invocation.error().Message(), ""});
  }

  // Tests shorten the whole run, the watch and each request; none can be lengthened.
  std::chrono::milliseconds runLimit = kRunLimit;
  if (auto v = env(L"VELMO_TEST_RUN_MS")) {
    if (auto ms = millisSetting(*v)) {
      runLimit = std::min(runLimit, std::chrono::duration_cast<std::chrono::milliseconds>(*ms));
    }
  }
  if (auto v = env(L"VELMO_TEST_REQUEST_MS")) {
    if (auto ms = millisSetting(*v)) api::ShortenRequestLimit(*ms);
  }
  const WatchLimits watch = watchLimits(env(L"VELMO_TEST_WATCH"));

  std::thread([runLimit] {
    if (finisher.WaitFinished(runLimit)) return;
    finisher.Finish({rollout::kExitFailed,
                     Format("общее время работы вышло (%v) — установка прервана", runLimit), ""});
    // Whatever step is still running ends with the process; the job objects
    // of the programs it started end them too.
    ExitProcess(rollout::kExitFailed);
  }).detach();

  if (runLog.openError()) {
    runLog.Line(Format("журнал в файл %s не пишется: %v", runLog.path(), runLog.openError()));
  }
  LogFunc logger([](std::string_view format, std::span<const FmtArg> args) { runLog.Line(FormatArgs(format, args)); });
  std::unique_ptr<rollout::Machine> machine = rollout::ThisMachine();
  const rollout::Outcome outcome = rollout::Run(*machine, *invocation, logger,
                                                {.watchInterval = watch.interval, .watchDeadline = watch.deadline},
                                                kVersionText);
  return finisher.Finish(outcome);
}

}  // namespace velmo::app
