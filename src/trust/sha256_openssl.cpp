// SHA-256 in the native build, from libcrypto: only the tests of the
// portable parts run there.
#include <openssl/evp.h>

#include "trust/digest.h"

namespace velmo::trust {

namespace {

// Lets std::unique_ptr free an EVP_MD_CTX with EVP_MD_CTX_free.
struct ContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

class OpenSslSha256 final : public Sha256 {
 public:
  explicit OpenSslSha256(EVP_MD_CTX* ctx) : ctx_(ctx) {}
  Error Update(std::string_view data) override {
    if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) return Error::New("SHA-256: сбой libcrypto");
    return Error();
  }
  Result<Sha256Digest> Finish() override {
    Sha256Digest digest{};
    unsigned int size = 0;
    // The call is refused both when libcrypto reports failure and when it writes a length other
    // than the digest's size.
    if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &size) != 1 || size != digest.size()) {
      return Error::New("SHA-256: сбой libcrypto");
    }
    return digest;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, ContextFree> ctx_;
};

}  // namespace

Result<std::unique_ptr<Sha256>> NewSha256() {
  std::unique_ptr<EVP_MD_CTX, ContextFree> ctx(EVP_MD_CTX_new());
  // A null context and a failed SHA-256 init both produce the same error.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Error::New("SHA-256: сбой libcrypto");
  // release() passes ownership of the context to OpenSslSha256, whose own unique_ptr frees it.
  return std::unique_ptr<Sha256>(std::make_unique<OpenSslSha256>(ctx.release()));
}

}  // namespace velmo::trust
