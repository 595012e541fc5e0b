// Test-world tool: makes the Wine prefix it runs in trust one test CA, by
// adding the certificate to the machine's "Root" store in the prefix's
// registry. The host's own trust store is never touched, so a test run
// leaves the machine as it found it, and trees with different CAs (each
// with its own prefix) do not get in each other's way.
//
//   trust-ca.exe CERT.crt     (PEM or DER; must be a CA certificate)
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <string>
#include <vector>

#include "win/handle.h"

namespace {

int Fail(const char* what, DWORD code) {
  std::fprintf(stderr, "trust-ca: %s (%lu)\n", what, static_cast<unsigned long>(code));
  return 1;
}

struct StoreTraits {
  using Type = HCERTSTORE;
  static Type Empty() { return nullptr; }
  static bool Valid(Type h) { return h != nullptr; }
  static void Close(Type h) { CertCloseStore(h, 0); }
};
struct CertTraits {
  using Type = PCCERT_CONTEXT;
  static Type Empty() { return nullptr; }
  static bool Valid(Type h) { return h != nullptr; }
  static void Close(Type h) { CertFreeCertificateContext(h); }
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trust-ca.exe CERT.crt\n");
    return 2;
  }
  velmo::win::Handle file(CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) return Fail("cannot open the certificate", GetLastError());
  std::string text(64 * 1024, '\0');
  DWORD got = 0;
  if (!ReadFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &got, nullptr)) {
    return Fail("cannot read the certificate", GetLastError());
  }
  text.resize(got);

  // PEM (base64 between the header lines) or DER as it is.
  DWORD size = 0;
  std::vector<BYTE> der;
  if (CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                           nullptr, nullptr)) {
    der.resize(size);
    CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                         nullptr, nullptr);
  } else {
    der.assign(text.begin(), text.end());
  }

  velmo::win::UniqueHandle<CertTraits> cert(
      CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
  if (!cert) return Fail("not a certificate", GetLastError());
  // Only a CA belongs in the Root store, never a server certificate.
  PCERT_EXTENSION ext = CertFindExtension(szOID_BASIC_CONSTRAINTS2, cert.get()->pCertInfo->cExtension,
                                          cert.get()->pCertInfo->rgExtension);
  CERT_BASIC_CONSTRAINTS2_INFO info{};
  DWORD info_size = sizeof info;
  if (ext == nullptr || !CryptDecodeObject(X509_ASN_ENCODING, X509_BASIC_CONSTRAINTS2, ext->Value.pbData,
                                           ext->Value.cbData, 0, &info, &info_size) ||
      !info.fCA) {
    return Fail("not a CA certificate", ERROR_INVALID_DATA);
  }

  velmo::win::UniqueHandle<StoreTraits> root(
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root"));
  if (!root) return Fail("cannot open the machine's Root store", GetLastError());
  if (!CertAddCertificateContextToStore(root.get(), cert.get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
    return Fail("cannot add the certificate", GetLastError());
  }
  std::printf("trust-ca: the prefix trusts the CA now\n");
  return 0;
}
