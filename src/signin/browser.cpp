#include "signin/browser.h"

#include <shellapi.h>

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

Error start(const std::string& path, const std::vector<std::string>& args) {
  return win::StartHidden(win::Wide(path), win::Wide(winapps::CommandLine(path, args)));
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
    if (!start(browser->path, {browser->flag, url})) return {fileName(browser->path), true, Error()};
  }
  for (std::string_view base : browserOrder) {
    auto path = findBrowser(std::string(base) + ".exe");
    if (!path) continue;
    if (start(*path, {std::string(*privateFlag(base)), url})) continue;
    return {fileName(*path), true, Error()};
  }
  Error err = OpenBrowser(url);
  return {kDefaultBrowserName, false, err};
}

}  // namespace velmo::signin
