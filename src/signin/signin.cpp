/*
 * Binds the Windows-free sign-in flow to the system: BCrypt supplies the verifier's random bytes,
 * the trust SHA-256 gives the challenge, the browser module opens the page, and one tokenless API
 * client answers every poll. B24Login builds these parts and adds the elevation callback before
 * handing over to B24LoginWith.
 */
#include "signin/signin.h"

#include <windows.h>
#include <bcrypt.h>
#include <winternl.h>

#include <memory>
#include <thread>
#include <vector>

#include "api/client.h"
#include "win/error.h"
#include "signin/browser.h"
#include "trust/digest.h"

namespace velmo::signin {

namespace {

// BCrypt reports NTSTATUS values, so each is mapped to its Win32 code before it becomes an Error
// like the other win errors.
Error FromStatus(NTSTATUS status) { return win::FromCode(RtlNtStatusToDosError(status)); }

}  // namespace

Result<std::string> RandomHex(size_t n) {
  std::vector<uint8_t> bytes(n);
  // With n of zero no bytes are requested, and the result is the empty string.
  if (n > 0) {
    const NTSTATUS st = BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(st)) return FromStatus(st);
  }
  return HexLower(bytes);
}

Result<std::string> Sha256Hex(std::string_view data) {
  auto hash = trust::NewSha256();
  if (!hash) return hash.error();
  if (Error e = (*hash)->Update(data)) return e;
  auto digest = (*hash)->Finish();
  if (!digest) return digest.error();
  return trust::Hex(*digest);
}

LoginParts SystemLoginParts(const std::string& api) {
  // One client for the whole poll, without a token.
  auto client = std::make_shared<api::Client>(api::New(api, ""));
  LoginParts parts;
  parts.random_hex = RandomHex;
  parts.sha256_hex = Sha256Hex;
  parts.open_private = OpenBrowserPrivate;
  parts.open = OpenBrowser;
  // The lambda holds a share of the client, so the client lives as long as any copy of these
  // parts.
  parts.poll = [client](const std::string& verifier) { return client->DesktopPoll(verifier); };
  parts.sleep = [](Duration d) { std::this_thread::sleep_for(d); };
  parts.now = [] { return LoginClock::now(); };
  return parts;
}

Result<std::string> B24Login(const std::string& api, Duration limit, bool is_private, const BrowserCallback& on_opened,
                             const std::function<void()>& on_elevated) {
  LoginParts parts = SystemLoginParts(api);
  parts.started_elevated = on_elevated;
  return B24LoginWith(parts, api, limit, is_private, on_opened);
}

}  // namespace velmo::signin
