#include "deploy/download_system.h"

#include <memory>
#include <utility>
#include <vector>

#include "core/format.h"
#include "deploy/download.h"
#include "net/http.h"
#include "trust/authenticode.h"
#include "trust/hold.h"
#include "win/error.h"
#include "win/files.h"
#include "win/handle.h"
#include "win/secure_dir.h"
#include "win/wide.h"

namespace velmo::deploy {

bool ownerAccepted(PSID owner, PSID self) { return win::OwnerAccepted(owner, self); }

namespace {

// A download's file: created afresh, written as the body arrives, deleted
// again when the download fails.
class FileTarget final : public DownloadTarget {
 public:
  // `digest`, when given, is fed every chunk as it is written.
  explicit FileTarget(std::wstring path, trust::Sha256* digest = nullptr) : path_(std::move(path)), digest_(digest) {}
  // The written file as it was when the download closed it.
  const trust::FileIdentity& Identity() const { return identity_; }

  Error Create() override {
    // A file that was already there would keep its owner when truncated, and
    // with it the right to change what is later run: replace it instead.
    DeleteFileW(path_.c_str());
    file_.reset(CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    // Say which file: a folder that refuses writing is the usual cause.
    return file_ ? Error() : Errorf("создать %s: %w", win::Narrow(path_), win::LastError());
  }
  Error Write(std::string_view chunk) override {
    if (digest_ != nullptr) {
      if (Error err = digest_->Update(chunk)) return err;
    }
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
    if (file_) {
      auto id = trust::IdentityOf(file_.get());
      if (!id) return id.error();
      identity_ = *id;
    }
    if (file_ && !CloseHandle(file_.release())) return win::LastError();
    return Error();
  }
  void Remove() override {
    file_.reset();
    DeleteFileW(path_.c_str());
  }

 private:
  std::wstring path_;
  trust::Sha256* digest_;
  trust::FileIdentity identity_;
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

Result<std::string> workDir(const LogFunc& log) {
  // The same checks as every other folder of the program under ProgramData.
  Result<win::SecuredDir> dir = win::VelmoDir({L"tmp"});
  if (!dir) return Errorf("рабочая папка: %w", dir.error());
  for (const std::string& note : dir->notes) {
    if (log) log("ВНИМАНИЕ: %s", note);
  }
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

Result<Package> downloadChecked(const std::string& url, const std::string& path, uint64_t minimum,
                                const trust::PackageRule& rule, const LogFunc& log) {
  auto digest = trust::NewSha256();
  if (!digest) return digest.error();
  const std::wstring wpath = win::Wide(path);
  FileTarget target(wpath, digest->get());
  std::shared_ptr<net::Transport> transport = net::DefaultTransport();
  if (Error err = downloadTo(*transport, kDownloadLimit, url, target, minimum)) return err;
  const auto refuse = [&](Error err) -> Result<Package> {
    DeleteFileW(wpath.c_str());
    return err;
  };
  auto got = (*digest)->Finish();
  if (!got) return refuse(got.error());
  // Held before it is looked at: what is checked is what will run.
  auto held = trust::Hold(wpath, target.Identity());
  if (!held) return refuse(held.error());
  const trust::Signature signature = rule.signable ? trust::Inspect(wpath) : trust::Signature{};
  if (Error err = trust::Judge(rule, *got, signature, log)) {
    held->Release();
    return refuse(err);
  }
  return Package{path, std::make_shared<trust::HeldFile>(std::move(*held))};
}

Result<Package> fetchChecked(const std::string& url, const std::string& name, uint64_t minimum,
                             const trust::PackageRule& rule, const LogFunc& log) {
  auto dir = workDir(log);
  if (!dir) return dir.error();
  const std::string path = win::Narrow(win::JoinPath(win::Wide(*dir), win::Wide(name)));
  log("качаю %s", url);
  return downloadChecked(url, path, minimum, rule, log);
}

}  // namespace velmo::deploy
