// Authenticode and the hold under Wine: signed copies of one program and one
// package (make-fixtures.sh) read as the checks must tell them apart, this
// test program finds its own publisher, and a held file can be read and run
// but not changed, replaced or deleted.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "codesign_trust.h"
#include "trust/authenticode.h"
#include "trust/hold.h"
#include "win/files.h"
#include "win/handle.h"
#include "win/wide.h"
#include "wine_probe.h"

using namespace velmo;
using namespace velmo::trust;

namespace {

std::wstring Fixture(const std::string& name) { return win::Wide(VELMO_TRUST_FIXTURES "/" + name); }

class Signatures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(velmo::testing::TrustCodeSigningCA(win::Wide(VELMO_TEST_CODESIGN_CA))); }
};

TEST_F(Signatures, EachKindOfCopyReadsAsItIs) {
  struct Case {
    std::string file;
    SignatureState state;
    std::string signer;
    std::string why;
  } cases[] = {
      {"program-unsigned.exe", SignatureState::Unsigned, "", ""},
      {"program-signed.exe", SignatureState::Trusted, "Velmo Test Publisher", ""},
      {"program-renewed.exe", SignatureState::Trusted, "Velmo Test Publisher", ""},
      {"program-other.exe", SignatureState::Trusted, "Other Test Publisher", ""},
      // Wine's WinVerifyTrust passes it; the chain policy does not.
      {"program-untrusted.exe", SignatureState::Untrusted, "Velmo Test Publisher",
       "сертификат выдан центром, которому эта машина не доверяет"},
      {"program-tampered.exe", SignatureState::Broken, "Velmo Test Publisher", "подпись не сходится с содержимым файла"},
      {"package-unsigned.msi", SignatureState::Unsigned, "", ""},
      {"package-signed.msi", SignatureState::Trusted, "Velmo Test Publisher", ""},
      {"package-other.msi", SignatureState::Trusted, "Other Test Publisher", ""},
      {"package-untrusted.msi", SignatureState::Untrusted, "Velmo Test Publisher",
       "сертификат выдан центром, которому эта машина не доверяет"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Signature sig = Inspect(Fixture(c.file));
    EXPECT_EQ(static_cast<int>(sig.state), static_cast<int>(c.state)) << sig.why;
    EXPECT_EQ(sig.signer.name, c.signer);
    EXPECT_EQ(sig.why, c.why);
  }
}

TEST_F(Signatures, ATamperedPackage) {
  const Signature sig = Inspect(Fixture("package-tampered.msi"));
  if (RunningUnderWine()) {
    // Wine's WinVerifyTrust finds an MSI's signature but never checks its
    // digest: only the plan's SHA-256 catches such a package there.
    EXPECT_EQ(static_cast<int>(sig.state), static_cast<int>(SignatureState::Trusted));
  } else {
    EXPECT_EQ(static_cast<int>(sig.state), static_cast<int>(SignatureState::Broken));
  }
}

TEST_F(Signatures, APublisherIsItsSubjectSoARenewedCertificateIsTheSame) {
  const auto signed_ = PublisherOf(Fixture("program-signed.exe"));
  ASSERT_TRUE(signed_);
  EXPECT_EQ(signed_->name, "Velmo Test Publisher");
  EXPECT_EQ(PublisherOf(Fixture("program-renewed.exe")), signed_);
  EXPECT_EQ(PublisherOf(Fixture("package-signed.msi")), signed_);
  EXPECT_NE(PublisherOf(Fixture("program-other.exe")), signed_);
  EXPECT_FALSE(PublisherOf(Fixture("program-unsigned.exe")));
  EXPECT_FALSE(PublisherOf(Fixture("no-such-file.exe")));
  // This program is signed after linking with the key the test build signs with.
  EXPECT_EQ(OwnPublisher(), signed_);
}

TEST(TrustStatus, HowWinVerifyTrustAnswersRead) {
  EXPECT_EQ(StateOfTrustStatus(ERROR_SUCCESS), SignatureState::Trusted);
  EXPECT_EQ(StateOfTrustStatus(TRUST_E_NOSIGNATURE), SignatureState::Unsigned);
  EXPECT_EQ(StateOfTrustStatus(TRUST_E_BAD_DIGEST), SignatureState::Broken);
  EXPECT_EQ(StateOfTrustStatus(CERT_E_REVOKED), SignatureState::Broken);
  EXPECT_EQ(StateOfTrustStatus(TRUST_E_EXPLICIT_DISTRUST), SignatureState::Broken);
  EXPECT_EQ(StateOfTrustStatus(CERT_E_UNTRUSTEDROOT), SignatureState::Untrusted);
  EXPECT_EQ(StateOfTrustStatus(CERT_E_EXPIRED), SignatureState::Untrusted);
  EXPECT_EQ(TrustStatusText(static_cast<LONG>(0x80004005)), "проверка подписи не прошла (0x80004005)");
}

class Held : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, tmp), 0u);
    path_ = win::JoinPath(tmp, L"velmo-held-test.exe");
    DeleteFileW(path_.c_str());
    // Written as a download writes it, and its identity taken before closing.
    auto program = win::ReadFile(Fixture("program-signed.exe"));
    ASSERT_TRUE(program.ok());
    win::Handle w(CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(w);
    DWORD wrote = 0;
    ASSERT_TRUE(WriteFile(w.get(), program->data(), static_cast<DWORD>(program->size()), &wrote, nullptr));
    auto id = IdentityOf(w.get());
    ASSERT_TRUE(id.ok());
    written_ = *id;
  }
  void TearDown() override { DeleteFileW(path_.c_str()); }
  std::wstring path_;
  FileIdentity written_;
};

