/*
 * Puts the run's Machine on this Windows computer. ThisPC hands each step to the config, service,
 * deploy, inventory, setup and uninstall packages, and each server step to a new api client built
 * from the base address and the roll-out key, so no client outlives a call. Its only state of its
 * own is the restart count taken when Install starts, which RestartPending compares against.
 * Beside it sit the helpers the run uses around the Machine: the Windows Installer probe, the
 * status values, the access-limited secret-file write and the size-checked key-file read.
 */
#include "rollout/system.h"

#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <thread>

#include "api/client.h"
#include "config/config.h"
#include "core/format.h"
#include "deploy/system.h"
#include "inventory/inventory.h"
#include "service/service.h"
#include "setup/system.h"
#include "uninstall/uninstall.h"
#include "win/error.h"
#include "win/files.h"
#include "win/handle.h"
#include "win/registry.h"
#include "win/wide.h"
#include "win/elevation.h"

namespace velmo::rollout {

namespace {

// Administrators and SYSTEM only, nothing inherited.
constexpr wchar_t kSecretFileSecurity[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// Reads the process token's user SID and asks whether it is Local System; a token that cannot be
// opened or queried gives false, so Elevated then rests on win::Elevated alone.
bool runsAsSystem() {
  win::Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
  alignas(TOKEN_USER) unsigned char buf[256];
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenUser, buf, sizeof buf, &size)) return false;
  return IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, WinLocalSystemSid) != FALSE;
}

class ThisPC final : public rollout::Machine {
 public:
  bool Elevated() override { return win::Elevated() || runsAsSystem(); }
  Result<std::string> ReadKeyFile(const std::string& path) override { return rollout::ReadKeyFile(path); }
  bool InstallerBusy() override { return rollout::InstallerBusy(); }
  std::string Hostname() override {
    wchar_t buf[256];
    DWORD n = 256;
    // n goes in as the buffer size in characters and comes back as the name's length without its
    // terminating null, which is why the view takes n; a failed call yields an empty host name.
    if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
    return win::Narrow(std::wstring_view(buf, n));
  }
  std::optional<Enrolment> Record() override {
    Result<config::Config> c = config::Load();
    if (!c) return std::nullopt;
    return Enrolment{c->API, c->DeviceID, c->Number, c->ClientID, c->ClientTitle};
  }
  bool AgentRunning() override { return service::Running(); }
  deploy::Found Detect() override { return deploy::Detect(); }
  std::vector<std::string> Addresses() override { return inventory::Addresses(); }
  Error Install(const LogFunc& log, const setup::Params& p) override {
    // The pending-restart count before this install is the baseline: with 1 before and 2 after,
    // RestartPending says true; without an Install call the baseline stays 0.
    restartsBefore_ = uninstall::RestartsPending();
    return setup::Install(log, p);
  }
  bool RestartPending() override { return uninstall::RestartsPending() != restartsBefore_; }
  void Sleep(Duration d) override { std::this_thread::sleep_for(d); }
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }

  Result<api::RegisterResponse> Register(const std::string& base, const std::string& key,
                                         const api::RegisterRequest& req) override {
    return api::New(base, key).Register(req);
  }
  Error Deployed(const std::string& base, const std::string& key, const std::string& deviceID,
                 const api::DeployedRequest& r) override {
    return api::New(base, key).Deployed(deviceID, r.RustDeskID, r.VNCHost, r.Failed, r.Log);
  }
  Result<api::DeviceState> State(const std::string& base, const std::string& key,
                                 const std::string& deviceID) override {
    return api::New(base, key).DeviceState(deviceID);
  }

 private:
  unsigned restartsBefore_ = 0;
};

}  // namespace

