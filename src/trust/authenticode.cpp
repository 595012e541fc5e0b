/*
 * Answers what a file's embedded Authenticode signature says. Inspect asks WinVerifyTrust first,
 * then reads the signer from the signature itself. Only when WinVerifyTrust found the file trusted
 * does it run the Authenticode chain policy on that signer. State and reason come from passing
 * either status through StateOfTrustStatus and TrustStatusText. PublisherOf and OwnPublisher read
 * only the embedded signer, with no trust check, and the traits let UniqueHandle free each crypto
 * object with its own release call.
 */
#include "trust/authenticode.h"

#include <wincrypt.h>
#include <softpub.h>
#include <wintrust.h>

#include <string>
#include <vector>

#include "core/format.h"
#include "win/error.h"
#include "win/handle.h"
#include "win/wide.h"

namespace velmo::trust {

namespace {

struct StoreTraits {
  using Type = HCERTSTORE;
  static Type Empty() { return nullptr; }
  static bool Valid(Type h) { return h != nullptr; }
  static void Close(Type h) { CertCloseStore(h, 0); }
};
struct MsgTraits {
  using Type = HCRYPTMSG;
  static Type Empty() { return nullptr; }
  static bool Valid(Type h) { return h != nullptr; }
  static void Close(Type h) { CryptMsgClose(h); }
};
struct CertTraits {
  using Type = PCCERT_CONTEXT;
  static Type Empty() { return nullptr; }
  static bool Valid(Type h) { return h != nullptr; }
  static void Close(Type h) { CertFreeCertificateContext(h); }
};
struct ChainTraits {
  using Type = PCCERT_CHAIN_CONTEXT;
  static Type Empty() { return nullptr; }
  static bool Valid(Type h) { return h != nullptr; }
  static void Close(Type h) { CertFreeCertificateChain(h); }
};

// A file's embedded signature: the certificates it carries and its signer's.
struct Embedded {
  // Members are destroyed in reverse order, so the signer's context is freed before the store it
  // was found in.
  win::UniqueHandle<StoreTraits> store;
  win::UniqueHandle<MsgTraits> message;
  win::UniqueHandle<CertTraits> signer;
};

// The result is always eight upper-case digits after 0x, zero-padded: 0x1A gives "0x0000001A".
std::string HexCode(uint32_t code) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) out += kDigits[(code >> shift) & 0xf];
  return out;
}

// The signer certificate of the file's embedded signature; none when the
// file carries no signature.
Result<std::optional<Embedded>> EmbeddedSigner(const std::wstring& path) {
  Embedded e;
  DWORD encoding = 0, content = 0, format = 0;
  // Only a PKCS#7 signature embedded in a binary file is accepted; the call fills the signature's
  // certificate store and its message, both owned by e.
  if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                        CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &content, &format, e.store.put(),
                        e.message.put(), nullptr)) {
    const DWORD code = GetLastError();
    // A file with no embedded signature is a normal answer, not an error: it gives an empty
    // optional.
    if (code == static_cast<DWORD>(CRYPT_E_NO_MATCH)) return std::optional<Embedded>();
    return win::FromCode(code);
  }
  DWORD size = 0;
  // The first call only asks for the size of the signer info; a zero size counts as a failure too.
  if (!CryptMsgGetParam(e.message.get(), CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size) || size == 0) {
    return win::LastError();
  }
  std::vector<BYTE> buffer(size);
  if (!CryptMsgGetParam(e.message.get(), CMSG_SIGNER_INFO_PARAM, 0, buffer.data(), &size)) return win::LastError();
  const auto* info = reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data());
  // The signer is looked up in the signature's own store by the issuer and serial number that its
  // signer info names.
  CERT_INFO wanted{};
  wanted.Issuer = info->Issuer;
  wanted.SerialNumber = info->SerialNumber;
  e.signer.reset(CertFindCertificateInStore(e.store.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                            CERT_FIND_SUBJECT_CERT, &wanted, nullptr));
  if (!e.signer) return Error::New("в подписи нет сертификата подписавшего");
  return std::optional<Embedded>(std::move(e));
}

