/*
 * The real Machine that the wizard drives. Each method forwards to the deployment's Windows-side
 * helpers: downloads go to download_system, installs to msi_system, and restarts to
 * service_system. Files and environment go through the wide-character APIs. The one instance keeps
 * no state between calls, so calls may come in any order.
 */
#include "deploy/machine_system.h"

#include <thread>

#include "core/format.h"
#include "deploy/download_system.h"
#include "deploy/msi_system.h"
#include "deploy/service_system.h"
#include "trust/hold.h"
#include "uninstall/uninstall.h"
#include "wallpaper/wallpaper.h"
#include "win/error.h"
#include "win/files.h"
#include "win/registry.h"
#include "win/wide.h"
#include "winapps/system.h"

namespace velmo::deploy {

namespace {

// Opened under HKEY_LOCAL_MACHINE below, which makes the autorun entries apply to every user of
// the machine.
constexpr wchar_t kRunKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

class SystemMachineImpl final : public Machine {
 public:
  std::string Env(const std::string& name) override { return win::Narrow(win::GetEnv(win::Wide(name).c_str())); }
  bool FileExists(const std::string& path) override { return win::FileExists(win::Wide(path)); }
  Error CreateDirs(const std::string& dir) override { return win::CreateDirs(win::Wide(dir)); }
  Error WriteFile(const std::string& path, std::string_view bytes) override {
    return win::ReplaceFile(win::Wide(path), bytes);
  }
  // DeleteFileW's result is dropped, because the interface counts neither a missing file nor any
  // other failure as an error.
  void RemoveFile(const std::string& path) override { DeleteFileW(win::Wide(path).c_str()); }
  Result<Package> Fetch(const std::string& url, const std::string& name, const trust::PackageRule& rule,
                        const LogFunc& log) override {
    // Fetch always asks for at least kFetchMinimum bytes; a smaller package has to go through
    // Download with its own minimum.
    return deploy::fetchChecked(url, name, kFetchMinimum, rule, log);
  }
  Result<Package> Download(const std::string& url, const std::string& path, uint64_t minimum,
                           const trust::PackageRule& rule, const LogFunc& log) override {
    return deploy::downloadChecked(url, path, minimum, rule, log);
  }
  Error MoveHeld(Package& package, const std::string& to) override {
    // The cast relies on the hold being the trust::HeldFile that downloadChecked stores; a package
    // with no hold is refused instead of moved.
    auto* held = static_cast<trust::HeldFile*>(package.hold.get());
    if (held == nullptr) return Errorf("заменить %s: файл не удержан", to);
    if (Error err = held->MoveTo(win::Wide(package.path), win::Wide(to))) return err;
    package.path = to;
    return Error();
  }
  Error MsiInstall(const std::string& package, const std::vector<std::string>& properties) override {
    return deploy::msiInstall(package, properties);
  }
  winapps::RunResult Run(Duration limit, const std::string& program, const std::vector<std::string>& args) override {
    return winapps::Run(limit, program, args);
  }
  void RestartService(const std::string& name, const LogFunc& log) override { deploy::restartService(name, log); }
  void Sleep(Duration pause) override { std::this_thread::sleep_for(pause); }

  uninstall::Verdict RemoveVNC(const LogFunc& log) override { return uninstall::RemoveVNC(log); }
  std::vector<std::string> RestoreWallpaper() override { return wallpaper::Restore(); }

  Error ReplaceAutorun(const std::string& drop, const std::string& name, const std::string& data) override {
    Result<win::RegKey> key = win::RegKey::Create(HKEY_LOCAL_MACHINE, kRunKey, KEY_SET_VALUE);
    if (!key) return key.error();
    (void)key->DeleteValue(win::Wide(drop));
    return key->WriteString(win::Wide(name), data);
  }
};

}  // namespace

// A function-local static is built on the first call, and C++ makes that first construction
// thread-safe.
Machine& SystemMachine() {
  static SystemMachineImpl machine;
  return machine;
}

}  // namespace velmo::deploy
