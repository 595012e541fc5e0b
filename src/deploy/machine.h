// What the tool procedures do to the machine, as one narrow interface: the
// procedures themselves (rustdesk/, vnc/, bginfo/) are portable and run
// against a recorded fake in the native tests; the machine's implementation
// (machine_system.h) is the one the wizard uses and the Wine tests drive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "core/log.h"
#include "core/result.h"
#include "deploy/download.h"
#include "uninstall/uninstall.h"
#include "winapps/winapps.h"

namespace velmo::deploy {

class Machine {
 public:
  virtual ~Machine() = default;

  // An environment variable; empty when unset.
  virtual std::string Env(const std::string& name) = 0;
  virtual bool FileExists(const std::string& path) = 0;
  // The folder and all missing parents; an existing folder is success.
  virtual Error CreateDirs(const std::string& dir) = 0;
  // Creates or replaces the file with exactly these bytes.
  virtual Error WriteFile(const std::string& path, std::string_view bytes) = 0;
  // Removes the file; a missing file is no failure, nor is anything else.
  virtual void RemoveFile(const std::string& path) = 0;

  // The shared machinery of the deployment (download_system.h, msi_system.h,
  // service_system.h).
  // Downloads come back checked by `rule` and held (download.h, Package).
  virtual Result<Package> Fetch(const std::string& url, const std::string& name, const trust::PackageRule& rule,
                                const LogFunc& log) = 0;
  virtual Result<Package> Download(const std::string& url, const std::string& path, uint64_t minimum,
                                   const trust::PackageRule& rule, const LogFunc& log) = 0;
  // Moves a downloaded package over `to`, replacing what is there, and
  // keeps it held there (trust::HeldFile::MoveTo); the package then names
  // `to`. On failure the package stays where it was.
  virtual Error MoveHeld(Package& package, const std::string& to) = 0;
  virtual Error MsiInstall(const std::string& package, const std::vector<std::string>& properties) = 0;
  virtual winapps::RunResult Run(Duration limit, const std::string& program,
                                 const std::vector<std::string>& args) = 0;
  virtual void RestartService(const std::string& name, const LogFunc& log) = 0;
  virtual void Sleep(Duration pause) = 0;

  // Foreign VNC servers off the machine, with the removal's own lines.
  virtual uninstall::Verdict RemoveVNC(const LogFunc& log) = 0;
  // The wallpaper number's autorun removed and the users' wallpapers given
  // back; the texts of what was undone.
  virtual std::vector<std::string> RestoreWallpaper() = 0;
  // In the machine-wide Run key (created when missing): `drop` deleted,
  // whatever that gives, then `name` set to `data`. Opening or creating the
  // key and setting the value return the registry's error unchanged.
  virtual Error ReplaceAutorun(const std::string& drop, const std::string& name, const std::string& data) = 0;
};

// Ends a downloaded package's hold and removes its file when the step
// returns, however it does, or earlier once its installer has finished.
class PackageGuard {
 public:
  explicit PackageGuard(Machine& machine) : machine_(machine) {}
  ~PackageGuard() { Drop(); }
  PackageGuard(const PackageGuard&) = delete;
  PackageGuard& operator=(const PackageGuard&) = delete;
  void Keep(Package package) {
    Drop();
    package_ = std::move(package);
  }
  void Drop() {
    if (package_.path.empty()) return;
    package_.hold.reset();  // a held file cannot be removed
    machine_.RemoveFile(package_.path);
    package_ = Package{};
  }

 private:
  Machine& machine_;
  Package package_;
};

// a + "\" + b, without doubling a separator that a already ends with.
std::string JoinPath(std::string_view a, std::string_view b);

// The error with every occurrence of each non-empty secret replaced by
// "***". An error whose text holds none is returned as it is; one that held
// a secret comes back as a plain error without its chain, because the
// causes' texts hold the secret too.
Error Redact(Error err, const std::vector<std::string>& secrets);

}  // namespace velmo::deploy