Publisher PublisherFrom(PCCERT_CONTEXT cert) {
  Publisher p;
  const CERT_NAME_BLOB& subject = cert->pCertInfo->Subject;
  // The subject is kept as its raw encoded bytes, not as text.
  p.subject.assign(reinterpret_cast<const char*>(subject.pbData), subject.cbData);
  wchar_t name[256] = L"";
  // The common name, or whatever names the subject best when it has none.
  if (CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), name, 256) <= 1) {
    CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256);
  }
  p.name = win::Narrow(name);
  return p;
}

// WinVerifyTrust on the file: the signature matches the file and its
// certificates were valid when it was signed (or stamped). Nothing is
// fetched from the network: the check never waits on a server.
LONG VerifyTrust(const std::wstring& path) {
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path.c_str();
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  // Revocation checks are off and URL retrieval is limited to the cache, which keeps the check off
  // the network.
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL | WTD_REVOCATION_CHECK_NONE;
  // INVALID_HANDLE_VALUE as the window means there is no interactive user, so no dialog can
  // appear.
  const HWND noWindow = static_cast<HWND>(INVALID_HANDLE_VALUE);
  const LONG status = WinVerifyTrust(noWindow, &action, &data);
  // The second call, with WTD_STATEACTION_CLOSE, frees the state that the verify call kept; its
  // result is ignored and the first status is returned.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(noWindow, &action, &data);
  return status;
}

// The Authenticode policy on the signer's chain, built from the local
// stores and the certificates the signature carries: 0 when it leads to a
// trusted root for code signing. Time is WinVerifyTrust's question (a time
// stamp keeps an expired certificate's signature valid), so it is left out.
LONG ChainPolicy(const Embedded& e) {
  LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_CODE_SIGNING)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  win::UniqueHandle<ChainTraits> chain;
  // A null engine and time mean the default engine at the current time; the signature's store is
  // added so the intermediates it carries can complete the chain.
  if (!CertGetCertificateChain(nullptr, e.signer.get(), nullptr, e.store.get(), &para,
                               CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL | CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE,
                               nullptr, chain.put())) {
    // A failure to build the chain becomes an HRESULT, so it goes through the same status tables
    // as WinVerifyTrust's results.
    return static_cast<LONG>(HRESULT_FROM_WIN32(GetLastError()));
  }
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_NOT_TIME_VALID_FLAGS;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  // A failure of the call itself is reported the same way; otherwise the verdict is
  // status.dwError, which is 0 when the chain passed.
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_AUTHENTICODE, chain.get(), &policy, &status)) {
    return static_cast<LONG>(HRESULT_FROM_WIN32(GetLastError()));
  }
  return static_cast<LONG>(status.dwError);
}

