#include "deploy/machine_system.h"

#include <thread>

#include "core/format.h"
#include "deploy/system.h"
#include "uninstall/uninstall.h"
#include "wallpaper/wallpaper.h"
#include "win/error.h"
#include "win/files.h"
#include "win/registry.h"
#include "win/wide.h"
#include "winapps/system.h"

namespace velmo::deploy {

namespace {

constexpr wchar_t kRunKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

class SystemMachineImpl final : public Machine {
 public:
  std::string Env(const std::string& name) override { return win::Narrow(win::GetEnv(win::Wide(name).c_str())); }
  bool FileExists(const std::string& path) override { return win::FileExists(win::Wide(path)); }
  Error CreateDirs(const std::string& dir) override { return win::CreateDirs(win::Wide(dir)); }
  Error WriteFile(const std::string& path, std::string_view bytes) override {
    return win::ReplaceFile(win::Wide(path), bytes);
  }
  void RemoveFile(const std::string& path) override { DeleteFileW(win::Wide(path).c_str()); }
  Error MoveOver(const std::string& from, const std::string& to) override {
    if (!MoveFileExW(win::Wide(from).c_str(), win::Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return Errorf("заменить %s: %w", to, win::LastError());
    }
    return Error();
  }

  Result<std::string> Fetch(const std::string& url, const std::string& name, const LogFunc& log) override {
    return deploy::fetch(url, name, log);
  }
  Error Download(const std::string& url, const std::string& path, uint64_t minimum) override {
    return deploy::download(url, path, minimum);
  }
  Error MsiInstall(const std::string& package, const std::vector<std::string>& properties) override {
    return deploy::msiInstall(package, properties);
  }
  winapps::RunResult Run(Duration limit, const std::string& program, const std::vector<std::string>& args) override {
    return winapps::Run(limit, program, args);
  }
  void RestartService(const std::string& name, const LogFunc& log) override { deploy::restartService(name, log); }
  void Sleep(Duration pause) override { std::this_thread::sleep_for(pause); }

  Removal RemoveVNC(const LogFunc& log) override {
    uninstall::Verdict verdict = uninstall::RemoveVNC(log);
    return Removal{verdict.Complete, std::move(verdict.Summary)};
  }
  std::vector<std::string> RestoreWallpaper() override { return wallpaper::Restore(); }

  Error ReplaceAutorun(const std::string& drop, const std::string& name, const std::string& data) override {
    Result<win::RegKey> key = win::RegKey::Create(HKEY_LOCAL_MACHINE, kRunKey, KEY_SET_VALUE);
    if (!key) return key.error();
    (void)key->DeleteValue(win::Wide(drop));
    return key->WriteString(win::Wide(name), data);
  }
};

}  // namespace

Machine& SystemMachine() {
  static SystemMachineImpl machine;
  return machine;
}

}  // namespace velmo::deploy