TEST_F(Held, ReadAndRunButNeverChangedReplacedOrDeleted) {
  auto held = Hold(path_, written_);
  ASSERT_TRUE(held.ok()) << held.error().Message();

  win::Handle reader(CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(reader);
  reader.reset();
  win::Handle writer(CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(writer);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(DeleteFileW(path_.c_str()));
  EXPECT_FALSE(MoveFileExW(path_.c_str(), (path_ + L".moved").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_TRUE(Inspect(path_).state == SignatureState::Trusted);

  // The held program runs.
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring line = L"\"" + path_ + L"\"";
  ASSERT_TRUE(CreateProcessW(path_.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                             &si, &pi));
  win::Handle process(pi.hProcess), thread(pi.hThread);
  ASSERT_EQ(WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0);
  DWORD code = 1;
  EXPECT_TRUE(GetExitCodeProcess(process.get(), &code));
  EXPECT_EQ(code, 0u);

  held->Release();
  EXPECT_TRUE(DeleteFileW(path_.c_str()));
}

TEST_F(Held, AFileSwappedInAfterTheDownloadIsRefused) {
  ASSERT_TRUE(DeleteFileW(path_.c_str()));
  ASSERT_FALSE(win::WriteFile(path_, "another file of the same name"));
  auto held = Hold(path_, written_);
  ASSERT_FALSE(held.ok());
  EXPECT_NE(held.error().Message().find("подменили после загрузки"), std::string::npos) << held.error().Message();
}

// A download that arrived under a name of its own takes the place of the
// file it replaces without ever being open to writers, and a move that
// cannot be made leaves the file there as it was.
TEST_F(Held, MovedOverAnotherFileAndHeldThere) {
  const std::wstring target = path_ + L".placed";
  ASSERT_FALSE(win::WriteFile(target, "the program that was here"));
  auto held = Hold(path_, written_);
  ASSERT_TRUE(held.ok()) << held.error().Message();
  const std::string program = win::ReadFile(path_).value_or("");

  {
    // The place is held by someone else: nothing moves.
    win::Handle other(CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(other);
    Error err = held->MoveTo(path_, target);
    EXPECT_TRUE(err.Message().starts_with("заменить " + win::Narrow(target) + ": ")) << err.Message();
    EXPECT_EQ(win::ReadFile(target).value_or(""), "the program that was here");
    EXPECT_TRUE(win::FileExists(path_));
  }
  held = Hold(path_, written_);
  ASSERT_TRUE(held.ok()) << held.error().Message();
  Error err = held->MoveTo(path_, target);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(win::FileExists(path_));
  EXPECT_EQ(win::ReadFile(target).value_or(""), program);
  EXPECT_TRUE(held->held());
  win::Handle writer(CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(writer);
  EXPECT_FALSE(DeleteFileW(target.c_str()));
  held->Release();
  EXPECT_TRUE(DeleteFileW(target.c_str()));
}

}  // namespace
