#include "win/process.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "win/error.h"
#include "win/files.h"
#include "win/handle.h"

namespace velmo::win {

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kPipeBuffer = 64 * 1024;
constexpr DWORD kReadChunk = 64 * 1024;
// The exit code a tree killed at its limit ends with.
constexpr UINT kKilledExitCode = 1;
// The longest single wait handed to the system (just below INFINITE).
constexpr std::chrono::milliseconds kMaxWaitSlice{INFINITE - 1};

std::atomic<unsigned> g_pipe_serial{0};

Clock::time_point DeadlineAfter(Duration limit) {
  const Clock::time_point now = Clock::now();
  if (limit <= Duration::zero()) return now;
  if (limit >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

// Milliseconds until `at`, rounded up so a wait never ends just short of it.
DWORD MillisUntil(Clock::time_point at) {
  const Clock::time_point now = Clock::now();
  if (at <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now);
  return static_cast<DWORD>(std::min(ms, kMaxWaitSlice).count());
}

// The inheritable-handle list of a child: only what it is meant to get, so
// a child started at the same moment by another task cannot inherit this
// child's pipe and keep it open.
class AttributeList {
 public:
  Error Init(HANDLE* handles, size_t count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!InitializeProcThreadAttributeList(get(), 1, 0, &size)) return LastError();
    initialized_ = true;
    if (!UpdateProcThreadAttribute(get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                   count * sizeof(HANDLE), nullptr, nullptr)) {
      return LastError();
    }
    return Error();
  }
  ~AttributeList() {
    if (initialized_) DeleteProcThreadAttributeList(get());
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }

 private:
  std::vector<unsigned char> storage_;
  bool initialized_ = false;
};

// One overlapped read. The system writes into `buf` and `ov` until the read
// completes, so they live on the heap and outlive a read that will not end.
struct PendingRead {
  OVERLAPPED ov{};
  Handle event;
  char buf[kReadChunk];
};

class OutputReader {
 public:
  OutputReader(HANDLE pipe, std::string& out) : pipe_(pipe), out_(out), read_(std::make_unique<PendingRead>()) {}
  ~OutputReader() { Cancel(); }
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;

  Error Init() {
    read_->event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!read_->event) return LastError();
    read_->ov.hEvent = read_->event.get();
    return Error();
  }

  // Reads until a read is pending or every writer has closed the pipe.
  void Issue() {
    while (!eof_ && !pending_) {
      DWORD got = 0;
      if (ReadFile(pipe_, read_->buf, kReadChunk, &got, &read_->ov)) {
        out_.append(read_->buf, got);
      } else if (GetLastError() == ERROR_IO_PENDING) {
        pending_ = true;
      } else {
        eof_ = true;  // ERROR_BROKEN_PIPE: the last writer has gone
      }
    }
  }
  // The pending read has completed (its event fired).
  void Complete() {
    DWORD got = 0;
    const bool ok = GetOverlappedResult(pipe_, &read_->ov, &got, FALSE);
    pending_ = false;
    if (ok) {
      out_.append(read_->buf, got);
    } else {
      eof_ = true;
    }
    Issue();
  }
  // Gives up on a read that a lingering descendant keeps open.
  void Cancel() {
    if (!pending_ || !read_) return;
    CancelIoEx(pipe_, &read_->ov);
    if (WaitForSingleObject(read_->ov.hEvent, static_cast<DWORD>(std::chrono::milliseconds(kKillWait).count())) !=
        WAIT_OBJECT_0) {
      // The system still owns the buffer: leaving it allocated is the only safe choice.
      (void)read_.release();
      return;
    }
    DWORD got = 0;
    if (GetOverlappedResult(pipe_, &read_->ov, &got, FALSE)) out_.append(read_->buf, got);
    pending_ = false;
  }

  bool eof() const { return eof_; }
  bool pending() const { return pending_; }
  HANDLE event() const { return read_->ov.hEvent; }

 private:
  HANDLE pipe_;
  std::string& out_;
  std::unique_ptr<PendingRead> read_;
  bool pending_ = false, eof_ = false;
};

// Kills the tree (or, outside a job, the process) and waits, bounded, for the process to end.
void KillTree(HANDLE job, bool in_job, HANDLE process) {
  if (in_job) {
    TerminateJobObject(job, kKilledExitCode);
  } else {
    TerminateProcess(process, kKilledExitCode);
  }
  WaitForSingleObject(process, static_cast<DWORD>(std::chrono::milliseconds(kKillWait).count()));
}

}  // namespace

