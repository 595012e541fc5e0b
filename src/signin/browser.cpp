#include "signin/browser.h"

#include <shellapi.h>
#include <shlwapi.h>

#include "core/format.h"
#include "win/com.h"
#include "win/error.h"
#include "win/files.h"
#include "win/process.h"
#include "win/registry.h"
#include "win/wide.h"
#include "winapps/winapps.h"

namespace velmo::signin {

namespace {

const wchar_t kUserChoiceKey[] = L"Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\https\\UserChoice";
const wchar_t kAppPathsKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

// A primary token made from `token`, for starting a process with it.
Result<win::Handle> primaryOf(HANDLE token) {
  win::Handle primary;
  if (!DuplicateTokenEx(token, TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT |
                                   TOKEN_ADJUST_SESSIONID,
                        nullptr, SecurityImpersonation, TokenPrimary, primary.put())) {
    return win::LastError();
  }
  return primary;
}

// The signed-in user's own token, from the process of the desktop shell;
// none when no shell runs.
Result<win::Handle> shellToken() {
  HWND shell = GetShellWindow();
  if (shell == nullptr) return Error::New("оболочка рабочего стола не запущена");
  DWORD pid = 0;
  GetWindowThreadProcessId(shell, &pid);
  if (pid == 0) return win::LastError();
  win::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return win::LastError();
  win::Handle token;
  if (!OpenProcessToken(process.get(), TOKEN_DUPLICATE | TOKEN_QUERY, token.put())) return win::LastError();
  return primaryOf(token.get());
}

// The filtered (unelevated) twin of this process's token; none when this
// process does not run elevated through a split token.
Result<win::Handle> filteredToken() {
  win::Handle own;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, own.put())) return win::LastError();
  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  if (!GetTokenInformation(own.get(), TokenLinkedToken, &linked, sizeof linked, &size)) return win::LastError();
  win::Handle twin(linked.LinkedToken);
  return primaryOf(twin.get());
}

// Starts `application` with `command_line`, window hidden, as ChooseStart
// says, trying the next way when one fails to start.
Result<StartAs> startUnelevated(const std::wstring& application, std::wstring command_line) {
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  Result<win::Handle> shell = shellToken();
  Result<win::Handle> filtered = filteredToken();
  switch (ChooseStart(shell.ok(), filtered.ok())) {
    case StartAs::ShellUser:
      if (CreateProcessWithTokenW(shell->get(), 0, application.c_str(), command_line.data(), 0, nullptr, nullptr,
                                  &si, &pi)) {
        win::Handle process(pi.hProcess), thread(pi.hThread);
        return StartAs::ShellUser;
      }
      [[fallthrough]];
    case StartAs::Filtered:
      if (filtered && CreateProcessAsUserW(filtered->get(), application.c_str(), command_line.data(), nullptr,
                                           nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        win::Handle process(pi.hProcess), thread(pi.hThread);
        return StartAs::Filtered;
      }
      [[fallthrough]];
    case StartAs::Own:
      break;
  }
  if (Error err = win::StartHidden(application, std::move(command_line))) return err;
  return StartAs::Own;
}

// Whether this process holds an elevated token.
bool elevatedSelf() {
  win::Handle own;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, own.put())) return false;
  TOKEN_ELEVATION e{};
  DWORD size = 0;
  return GetTokenInformation(own.get(), TokenElevation, &e, sizeof e, &size) && e.TokenIsElevated != 0;
}

std::string TrimQuotes(std::string s) {
  const size_t first = s.find_first_not_of('"');
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of('"') - first + 1);
}

}  // namespace