bool InstallerBusy() {
  win::Handle mutex(OpenMutexW(SYNCHRONIZE, FALSE, kInstallerMutex));
  if (!mutex) return false;  // no installation has made it
  // A zero timeout never blocks. WAIT_ABANDONED means the last owner ended without releasing, and
  // in either free case this process now owns the mutex and must release it; WAIT_TIMEOUT, and a
  // failed wait too, read as busy.
  switch (WaitForSingleObject(mutex.get(), 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:
      // Free: taken for a moment, given back at once.
      ReleaseMutex(mutex.get());
      return false;
    default:
      return true;
  }
}

std::string UtcNow() {
  SYSTEMTIME t;
  GetSystemTime(&t);
  char buf[32];
  snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02uZ", unsigned{t.wYear}, unsigned{t.wMonth},
           unsigned{t.wDay}, unsigned{t.wHour}, unsigned{t.wMinute}, unsigned{t.wSecond});
  return buf;
}

// Creates the key if needed, in the 64-bit view with set-value rights only, writes the four
// strings in order and the exit code last as a DWORD; the first failed write ends the call and
// leaves earlier values in place.
Error WriteStatus(const Outcome& outcome, const std::string& version) {
  auto key = win::RegKey::Create(HKEY_LOCAL_MACHINE, kStatusKey, KEY_SET_VALUE, KEY_WOW64_64KEY);
  if (!key) return Errorf("реестр: %w", key.error());
  const std::pair<const wchar_t*, std::string> texts[] = {
      {L"LastResult", outcome.text}, {L"LastRun", UtcNow()}, {L"Version", version}, {L"Number", outcome.number}};
  for (const auto& [name, value] : texts) {
    if (Error err = key->WriteString(name, value)) return Errorf("запись %s: %w", win::Narrow(name), err);
  }
  if (Error err = key->WriteDword(L"LastExitCode", static_cast<uint32_t>(outcome.code))) {
    return Errorf("запись LastExitCode: %w", err);
  }
  return Error();
}

Error WriteSecretFile(const std::string& path, std::string_view text) {
  win::LocalMem sd;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSecretFileSecurity, SDDL_REVISION_1, sd.put(), nullptr)) {
    return win::LastError();
  }
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd.get(), FALSE};
  const std::wstring target = win::Wide(path);
  const std::wstring pending = target + L".new";
  DeleteFileW(pending.c_str());  // one left by a run that was killed
  {
    // A new file takes the access list given here; CREATE_ALWAYS over an
    // existing one would keep that file's own.
    win::Handle f(CreateFileW(pending.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    // CREATE_NEW with no sharing also fails if a stale pending file survived the delete above, so
    // a file carrying another access list is never reused.
    if (!f) return Errorf("создать %s: %w", win::Narrow(pending), win::LastError());
    DWORD wrote = 0;
    // A short write counts as failure, and the flush puts the content on disk before the move
    // makes it the target.
    if (!::WriteFile(f.get(), text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr) || wrote != text.size() ||
        !FlushFileBuffers(f.get())) {
      Error err = win::LastError();
      // The handle is closed first because the file was opened with no sharing and the delete
      // would otherwise fail.
      f.reset();
      DeleteFileW(pending.c_str());
      return Errorf("записать %s: %w", win::Narrow(pending), err);
    }
  }
  // The move replaces the target in one step, and MOVEFILE_WRITE_THROUGH returns only once it is
  // on disk; a failed move removes the pending file.
  if (!MoveFileExW(pending.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Error err = win::LastError();
    DeleteFileW(pending.c_str());
    return Errorf("сохранить %s: %w", path, err);
  }
  return Error();
}

Result<std::string> ReadKeyFile(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (!GetFileAttributesExW(win::Wide(path).c_str(), GetFileExInfoStandard, &info)) return win::LastError();
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Error::New("это папка, а не файл");
  // The size is rebuilt from its two 32-bit halves: high 1 and low 0 give 4294967296 bytes,
  // refused before any byte is read.
  const uint64_t size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > kMaxKeyFileBytes) return Errorf("больше %d байт — это не файл ключа", kMaxKeyFileBytes);
  return win::ReadFile(win::Wide(path));
}

std::unique_ptr<rollout::Machine> ThisMachine() { return std::make_unique<ThisPC>(); }

}  // namespace velmo::rollout
