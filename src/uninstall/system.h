// The machine's side of a removal: the service control manager, folders,
// the registry, and the deletion of busy leftovers at the next restart.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "uninstall/thirdparty.h"

namespace velmo::uninstall {

// Stops the service (Stop, then up to limits.stopPolls status queries
// limits.stopPoll apart) and marks it for deletion. A service that cannot be
// opened counts as absent.
ServiceRemoval removeService(const std::string& name, const Limits& limits = {});

// The machine as a removal sees it, with the given bounds.
class MachineSystem final : public System {
 public:
  explicit MachineSystem(Limits limits = {}) : limits_(limits) {}

  std::string Env(const char* name) override;
  std::vector<winapps::Program> Programs() override;
  bool FileExists(const std::string& path) override;
  bool DirExists(const std::string& path) override;
  winapps::RunResult Run(Duration limit, const std::string& program, const std::vector<std::string>& args) override;
  ServiceRemoval removeService(const std::string& name) override;
  Error deleteTree(const std::string& path) override;
  Result<std::vector<std::string>> deleteAtRestart(const std::string& path) override;
  void Sleep(Duration d) override;
  Error deleteRegKey(const std::string& path) override;

 private:
  Limits limits_;
};

}  // namespace velmo::uninstall
