// SHA-256 on Windows, from the system's BCrypt.
#include <windows.h>
#include <bcrypt.h>
#include <winternl.h>

#include <algorithm>

#include "core/format.h"
#include "trust/digest.h"
#include "win/error.h"
#include "win/handle.h"

namespace velmo::trust {

namespace {

// Lets win::UniqueHandle own a BCrypt algorithm provider: a null handle counts as none, and
// closing it calls BCryptCloseAlgorithmProvider.
struct AlgTraits {
  using Type = BCRYPT_ALG_HANDLE;
  static Type Empty() { return nullptr; }
  static bool Valid(Type h) { return h != nullptr; }
  static void Close(Type h) { BCryptCloseAlgorithmProvider(h, 0); }
};
struct HashTraits {
  using Type = BCRYPT_HASH_HANDLE;
  static Type Empty() { return nullptr; }
  static bool Valid(Type h) { return h != nullptr; }
  static void Close(Type h) { BCryptDestroyHash(h); }
};

// Turns a failed NTSTATUS into the matching Win32 code with RtlNtStatusToDosError, so BCrypt
// failures are reported like other Windows errors, under a "SHA-256:" prefix.
Error FromStatus(NTSTATUS status) { return Errorf("SHA-256: %w", win::FromCode(RtlNtStatusToDosError(status))); }

// BCryptHashData takes at most a ULONG at a time.
constexpr size_t kMaxPiece = 1u << 30;

class BcryptSha256 final : public Sha256 {
 public:
  BcryptSha256(win::UniqueHandle<AlgTraits> alg, win::UniqueHandle<HashTraits> hash)
      : alg_(std::move(alg)), hash_(std::move(hash)) {}

  Error Update(std::string_view data) override {
    while (!data.empty()) {
      // Each call takes at most kMaxPiece (2^30) bytes, so the length always fits the ULONG
      // argument; a 3 GiB view goes in as three 1 GiB calls.
      const size_t n = std::min(data.size(), kMaxPiece);
      // BCryptHashData does not write through its input pointer.
      const NTSTATUS st =
          BCryptHashData(hash_.get(), reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), static_cast<ULONG>(n), 0);
      // The first failing piece ends the update, with the earlier pieces already hashed.
      if (!BCRYPT_SUCCESS(st)) return FromStatus(st);
      data.remove_prefix(n);
    }
    return Error();
  }
  Result<Sha256Digest> Finish() override {
    Sha256Digest digest{};
    const NTSTATUS st = BCryptFinishHash(hash_.get(), digest.data(), static_cast<ULONG>(digest.size()), 0);
    if (!BCRYPT_SUCCESS(st)) return FromStatus(st);
    return digest;
  }

 private:
  win::UniqueHandle<AlgTraits> alg_;  // outlives the hash made from it
  win::UniqueHandle<HashTraits> hash_;
};

}  // namespace

// Opens the SHA-256 provider and then a hash object on it. BCrypt allocates the object's memory
// itself. If either step fails, the status is returned and the handles already opened close
// themselves.
Result<std::unique_ptr<Sha256>> NewSha256() {
  win::UniqueHandle<AlgTraits> alg;
  NTSTATUS st = BCryptOpenAlgorithmProvider(alg.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(st)) return FromStatus(st);
  win::UniqueHandle<HashTraits> hash;
  st = BCryptCreateHash(alg.get(), hash.put(), nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(st)) return FromStatus(st);
  return std::unique_ptr<Sha256>(std::make_unique<BcryptSha256>(std::move(alg), std::move(hash)));
}

}  // namespace velmo::trust
