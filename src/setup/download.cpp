#include <windows.h>

#include "core/format.h"
#include "deploy/download.h"
#include "deploy/download_system.h"
#include "net/url.h"
#include "setup/system.h"
#include "trust/authenticode.h"
#include "win/error.h"
#include "win/files.h"
#include "win/wide.h"

namespace velmo::setup {

std::string Dir() {
  std::wstring base = win::GetEnv(L"ProgramFiles");
  if (base.empty()) base = L"C:\\Program Files";
  return win::Narrow(win::JoinPath(base, L"Velmo"));
}

std::string AgentPath() { return win::Narrow(win::JoinPath(win::Wide(Dir()), win::Wide(kAgentFile))); }

Error download(const std::string& url, const std::string& target) {
  return download(url, target, kAgentDownloadLimit);
}

Error download(const std::string& url, const std::string& target, Duration limit) {
  // The file is run as a service afterwards: never over plain http.
  Result<net::URL> parsed = net::ParseURL(url);
  if (!parsed || !parsed->Secure()) return Errorf("агента можно скачивать только по https, а не с «%s»", url);

  const std::wstring wtarget = win::Wide(target);
  const size_t slash = wtarget.find_last_of(L"\\/");
  if (slash != std::wstring::npos) {
    if (Error err = win::CreateDirs(wtarget.substr(0, slash))) return err;
  }
  // The body goes to ".new" (a stale one from a killed run is replaced);
  // the installed agent is touched only once a whole file is there.
  const std::string pending = pendingPath(target);
  if (Error err = deploy::download(url, pending, kAgentMinimum, limit)) {
    if (const auto* refused = err.As<deploy::DownloadRefused>()) {
      return Errorf("сервер ответил %s", refused->statusLine);
    }
    if (const auto* tooShort = err.As<deploy::DownloadTooShort>()) {
      return Errorf("скачалось всего %d байт — это не агент", tooShort->bytes);
    }
    return err;
  }
  return Error();
}

Error replaceAgent(const std::string& pending, const std::string& target) {
  const std::wstring wtarget = win::Wide(target), wbackup = win::Wide(backupPath(target));
  // The old file steps aside first, so that it can come back.
  const bool hadOne = win::FileExists(wtarget);
  if (hadOne && !MoveFileExW(wtarget.c_str(), wbackup.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Errorf("отложить прежний %s: %w", target, win::LastError());
  }
  if (!MoveFileExW(win::Wide(pending).c_str(), wtarget.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Error err = Errorf("заменить %s: %w", target, win::LastError());
    // A failed replacement leaves the agent where it was.
    if (hadOne) MoveFileExW(wbackup.c_str(), wtarget.c_str(), MOVEFILE_WRITE_THROUGH);
    return err;
  }
  return Error();
}

Error restoreAgent(const std::string& target) {
  DeleteFileW(win::Wide(pendingPath(target)).c_str());
  const std::wstring wbackup = win::Wide(backupPath(target));
  if (!win::FileExists(wbackup)) return Error();
  if (!MoveFileExW(wbackup.c_str(), win::Wide(target).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Errorf("вернуть %s: %w", target, win::LastError());
  }
  return Error();
}

void dropBackup(const std::string& target) { DeleteFileW(win::Wide(backupPath(target)).c_str()); }

Error checkAgent(const std::string& file, const LogFunc& log) {
  return trust::CheckAgent(trust::OwnPublisher(), trust::Inspect(win::Wide(file)), log);
}

}  // namespace velmo::setup
