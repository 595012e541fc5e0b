// What the tool procedures do to the machine, as one narrow interface: the
// procedures themselves (rustdesk.h, vnc.h, bginfo.h) are portable and run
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
#include "winapps/winapps.h"

namespace velmo::deploy {

// The outcome of removing foreign products of one kind: complete, and the
// summary the caller quotes ("снят", "не найден на машине", "осталось: …").
struct Removal {
  bool Complete = false;
  std::string Summary;
};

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
  // Moves `from` over `to` in one step, replacing what is there.
  virtual Error MoveOver(const std::string& from, const std::string& to) = 0;

  // The shared machinery of the deployment (deploy/system.h).
  virtual Result<std::string> Fetch(const std::string& url, const std::string& name, const LogFunc& log) = 0;
  virtual Error Download(const std::string& url, const std::string& path, uint64_t minimum) = 0;
  virtual Error MsiInstall(const std::string& package, const std::vector<std::string>& properties) = 0;
  virtual winapps::RunResult Run(Duration limit, const std::string& program,
                                 const std::vector<std::string>& args) = 0;
  virtual void RestartService(const std::string& name, const LogFunc& log) = 0;
  virtual void Sleep(Duration pause) = 0;

  // Foreign VNC servers off the machine, with the removal's own lines.
  virtual Removal RemoveVNC(const LogFunc& log) = 0;
  // The wallpaper number's autorun removed and the users' wallpapers given
  // back; the texts of what was undone.
  virtual std::vector<std::string> RestoreWallpaper() = 0;
  // In the machine-wide Run key (created when missing): `drop` deleted,
  // whatever that gives, then `name` set to `data`. Opening or creating the
  // key and setting the value return the registry's error unchanged.
  virtual Error ReplaceAutorun(const std::string& drop, const std::string& name, const std::string& data) = 0;
};

// a + "\" + b, without doubling a separator that a already ends with.
std::string JoinPath(std::string_view a, std::string_view b);

// The error with every occurrence of each non-empty secret replaced by
// "***". An error whose text holds none is returned as it is; one that held
// a secret comes back as a plain error without its chain, because the
// causes' texts hold the secret too.
Error Redact(Error err, const std::vector<std::string>& secrets);

}  // namespace velmo::deploy
