// Downloads of the deployment's packages, the part that needs no Windows:
// the address of a file the plan names, the checks of the server's answer
// and of what arrived, and the progress every download reports. Writing to
// disk and the working folder are in deploy/download_system.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/duration.h"
#include "core/error.h"
#include "core/result.h"
#include "net/http.h"
#include "trust/verdict.h"

namespace velmo::deploy {

// The full address of a file the plan names by its path on the server. The
// path must begin with exactly one "/": appended to the base address any
// other text could change the host ("https://velmo.example" + ".evil.test/x")
// and "//" would start a host of its own.
Result<std::string> toolURL(std::string_view base, std::string_view path);

// A downloaded installer that passed its checks (trust::Judge). While
// `hold` lives the file is open for reading only, sharing nothing but
// reading, so that between the check and the installer's end nobody can
// change, replace or delete it; drop the hold before removing the file.
struct Package {
  std::string path;
  std::shared_ptr<void> hold;
};

// The checks the plan asks for on one package of `tool`: its digest (the
// plan's member `member`; a malformed one is an error that names it) and,
// for an executable or a Windows Installer package, its signature.
Result<trust::PackageRule> packageRule(std::string tool, std::string_view digest, std::string_view member,
                                       bool signable, bool requireSigned);

// Limit for one download, body included.
inline constexpr std::chrono::minutes kDownloadLimit{20};
// Smallest accepted installer package, and smallest accepted small installer.
inline constexpr uint64_t kFetchMinimum = 1024 * 1024;
inline constexpr uint64_t kFetchSmallMinimum = 256 * 1024;

// Where a download is written: created or truncated once the server has
// answered 200, fed chunk by chunk as the body arrives, closed, and removed
// when the download fails after all.
class DownloadTarget {
 public:
  virtual ~DownloadTarget() = default;
  virtual Error Create() = 0;
  virtual Error Write(std::string_view chunk) = 0;
  virtual Error Close() = 0;
  virtual void Remove() = 0;
};

// A download refused by the server's status, and one that ended too short:
// callers that word these failures their own way find them with As<T>().
struct DownloadRefused : ErrorDetail {
  explicit DownloadRefused(std::string line) : statusLine(std::move(line)) {}
  std::string statusLine;  // "404 Not Found"
};
struct DownloadTooShort : ErrorDetail {
  explicit DownloadTooShort(uint64_t n) : bytes(n) {}
  uint64_t bytes;  // what arrived
};

// How far a download has come: the bytes written so far and the length the
// server announced (0 when it announced none); `done` on the last call, the
// download finished or failed. Called on the downloading thread.
using ProgressFunc = std::function<void(uint64_t written, uint64_t announced, bool done)>;
// The one observer every download of the process reports to (none: nobody
// is told). Set once, before downloads start; it must return quickly.
void SetDownloadObserver(ProgressFunc observer);

// The download itself over any transport: https only (checked before
// anything is sent or created), one GET with `limit` for the whole exchange,
// status 200 required, the body streamed into `target`, at least `minimum`
// bytes. On every failure after Create the target is removed.
Error downloadTo(net::Transport& transport, Duration limit, const std::string& url,
                 DownloadTarget& target, uint64_t minimum);

}  // namespace velmo::deploy
