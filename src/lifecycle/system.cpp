/*
 * Carries out Velmo's removal on the real machine and writes its Programs and Features entry.
 * ThisMachine does each step: looking at what is present, telling the server, and removing the
 * service, tools, record, files and entry. UninstallMain checks the arguments and elevation, asks
 * before going on unless quiet, opens a log file and hands a ThisMachine and the log to Uninstall.
 * StartOrdered runs a server's order from a detached copy of the agent. A file that cannot go now
 * is moved to an aside name and deleted at the next restart.
 */
#include "lifecycle/system.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "api/client.h"
#include "config/config.h"
#include "core/format.h"
#include "deploy/bginfo/bginfo.h"
#include "lifecycle/entry.h"
#include "lifecycle/tools.h"
#include "service/scm.h"
#include "service/service.h"
#include "setup/system.h"
#include "uninstall/system.h"
#include "velmo/version.h"
#include "wallpaper/stamp.h"
#include "wallpaper/wallpaper.h"
#include "win/elevation.h"
#include "win/error.h"
#include "win/files.h"
#include "win/handle.h"
#include "win/process.h"
#include "win/registry.h"
#include "win/wide.h"
#include "winapps/winapps.h"

namespace velmo::lifecycle {

namespace {

constexpr wchar_t kCaption[] = L"Velmo";
// The reason TellServer sends with its Uninstalled report.
constexpr char kServerReason[] = "local";
// How often a copy under a fresh aside name is tried before giving up.
constexpr int kAsideAttempts = 4;
// The copy that runs an ordered uninstall lives on without a console, its
// own process group and any window: its parent, the service, ends first.
constexpr DWORD kDetached = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW;

// Everything before the last slash or backslash, e.g. C:\A\b.exe gives C:\A; a bare name gives the
// empty text.
std::wstring parentOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring fileNameOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Ordinal and case-insensitive, with no locale rules, so names that differ only in case match.
bool samePath(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

bool dirExists(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring selfPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // n equal to the buffer size means the name was cut off, so the buffer doubles and the call
    // repeats; a smaller n is the full length without the terminator.
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Different on every call within this process, and between processes.
uint64_t unique() {
  static std::atomic<uint64_t> counter{0};
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  // Combines three sources with XOR: the process id from bit 40 up, the performance counter, and
  // this process's call count from bit 56 up.
  return (static_cast<uint64_t>(GetCurrentProcessId()) << 40) ^ static_cast<uint64_t>(now.QuadPart) ^
         (counter.fetch_add(1) << 56);
}

// The version in a module's version resource.
std::optional<std::string> moduleVersion(HMODULE module) {
  // LockResource needs no matching unlock; the bytes stay valid while the module is loaded.
  HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(VS_VERSION_INFO), MAKEINTRESOURCEW(16));  // RT_VERSION
  if (res == nullptr) return std::nullopt;
  HGLOBAL loaded = LoadResource(module, res);
  const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (data == nullptr) return std::nullopt;
  // SizeofResource bounds the view, so VersionOf reads nothing past the resource.
  return VersionOf(std::string_view(static_cast<const char*>(data), SizeofResource(module, res)));
}

std::optional<std::string> fileVersion(const std::wstring& path) {
  // As data: nothing of the file runs, and a file that is not a program
  // simply has no version.
  win::Module module(LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
  // A missing file, or one the loader cannot map, gives no version rather than an error;
  // RegisterEntry then leaves DisplayVersion out.
  if (!module) return std::nullopt;
  return moduleVersion(module.get());
}

// The files directly in `dir`, with their sizes; folders are left out.
struct Listed {
  std::wstring name;
  uint64_t bytes = 0;
  bool folder = false;
};
// Only one level: subfolders come back flagged as folders and are not entered, and a folder that
// cannot be searched gives an empty list.
std::vector<Listed> listing(const std::wstring& dir) {
  std::vector<Listed> out;
  WIN32_FIND_DATAW fd;
  win::FindHandle find(FindFirstFileW(win::JoinPath(dir, L"*").c_str(), &fd));
  if (!find) return out;
  do {
    const std::wstring name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    // The two 32-bit halves are joined, so a file over 4 GiB counts in full.
    out.push_back({name, (static_cast<uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow,
                   (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (FindNextFileW(find.get(), &fd));
  return out;
}

// Compares each name with the file name the same way samePath does; an empty list matches nothing.
bool listed(const std::vector<std::string>& names, const std::wstring& name) {
  for (const std::string& n : names) {
    if (samePath(win::Wide(n), name)) return true;
  }
  return false;
}

// Deletes a file, read-only or not, a few times while its holder lets go.
Error deleteFile(const std::wstring& path, const Waits& waits) {
  // Clearing the attributes lets a read-only file go; if this call fails, DeleteFileW reports the
  // failure.
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  Error last;
  // Pauses filePause only between tries, not before the first, and a file that is already gone
  // counts as deleted.
  for (int attempt = 0; attempt < waits.fileAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(waits.filePause);
    if (DeleteFileW(path.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND) return Error();
    last = win::LastError();
  }
  return last;
}

// A file that cannot go now goes at the next restart, under an aside name:
// a pending delete never names a path an installation writes. What was
// scheduled, or the error.
Result<std::wstring> deleteAtRestart(const std::wstring& path) {
  std::wstring target = path;
  // A file that already has an aside name is scheduled where it is, without a second rename.
  if (!IsAside(win::Narrow(fileNameOf(path)))) {
    const std::wstring dir = parentOf(path);
    Error moved;
    // Each try draws a fresh unique() name, so a name that is taken costs one try; after
    // kAsideAttempts failures the last move error is returned.
    for (int attempt = 0; attempt < kAsideAttempts; ++attempt) {
      const std::wstring aside = win::JoinPath(dir, win::Wide(AsideName(unique())));
      // On the same volume, which works on a running program's file too.
      if (MoveFileExW(path.c_str(), aside.c_str(), 0)) {
        target = aside;
        moved = Error();
        break;
      }
      moved = win::LastError();
    }
    // When no aside name could be taken, the file stays where it is and nothing is scheduled.
    if (moved) return Errorf("отодвинуть %s: %w", win::Narrow(path), moved);
  }
  // A null target together with MOVEFILE_DELAY_UNTIL_REBOOT records a delete for the next restart.
  if (!MoveFileExW(target.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
    return Errorf("удаление %s при перезагрузке: %w", win::Narrow(target), win::LastError());
  }
  return target;
}

// Takes off the BGInfo autostart value and its two files, logging each step. found tells whether
// anything of BGInfo was present, and left collects what would not go. The verdict is true only
// when something was found and nothing was left.
uninstall::Verdict removeBGInfo(const LogFunc& log) {
  bool found = false;
  std::vector<std::string> left;
  // A Run key that cannot be opened, or one without the value, counts as no autostart.
  if (auto run = win::RegKey::Open(HKEY_LOCAL_MACHINE, wallpaper::kRunKey, KEY_QUERY_VALUE | KEY_SET_VALUE);
      run.ok() && run->ReadString(win::Wide(deploy::kBGInfoAutorun)).ok()) {
    found = true;
    if (Error err = run->DeleteValue(win::Wide(deploy::kBGInfoAutorun))) {
      log("BGInfo: автозапуск не убран: %v", err);
      left.push_back(Format("автозапуск %s", deploy::kBGInfoAutorun));
    } else {
      log("BGInfo: автозапуск убран");
    }
  }
  const std::wstring dir = win::Wide(deploy::bginfoDir(win::Narrow(win::GetEnv(L"ProgramFiles"))));
  for (const char* name : {deploy::kBGInfoExe, deploy::kBGInfoConfig}) {
    const std::wstring path = win::JoinPath(dir, win::Wide(name));
    if (!win::FileExists(path)) continue;
    found = true;
    // Waits{} uses the default retry counts, not the machine's waits_.
    if (Error err = deleteFile(path, Waits{})) {
      log("BGInfo: %s не удалён: %v", win::Narrow(path), err);
      left.push_back("файл " + win::Narrow(path));
    } else {
      log("BGInfo: удалён %s", win::Narrow(path));
    }
  }
  if (!found) return {false, "не найден на машине"};
  if (left.empty()) return {true, "снят"};
  std::string summary = "осталось: ";
  // A comma and a blank go between items, none before the first.
  for (size_t i = 0; i < left.size(); ++i) summary += (i ? ", " : "") + left[i];
  return {false, summary};
}

// Its presence alone counts as Velmo files in Look, and RemoveRecord deletes it.
std::wstring numberFile() { return win::JoinPath(config::DataDir(), L"number.txt"); }

// True when HKLM's Run key opens and the named value reads as text; a missing key or value gives
// false.
bool runValue(const wchar_t* name) {
  auto run = win::RegKey::Open(HKEY_LOCAL_MACHINE, wallpaper::kRunKey, KEY_QUERY_VALUE);
  return run.ok() && run->ReadString(name).ok();
}

// ---- the log file ----

std::string two(int v) { return std::string{static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)}; }

// Open names the file after the local time to the second, creates the logs folder and opens the
// file for appending. Write drops its line when no file could be opened, so logging never stops
// the uninstall.
class UninstallLog {
 public:
  // The file in ProgramData\Velmo\logs, its first line naming the program,
  // its version and the switches. Without a file the lines still reach
  // the caller's other outputs.
  void Open(const std::string& firstLine) {
    SYSTEMTIME t;
    GetLocalTime(&t);
    const std::wstring dir = win::JoinPath(config::DataDir(), L"logs");
    // With seconds in the name, two runs that start in the same second share one file, because
    // OPEN_ALWAYS with append adds to it.
    path_ = win::Narrow(win::JoinPath(dir, win::Wide(Format("velmo-uninstall-%d%s%s-%s%s%s.log", t.wYear, two(t.wMonth),
                                                               two(t.wDay), two(t.wHour), two(t.wMinute),
                                                               two(t.wSecond)))));
    // If the folder cannot be made, no file is opened and every later Write does nothing.
    if (win::CreateDirs(dir)) return;
    // FILE_SHARE_READ lets the log be read while it is still written; FILE_APPEND_DATA puts each
    // line at the end.
    file_.reset(CreateFileW(win::Wide(path_).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    Write(firstLine);
  }
  void Write(const std::string& line) {
    if (!file_) return;
    // Lines end in CRLF, and a short or failed write is not retried.
    const std::string bytes = line + "\r\n";
    DWORD wrote = 0;
    ::WriteFile(file_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  win::Handle file_;
};

// Puts the local time of day in front, e.g. a line written at 9:05:02 becomes 09:05:02 followed by
// two blanks and the text.
std::string stamped(const std::string& line) {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return Format("%s:%s:%s  %s", two(t.wHour), two(t.wMinute), two(t.wSecond), line);
}

// The same program again with the system's elevation prompt; its exit code.
int runElevated(const std::string& mode, const std::vector<std::string>& args,
                const std::function<void(const std::string&)>& print) {
  // The mode word comes first, then the caller's arguments unchanged.
  std::vector<std::string> argv = {mode};
  argv.insert(argv.end(), args.begin(), args.end());
  // The program name is not part of the parameters; the rest splits back
  // as it came.
  std::string params = winapps::CommandLine("x", argv);
  // The placeholder x needs no quotes, so the first blank follows it and everything after that is
  // the parameter text.
  params = params.substr(params.find(' ') + 1);
  const std::wstring file = selfPath(), wparams = win::Wide(params);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOCLOSEPROCESS hands back the child's handle for the wait; NOASYNC makes the launch finish
  // before the call returns.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = wparams.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) {
    const DWORD code = GetLastError();
    // Declining the elevation prompt gives ERROR_CANCELLED and the cancelled exit code, with no
    // message.
    if (code == ERROR_CANCELLED) return kExitCancelled;
    print(Format("velmo: нужны права администратора: %v\n", win::FromCode(code)));
    return kExitFailed;
  }
  win::Handle process(info.hProcess);
  if (!process) return kExitFailed;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kElevatedWait).count();
  // A child still running after kElevatedWait, or a failed wait, counts as failed; the child is
  // not ended.
  if (WaitForSingleObject(process.get(), static_cast<DWORD>(ms)) != WAIT_OBJECT_0) return kExitFailed;
  // kExitFailed stays the result if the exit code cannot be read.
  DWORD code = kExitFailed;
  GetExitCodeProcess(process.get(), &code);
  return static_cast<int>(code);
}

}  // namespace

Error RegisterEntry(const std::string& agentPath) {
  const std::wstring agent = win::Wide(agentPath);
  const std::wstring dir = parentOf(agent);
  uint64_t bytes = 0;
  for (const Listed& f : listing(dir)) {
    // The size counts only the regular files beside the agent: subfolders and aside copies waiting
    // for the restart are left out.
    if (!f.folder && !IsAside(win::Narrow(f.name))) bytes += f.bytes;
  }
  const std::string version = fileVersion(agent).value_or("");
  // Opened in the 64-bit view with set rights only. Writing stops at the first value that fails,
  // and the values written before it stay.
  auto key = win::RegKey::Create(HKEY_LOCAL_MACHINE, win::Wide(kEntryKey), KEY_SET_VALUE, KEY_WOW64_64KEY);
  if (!key) return key.error();
  for (const EntryValue& v : EntryValues(win::Narrow(dir), agentPath, version, bytes)) {
    Error err = v.type == EntryValue::Type::Text ? key->WriteString(win::Wide(v.name), v.text)
                                                 : key->WriteDword(win::Wide(v.name), v.number);
    if (err) return Errorf("%s: %w", v.name, err);
  }
  // An earlier agent's version must not outlive it.
  if (version.empty()) (void)key->DeleteValue(L"DisplayVersion");
  return Error();
}

// ---- the machine ----

Presence ThisMachine::Look() {
  // Each field is tested on its own, and none of the checks changes the machine.
  Presence p;
  p.service = service::Installed();
  p.record = win::RegKey::Open(HKEY_LOCAL_MACHINE, config::kKeyPath, KEY_QUERY_VALUE, KEY_WOW64_64KEY).ok();
  // BGInfo's files are a tool's, not Velmo's own.
  const std::vector<std::string> tool = KeptFiles({}, false);
  p.files = win::FileExists(numberFile());
  const std::wstring dir = win::Wide(setup::Dir());
  if (dirExists(dir)) {
    const std::vector<Listed> files = listing(dir);
    // Nor is a file an earlier uninstall left for the restart.
    p.files |= files.empty() || std::any_of(files.begin(), files.end(), [&](const Listed& f) {
      return f.folder || (!listed(tool, f.name) && !IsAside(win::Narrow(f.name)));
    });
  }
  // Looked up in the 64-bit view, where RegisterEntry writes it.
  p.entry = win::RegKey::Open(HKEY_LOCAL_MACHINE, win::Wide(kEntryKey), KEY_QUERY_VALUE, KEY_WOW64_64KEY).ok();
  p.autorun = runValue(wallpaper::kRunValue);
  p.tools = runValue(win::Wide(deploy::kBGInfoAutorun).c_str());
  return p;
}

Enrolment ThisMachine::Record() {
  Enrolment e;
  // A missing or unreadable record leaves API and Token empty, and the deployed list is still
  // built.
  if (auto record = config::Load(); record.ok()) {
    e.API = record->API;
    e.Token = record->Token;
  }
  // BGInfo's Run value is Velmo's own name: where it is, Velmo deployed
  // BGInfo, even when an earlier uninstall took the record.
  std::vector<std::string> left;
  if (runValue(win::Wide(deploy::kBGInfoAutorun).c_str())) left.emplace_back("bginfo");
  e.Deployed = Merged(config::LoadDeployed(), left);
  return e;
}

// Reports the removal with the reason local and returns the client's error unchanged.
Error ThisMachine::TellServer(const std::string& api, const std::string& token) {
  return api::New(api, token).Uninstalled(kServerReason);
}

// Returns whether a service existed, or the error of a failed stop. An uninstall error counts only
// while the service is still present. After that the service is checked up to vanishTests times,
// vanishInterval apart, until it is gone.
Result<bool> ThisMachine::RemoveService() {
  const bool existed = service::Installed();
  Error stopped;
  if (existed) {
    // A service that will not stop is still marked for deletion; its
    // process and files then go at the restart.
    stopped = service::Stop();
    if (Error err = service::Uninstall(); err && service::Installed()) return err;
    for (int i = 0; i < waits_.vanishTests && service::Installed(); ++i) {
      std::this_thread::sleep_for(waits_.vanishInterval);
    }
  }
  // A source left without its service goes as well.
  (void)service::removeSource();
  // A failed stop is reported only after the delete and the source removal, so both still happen.
  if (stopped) return stopped;
  return existed;
}

std::vector<std::string> ThisMachine::RestoreWallpaper() { return wallpaper::Restore(); }

// bginfo has its own remover; any other tag goes through its recipe, and a tag without a recipe
// counts as not found.
uninstall::Verdict ThisMachine::RemoveTool(const std::string& tag, const LogFunc& log) {
  if (tag == "bginfo") return removeBGInfo(log);
  uninstall::MachineSystem sys;
  std::optional<uninstall::target> recipe = Recipe(tag, sys);
  if (!recipe) return {false, "не найден на машине"};
  return recipe->remove(sys, log);
}

// The registry tree goes first. The number file's error is kept only when the tree went without
// one, so the first failure is the one returned. A missing number file is no error, and removing
// tmp never affects the result.
Error ThisMachine::RemoveRecord() {
  Error err = win::RegKey::DeleteTree(HKEY_LOCAL_MACHINE, config::kKeyPath, KEY_WOW64_64KEY);
  if (!DeleteFileW(numberFile().c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND && !err) {
    err = Errorf("%s: %w", win::Narrow(numberFile()), win::LastError());
  }
  // The deployment's working folder holds nothing worth keeping.
  const std::wstring work = win::JoinPath(config::DataDir(), L"tmp");
  if (dirExists(work)) (void)uninstall::MachineSystem().deleteTree(win::Narrow(work));
  return err;
}

// Clears the install folder except the kept names: folders go as whole trees, and files are
// deleted with retries. A file that refuses, including this running program, is moved aside and
// scheduled for the restart. out.later gathers what was scheduled and out.err joins the failures.
FilesOutcome ThisMachine::RemoveFiles(const std::vector<std::string>& kept) {
  FilesOutcome out;
  const std::wstring dir = win::Wide(setup::Dir());
  if (!dirExists(dir)) return out;
  const std::wstring self = selfPath();
  bool keptAny = false;
  std::vector<std::string> failed;
  for (const Listed& f : listing(dir)) {
    const std::wstring path = win::JoinPath(dir, f.name);
    // Kept names are matched against the bare file name without regard to case.
    if (listed(kept, f.name)) {
      keptAny = true;
      continue;
    }
    if (f.folder) {
      if (Error err = uninstall::MachineSystem().deleteTree(win::Narrow(path))) {
        failed.push_back(Format("%s: %v", win::Narrow(path), err));
      }
      continue;
    }
    // This program's own file cannot be deleted while it runs.
    Error err = samePath(path, self) ? win::FromCode(ERROR_ACCESS_DENIED) : deleteFile(path, waits_);
    if (!err) continue;
    Result<std::wstring> later = deleteAtRestart(path);
    if (later) {
      out.later.push_back(win::Narrow(*later));
    } else {
      failed.push_back(later.error().Message());
    }
  }
  // An empty folder goes now. Otherwise it is scheduled only when something was scheduled, nothing
  // was kept and nothing failed, because only then does the restart empty it.
  if (!RemoveDirectoryW(dir.c_str()) && !out.later.empty() && !keptAny && failed.empty()) {
    // Empty once the restart has taken the files; a folder that is not
    // empty by then (a new enrolment came first) is not deleted.
    if (MoveFileExW(dir.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) out.later.push_back(win::Narrow(dir));
  }
  if (!failed.empty()) {
    std::string text;
    // The failures are joined with a semicolon and blank into one error.
    for (size_t i = 0; i < failed.size(); ++i) text += (i ? "; " : "") + failed[i];
    out.err = Error::New(text);
  }
  return out;
}

// Deletes the whole key in the 64-bit view, the one RegisterEntry writes.
Error ThisMachine::RemoveEntry() {
  return win::RegKey::DeleteTree(HKEY_LOCAL_MACHINE, win::Wide(kEntryKey), KEY_WOW64_64KEY);
}

// ---- the entry points ----

int UninstallMain(const std::string& mode, const std::vector<std::string>& args,
                  const std::function<void(const std::string&)>& print) {
  // Bad arguments print the usage and stop before any elevation prompt or question.
  Result<Options> o = ParseArgs(args);
  if (!o) {
    print(Format("velmo: %v\n%s\n", o.error(), kUsage));
    return kExitUsage;
  }
  // A quiet run shows no prompt, so without elevation it fails at once; otherwise this program
  // starts again elevated and returns that run's exit code.
  if (!win::Elevated()) {
    if (o->quiet) {
      print("velmo: нужны права администратора\n");
      return kExitFailed;
    }
    return runElevated(mode, args, print);
  }
  // The question defaults to No, so pressing Enter alone removes nothing.
  if (!o->quiet && MessageBoxW(nullptr, L"Удалить Velmo с этого компьютера?", kCaption,
                               MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_SETFOREGROUND) != IDYES) {
    return kExitCancelled;
  }

  const std::wstring self = selfPath();
  // The first log line holds the program's file name, version, mode and the switches as Switches
  // writes them.
  std::string first = Format("%s %s %s", win::Narrow(fileNameOf(self)), VELMO_VERSION, mode);
  for (const std::string& s : Switches(*o)) first += " " + s;
  UninstallLog file;
  file.Open(first);
  // Every line goes into the file with a time stamp; a quiet run has no message boxes, so it also
  // prints the line without one.
  const LogFunc log([&](std::string_view format, std::span<const FmtArg> fmtArgs) {
    const std::string line = FormatArgs(format, fmtArgs);
    file.Write(stamped(line));
    if (o->quiet) print(line + "\n");
  });
  if (!file.path().empty()) log("журнал удаления: %s", file.path());

  ThisMachine machine;
  const Outcome out = Uninstall(machine, log, *o);
  if (!o->quiet) {
    // The summary box shows a warning when any step failed and an information icon otherwise;
    // quiet runs report only through the exit code.
    MessageBoxW(nullptr, win::Wide(Summary(out, file.path())).c_str(), kCaption,
                MB_OK | MB_SETFOREGROUND | (out.failed.empty() ? MB_ICONINFORMATION : MB_ICONWARNING));
  }
  return out.code;
}

// Copies the running agent under an aside name beside it and starts the copy detached, with the
// quiet and ordered switches, plus all when the order says so. The original file is then free to
// delete, and its aside name keeps Look and RegisterEntry from counting the copy.
Error StartOrdered(const Order& order) {
  const std::wstring self = selfPath();
  const std::wstring dir = parentOf(self);
  std::wstring copy;
  // Starts as an error so the loop runs while copying fails; with no attempts this error is
  // returned.
  Error copied = Error::New("нет попыток");
  for (int attempt = 0; attempt < kAsideAttempts && copied; ++attempt) {
    copy = win::JoinPath(dir, win::Wide(AsideName(unique())));
    // TRUE refuses to overwrite, so a name that already exists fails and the next try draws a
    // fresh one.
    copied = CopyFileW(self.c_str(), copy.c_str(), TRUE) ? Error() : win::LastError();
  }
  if (copied) return Errorf("копия агента для удаления: %w", copied);
  Options o;
  o.quiet = true;
  o.all = order.scope == Scope::All;
  o.ordered = true;
  std::vector<std::string> argv = {kUninstallMode};
  for (const std::string& s : Switches(o)) argv.push_back(s);
  const std::string line = winapps::CommandLine(win::Narrow(copy), argv);
  if (Error err = win::StartHidden(copy, win::Wide(line), kDetached)) {
    // A copy that could not be started is deleted so that no aside file stays behind; the result
    // of the delete is ignored.
    DeleteFileW(copy.c_str());
    return Errorf("запуск удаления: %w", err);
  }
  return Error();
}

}  // namespace velmo::lifecycle