std::optional<DefaultBrowser> defaultBrowser() {
  std::string prog_id;
  {
    auto choice = win::RegKey::Open(HKEY_CURRENT_USER, kUserChoiceKey, KEY_QUERY_VALUE);
    if (!choice) return std::nullopt;
    prog_id = choice->ReadString(L"ProgId").value_or("");
  }
  if (prog_id.empty()) return std::nullopt;
  std::string command;
  {
    auto open = win::RegKey::Open(HKEY_CLASSES_ROOT, win::Wide(prog_id) + L"\\shell\\open\\command", KEY_QUERY_VALUE);
    if (!open) return std::nullopt;
    command = open->ReadString(L"").value_or("");
  }
  if (command.empty()) return std::nullopt;

  const std::string path = winapps::SplitArgs(command).Path;
  const auto flag = privateFlag(browserBase(path));
  if (!flag || !win::FileExists(win::Wide(path))) return std::nullopt;
  return DefaultBrowser{path, std::string(*flag)};
}

Result<std::string> findBrowser(const std::string& exe) {
  if (auto on_path = win::FindOnPath(win::Wide(exe))) return win::Narrow(*on_path);
  for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
    std::string path;
    {
      auto key = win::RegKey::Open(HKEY_LOCAL_MACHINE, kAppPathsKey + win::Wide(exe), KEY_QUERY_VALUE, view);
      if (!key) continue;
      path = TrimQuotes(key->ReadString(L"").value_or(""));
    }
    if (!path.empty() && win::FileExists(win::Wide(path))) return path;
  }
  return Errorf("%s не найден", exe);
}

Result<bool> start(const std::string& path, const std::vector<std::string>& args) {
  Result<StartAs> how = startUnelevated(win::Wide(path), win::Wide(winapps::CommandLine(path, args)));
  if (!how) return how.error();
  return *how == StartAs::Own && elevatedSelf();
}

Result<bool> openUnelevated(const std::string& url) {
  // The command the shell itself would run for an https address; the
  // association lookup is a shell call and wants COM as the shell does.
  const win::ComScope com(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  wchar_t buf[2048];
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (FAILED(AssocQueryStringW(ASSOCF_NOTRUNCATE, ASSOCSTR_COMMAND, L"https", L"open", buf, &n))) {
    return Error::New("для https не указана программа");
  }
  const std::string command = FillCommand(win::Narrow(buf), url);
  const std::string program = winapps::SplitArgs(command).Path;
  if (program.empty()) return Error::New("для https не указана программа");
  Result<StartAs> how = startUnelevated(win::Wide(program), win::Wide(command));
  if (!how) return how.error();
  return *how == StartAs::Own && elevatedSelf();
}

Error OpenBrowser(const std::string& url) {
  // COM on this thread for the length of the shell call, single-threaded as
  // the shell asks of its callers; a thread that already has it keeps its own.
  const win::ComScope com(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring target = win::Wide(url);
  SHELLEXECUTEINFOW sei{};
  sei.cbSize = sizeof(sei);
  // No error dialogs of the shell's own (the caller reports), and the launch
  // finished before returning, since this thread may end soon after.
  sei.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  sei.lpVerb = L"open";
  sei.lpFile = target.c_str();
  sei.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&sei)) return win::LastError();
  return Error();
}

OpenedBrowser OpenBrowserPrivate(const std::string& url) {
  if (auto browser = defaultBrowser()) {
    if (auto elevated = start(browser->path, {browser->flag, url})) {
      return {fileName(browser->path), true, Error(), *elevated};
    }
  }
  for (std::string_view base : browserOrder) {
    auto path = findBrowser(std::string(base) + ".exe");
    if (!path) continue;
    auto elevated = start(*path, {std::string(*privateFlag(base)), url});
    if (!elevated) continue;
    return {fileName(*path), true, Error(), *elevated};
  }
  // No known browser: the program the system has for https addresses, as
  // the user; the shell's own open (as this process) only when there is none.
  if (auto elevated = openUnelevated(url)) return {kDefaultBrowserName, false, Error(), *elevated};
  Error err = OpenBrowser(url);
  return {kDefaultBrowserName, false, err, !err && elevatedSelf()};
}

}  // namespace velmo::signin
