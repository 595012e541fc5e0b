// The Wine tests' prefix trusts the test code-signing CA, as a Windows PC
// trusts a real publisher's root: the CA goes into the machine's Root store,
// the way tools/trust-ca does it for the test TLS CA.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <vector>

#include "win/files.h"

namespace velmo::testing {

// True once the CA in the PEM file `path` is in the machine's Root store.
inline bool TrustCodeSigningCA(const std::wstring& path) {
  auto pem = win::ReadFile(path);
  if (!pem.ok()) return false;
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem->data(), static_cast<DWORD>(pem->size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                            nullptr, nullptr)) {
    return false;
  }
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem->data(), static_cast<DWORD>(pem->size()), CRYPT_STRING_BASE64HEADER, der.data(),
                            &size, nullptr, nullptr)) {
    return false;
  }
  PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
  if (cert == nullptr) return false;
  HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  const bool ok = root != nullptr &&
                  CertAddCertificateContextToStore(root, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  if (root != nullptr) CertCloseStore(root, 0);
  CertFreeCertificateContext(cert);
  return ok;
}

}  // namespace velmo::testing