Result<std::wstring> FindOnPath(const std::wstring& name) {
  const std::wstring path = GetEnv(L"PATH");
  if (path.empty() || name.empty()) return FromCode(ERROR_FILE_NOT_FOUND);
  std::wstring buf(MAX_PATH, L'\0');
  // The result may be longer than MAX_PATH; the second call gets the size asked for.
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD n = SearchPathW(path.c_str(), name.c_str(), L".exe", static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return LastError();
    if (n < buf.size()) {
      buf.resize(n);
      if (!FileExists(buf)) return FromCode(ERROR_FILE_NOT_FOUND);
      return buf;
    }
    buf.assign(n, L'\0');
  }
  return FromCode(ERROR_FILE_NOT_FOUND);
}

Result<Captured> RunCaptured(const std::wstring& application, std::wstring command_line, Duration limit) {
  const Clock::time_point deadline = DeadlineAfter(limit);

  // A named pipe, because only its read end can be overlapped: the wait below
  // watches the output, the process and the clock together.
  const std::wstring name = L"\\\\.\\pipe\\velmo-run-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(++g_pipe_serial);
  Handle pipe(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                               kPipeBuffer, 0, nullptr));
  if (!pipe) return LastError();
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  Handle out(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out) return LastError();
  Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!nul) return LastError();

  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return LastError();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION kill_on_close{};
  kill_on_close.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &kill_on_close, sizeof(kill_on_close))) {
    return LastError();
  }

  HANDLE inherited[] = {out.get(), nul.get()};
  AttributeList attributes;
  if (Error err = attributes.Init(inherited, std::size(inherited))) return err;
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = out.get();
  si.StartupInfo.hStdError = out.get();
  si.lpAttributeList = attributes.get();

  // Suspended until it is in the job, so nothing it starts escapes the job.
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi)) {
    return LastError();
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  // Where jobs cannot nest (before Windows 8) the process runs without one
  // and a time-out kills only the process itself.
  const bool in_job = AssignProcessToJobObject(job.get(), process.get()) != FALSE;
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    Error err = LastError();
    KillTree(job.get(), in_job, process.get());
    return err;
  }
  // The child holds its own copies; the pipe reports the end once they close.
  out.reset();
  nul.reset();

  Captured result;
  OutputReader reader(pipe.get(), result.output);
  if (Error err = reader.Init()) {
    KillTree(job.get(), in_job, process.get());
    return err;
  }
  reader.Issue();

  bool exited = false;
  Clock::time_point drain_end = Clock::time_point::max();
  for (;;) {
    if (exited && reader.eof()) break;
    const Clock::time_point stop_at = exited ? std::min(drain_end, deadline) : deadline;
    if (Clock::now() >= stop_at) {
      if (exited) break;  // only a descendant still holds the pipe
      KillTree(job.get(), in_job, process.get());
      result.timed_out = true;
      break;
    }
    HANDLE waits[2];
    DWORD n = 0;
    if (reader.pending()) waits[n++] = reader.event();
    if (!exited) waits[n++] = process.get();
    const DWORD r = WaitForMultipleObjects(n, waits, FALSE, MillisUntil(stop_at));
    if (r == WAIT_TIMEOUT) continue;
    if (r == WAIT_FAILED || r >= WAIT_OBJECT_0 + n) {
      Error err = LastError();
      KillTree(job.get(), in_job, process.get());
      return err;
    }
    if (waits[r - WAIT_OBJECT_0] == process.get()) {
      exited = true;
      drain_end = Clock::now() + kOutputDrain;
    } else {
      reader.Complete();
    }
  }
  reader.Cancel();

  if (!result.timed_out) {
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) return LastError();
    result.exit_code = code;
    // The program has ended in time: what it left running is not ours to end.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION no_limits{};
    SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &no_limits, sizeof(no_limits));
  }
  return result;
}

Error StartHidden(const std::wstring& application, std::wstring command_line, DWORD flags) {
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                      &si, &pi)) {
    return LastError();
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  return Error();
}

}  // namespace velmo::win
