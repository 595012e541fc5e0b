#include "deploy/system.h"
#include "deploy/zabbix_system.h"

#include <thread>
#include <utility>
#include <vector>

#include "core/format.h"
#include "deploy/bginfo.h"
#include "deploy/machine_system.h"
#include "deploy/rustdesk.h"
#include "deploy/vnc.h"
#include "net/http.h"
#include "win/error.h"
#include "win/files.h"
#include "win/handle.h"
#include "win/secure_dir.h"
#include "win/wide.h"
#include "winapps/system.h"

namespace velmo::deploy {

namespace {

// The tool procedures on this machine.
class MachineTools final : public Tools {
 public:
  Found Detect() override { return deploy::Detect(); }
  Result<std::string> installRustDesk(const Found& found, const std::string& base, const plan::Deploy& plan,
                                      const Decision& decision, const LogFunc& log) override {
    return deploy::installRustDesk(SystemMachine(), found, base, plan, decision, log);
  }
  Error installVNC(const Found& found, const std::string& base, const plan::Deploy& plan, const Decision& decision,
                   const LogFunc& log) override {
    return deploy::installVNC(SystemMachine(), found, base, plan, decision, log);
  }
  Error InstallBGInfo(const std::string& base, const LogFunc& log, const plan::Deploy& plan) override {
    return deploy::InstallBGInfo(SystemMachine(), base, log, plan);
  }
  Error installSmartmontools(const std::string& base, const LogFunc& log, const plan::Deploy& plan) override {
    return deploy::installSmartmontools(base, log, plan);
  }
  Error installZabbix(const Found& found, const std::string& base, const plan::Deploy& plan, const Decision& decision,
                      const LogFunc& log) override {
    return deploy::installZabbix(found, base, plan, decision, log);
  }
  Error configureSmart(const LogFunc& log) override { return deploy::configureSmart(log); }
  void restartService(const std::string& name, const LogFunc& log) override { deploy::restartService(name, log); }
};

}  // namespace

bool ownerAccepted(PSID owner, PSID self) { return win::OwnerAccepted(owner, self); }

namespace {

// A download's file: created afresh, written as the body arrives, deleted
// again when the download fails.
class FileTarget final : public DownloadTarget {
 public:
  explicit FileTarget(std::wstring path) : path_(std::move(path)) {}

  Error Create() override {
    // A file that was already there would keep its owner when truncated, and
    // with it the right to change what is later run: replace it instead.
    DeleteFileW(path_.c_str());
    file_.reset(CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    // Say which file: a folder that refuses writing is the usual cause.
    return file_ ? Error() : Errorf("создать %s: %w", win::Narrow(path_), win::LastError());
  }
  Error Write(std::string_view chunk) override {
    while (!chunk.empty()) {
      DWORD wrote = 0;
      if (!WriteFile(file_.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &wrote, nullptr)) {
        return win::LastError();
      }
      chunk.remove_prefix(wrote);
    }
    return Error();
  }
  Error Close() override {
    if (file_ && !CloseHandle(file_.release())) return win::LastError();
    return Error();
  }
  void Remove() override {
    file_.reset();
    DeleteFileW(path_.c_str());
  }

 private:
  std::wstring path_;
  win::Handle file_;
};

Result<std::string> fetchAtLeast(const std::string& url, const std::string& name, const LogFunc& log,
                                 uint64_t minimum) {
  auto dir = workDir(log);
  if (!dir) return dir.error();
  std::string path = win::Narrow(win::JoinPath(win::Wide(*dir), win::Wide(name)));
  log("качаю %s", url);
  if (Error err = download(url, path, minimum)) return err;
  return path;
}

}  // namespace

Found Detect() { return detectIn(winapps::All()); }

api::DeployedRequest Run(const Decision& decision, const std::string& base, const LogFunc& log,
                         const plan::Deploy& plan, const std::function<bool()>& stopping) {
  MachineTools tools;
  return Run(tools, decision, base, log, plan, stopping);
}

Result<std::string> workDir(const LogFunc& log) {
  // The same checks as every other folder of the program under ProgramData.
  Result<win::SecuredDir> dir = win::VelmoDir({L"tmp"});
  if (!dir) return Errorf("рабочая папка: %w", dir.error());
  for (const std::string& note : dir->notes) log("ВНИМАНИЕ: %s", note);
  return win::Narrow(dir->path);
}

Error download(const std::string& url, const std::string& path, uint64_t minimum) {
  return download(url, path, minimum, kDownloadLimit);
}

Error download(const std::string& url, const std::string& path, uint64_t minimum, Duration limit) {
  // A new client per download, as the agent download has.
  std::shared_ptr<net::Transport> transport = net::DefaultTransport();
  FileTarget target(win::Wide(path));
  return downloadTo(*transport, limit, url, target, minimum);
}

Result<std::string> fetch(const std::string& url, const std::string& name, const LogFunc& log) {
  return fetchAtLeast(url, name, log, kFetchMinimum);
}

Result<std::string> fetchSmall(const std::string& url, const std::string& name, const LogFunc& log) {
  return fetchAtLeast(url, name, log, kFetchSmallMinimum);
}

Error msiInstall(const std::string& package, const std::vector<std::string>& properties) {
  return msiInstallWithin(kMsiLimit, package, properties);
}

Error msiInstallWithin(Duration limit, const std::string& package, const std::vector<std::string>& properties) {
  return msiOutcome(winapps::RunLine(limit, "msiexec.exe", msiCommandLine(package, properties)));
}

void restartService(const std::string& name, const LogFunc& log) {
  // A service that is not running cannot be stopped; the start decides.
  winapps::RunResult stop = winapps::Run(kScLimit, "sc.exe", {"stop", name});
  (void)stop;
  std::this_thread::sleep_for(kRestartPause);
  winapps::RunResult start = winapps::Run(kScLimit, "sc.exe", {"start", name});
  if (start.Err) log("служба %s не перезапустилась — настройки применятся после перезагрузки", name);
}

}  // namespace velmo::deploy