std::wstring ModulePath() {
  // GetModuleFileNameW returns the full buffer size when it had to cut the path, so the buffer
  // doubles (260, 520, 1040) until the returned length is shorter; 0 means failure and gives the
  // empty path.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return L"";
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

SignatureState StateOfTrustStatus(LONG status) {
  // The cast lets the HRESULT constants serve as case labels.
  switch (static_cast<HRESULT>(status)) {
    case ERROR_SUCCESS:
      return SignatureState::Trusted;
    case TRUST_E_NOSIGNATURE:
    case TRUST_E_SUBJECT_FORM_UNKNOWN:
    case TRUST_E_PROVIDER_UNKNOWN:
      return SignatureState::Unsigned;
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_UNTRUSTEDTESTROOT:
    case CERT_E_UNTRUSTEDCA:
    case CERT_E_CHAINING:
    case CERT_E_EXPIRED:
    case CERT_E_VALIDITYPERIODNESTING:
    case CERT_E_WRONG_USAGE:
    case TRUST_E_BASIC_CONSTRAINTS:
    case TRUST_E_FINANCIAL_CRITERIA:
    case CERT_E_PURPOSE:
    case CERT_E_CRITICAL:
      return SignatureState::Untrusted;
    default:
      // A digest that does not match, a signature that cannot be read, a
      // revoked or explicitly distrusted certificate: the file must not run.
      return SignatureState::Broken;
  }
}

// Only the listed statuses get their own wording; ERROR_SUCCESS gives empty text, and any other
// code is shown in hex through HexCode.
std::string TrustStatusText(LONG status) {
  switch (static_cast<HRESULT>(status)) {
    case ERROR_SUCCESS:
      return "";
    case TRUST_E_NOSIGNATURE:
    case TRUST_E_SUBJECT_FORM_UNKNOWN:
    case TRUST_E_PROVIDER_UNKNOWN:
      return "нет подписи";
    case TRUST_E_BAD_DIGEST:
      return "подпись не сходится с содержимым файла";
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_UNTRUSTEDTESTROOT:
    case CERT_E_UNTRUSTEDCA:
      return "сертификат выдан центром, которому эта машина не доверяет";
    case CERT_E_CHAINING:
      return "цепочку сертификатов не удалось построить до корневого центра";
    case CERT_E_EXPIRED:
    case CERT_E_VALIDITYPERIODNESTING:
      return "срок действия сертификата истёк";
    case CERT_E_WRONG_USAGE:
    case CERT_E_PURPOSE:
      return "сертификат не предназначен для подписи программ";
    case CERT_E_REVOKED:
      return "сертификат отозван";
    case TRUST_E_EXPLICIT_DISTRUST:
      return "сертификату на этой машине запрещено доверять";
    default:
      return "проверка подписи не прошла (" + HexCode(static_cast<uint32_t>(status)) + ")";
  }
}

Signature Inspect(const std::wstring& path) {
  Signature sig;
  // Both checks run before either result is read, so the WinVerifyTrust status is at hand in every
  // branch below.
  const LONG trust = VerifyTrust(path);
  auto embedded = EmbeddedSigner(path);
  if (!embedded) {
    // A signature that cannot be read from the file is Broken, whatever WinVerifyTrust said.
    sig.state = SignatureState::Broken;
    sig.why = Format("подпись не читается: %v", embedded.error());
    return sig;
  }
  if (!*embedded) {
    // No signature to read. WinVerifyTrust agreeing is the usual case; if it
    // found one that CryptQueryObject did not, something is amiss.
    sig.state = StateOfTrustStatus(trust) == SignatureState::Unsigned ? SignatureState::Unsigned
                                                                       : SignatureState::Broken;
    sig.why = sig.state == SignatureState::Broken ? "подпись не читается" : "";
    return sig;
  }
  sig.signer = PublisherFrom((*embedded)->signer.get());
  sig.state = StateOfTrustStatus(trust);
  if (sig.state == SignatureState::Unsigned) {
    // A signature is there, yet the verifier cannot take it in.
    sig.state = SignatureState::Broken;
    sig.why = "подпись не читается";
    return sig;
  }
  // An Untrusted or Broken verdict from WinVerifyTrust ends here; the chain policy runs only on a
  // signature that WinVerifyTrust accepted.
  if (sig.state != SignatureState::Trusted) {
    sig.why = TrustStatusText(trust);
    return sig;
  }
  const LONG chain = ChainPolicy(**embedded);
  if (chain != ERROR_SUCCESS) {
    sig.state = StateOfTrustStatus(chain);
    // Neither Trusted nor Unsigned fits a failed chain on a signature that is known to be present,
    // so both become Untrusted; Broken stays as it is.
    if (sig.state == SignatureState::Trusted || sig.state == SignatureState::Unsigned) {
      sig.state = SignatureState::Untrusted;
    }
    sig.why = TrustStatusText(chain);
  }
  return sig;
}

std::optional<Publisher> PublisherOf(const std::wstring& path) {
  auto embedded = EmbeddedSigner(path);
  // A read error, a missing signature and an empty subject all give none.
  if (!embedded || !*embedded) return std::nullopt;
  Publisher p = PublisherFrom((*embedded)->signer.get());
  if (p.subject.empty()) return std::nullopt;
  return p;
}

std::optional<Publisher> OwnPublisher() {
  const std::wstring self = ModulePath();
  // An unknown own path gives none rather than an error.
  if (self.empty()) return std::nullopt;
  return PublisherOf(self);
}

}  // namespace velmo::trust
