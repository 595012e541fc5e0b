#include "deploy/download_system.h"

#include <aclapi.h>
#include <sddl.h>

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
#include "win/wide.h"

namespace velmo::deploy {

namespace {

// The working folder's "0755": its owner (Administrators) and SYSTEM may
// write, everybody else may only read and list. Installers run elevated
// from here, and ProgramData otherwise lets every user create files in the
// folders below it.
constexpr wchar_t kWorkDirSecurity[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

}  // namespace

// Whether a folder owned by `owner` may hold what is later run elevated:
// Administrators, SYSTEM, or the account the wizard itself runs as (the
// same account's unelevated half could change the program anyway). Any
// other account, a standard user of the PC above all, keeps the right to
// change the folder's access list as its owner, whatever is set later.
bool ownerAccepted(PSID owner, PSID self) {
  if (owner == nullptr || !IsValidSid(owner)) return false;
  if (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || IsWellKnownSid(owner, WinLocalSystemSid)) return true;
  return self != nullptr && IsValidSid(self) && EqualSid(owner, self);
}

namespace {

// The user of this process's token, for ownerAccepted.
std::vector<BYTE> selfSid() {
  win::Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return {};
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return {};
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
  const BYTE* sid = static_cast<const BYTE*>(user->User.Sid);
  return std::vector<BYTE>(sid, sid + GetLengthSid(user->User.Sid));
}

// Opens `dir` itself, never what a reparse point (junction, symbolic link)
// leads to, and checks that it is a real folder with an accepted owner.
Result<win::Handle> openOwnFolder(const std::wstring& dir, PSID self) {
  win::Handle h(CreateFileW(dir.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return win::LastError();
  FILE_BASIC_INFO info{};
  if (!GetFileInformationByHandleEx(h.get(), FileBasicInfo, &info, sizeof info)) return win::LastError();
  if (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Error::New("это ссылка на другое место");
  if (!(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return Error::New("это не папка");
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc =
      GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return win::FromCode(rc);
  win::LocalMem held(sd);
  if (!ownerAccepted(owner, self)) return Error::New("её владелец не Администраторы и не SYSTEM");
  return h;
}

// Sets the folder's "0755" through its handle, so the path cannot be
// swapped in between, and without passing it on to what is inside.
Error secureFolder(HANDLE folder) {
  win::LocalMem sd;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kWorkDirSecurity, SDDL_REVISION_1, sd.put(), nullptr)) {
    return win::LastError();
  }
  if (!SetKernelObjectSecurity(folder, DACL_SECURITY_INFORMATION, sd.get())) return win::LastError();
  return Error();
}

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
  auto dir = workDir();
  if (!dir) return dir.error();
  std::string path = win::Narrow(win::JoinPath(win::Wide(*dir), win::Wide(name)));
  log("качаю %s", url);
  if (Error err = download(url, path, minimum)) return err;
  return path;
}

}  // namespace

Result<std::string> workDir() {
  std::wstring base = win::GetEnv(L"ProgramData");
  if (base.empty()) base = L"C:\\ProgramData";
  const std::wstring velmo = win::JoinPath(base, L"Velmo");
  const std::wstring dir = win::JoinPath(velmo, L"tmp");
  const auto fail = [&](const Error& why) {
    return Errorf("рабочая папка %s: %w (нужны права администратора)", win::Narrow(dir), why);
  };
  if (Error err = win::CreateDirs(dir)) return fail(err);
  std::vector<BYTE> self = selfSid();
  PSID me = self.empty() ? nullptr : static_cast<PSID>(self.data());
  // Both levels: whoever owns "Velmo" could swap "tmp" for a link.
  for (const std::wstring& level : {velmo, dir}) {
    auto folder = openOwnFolder(level, me);
    if (!folder) return Errorf("рабочая папка %s: %w", win::Narrow(level), folder.error());
    if (level == dir) {
      if (Error err = secureFolder(folder->get())) return fail(err);
    }
  }
  return win::Narrow(dir);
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
  auto dir = workDir();
  if (!dir) return dir.error();
  const std::string path = win::Narrow(win::JoinPath(win::Wide(*dir), win::Wide(name)));
  log("качаю %s", url);
  return downloadChecked(url, path, minimum, rule, log);
}

}  // namespace velmo::deploy
