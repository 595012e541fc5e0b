// The portable half of the checks: SHA-256 fed in pieces (libcrypto
// natively, BCrypt under Wine), the plan's digests, and the verdicts on the
// agent and on tool packages with the lines they write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/format.h"
#include "trust/digest.h"
#include "trust/verdict.h"

using namespace velmo;
using namespace velmo::trust;

namespace {

// Feeds the pieces to one hasher in order and returns the lowercase hex digest. Update answers
// with an Error that is false on success. An empty string comes back when finishing fails, so the
// caller's comparison fails instead of reading a digest that does not exist.
std::string Sha(const std::vector<std::string>& pieces) {
  auto h = NewSha256();
  EXPECT_TRUE(h.ok()) << h.error().Message();
  for (const std::string& p : pieces) EXPECT_FALSE((*h)->Update(p));
  auto d = (*h)->Finish();
  EXPECT_TRUE(d.ok());
  return d.ok() ? Hex(*d) : "";
}

TEST(Sha256, KnownDigestsWhateverThePieces) {
  // With no pieces at all, the result is still the digest of empty input.
  EXPECT_EQ(Sha({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha({"abc"}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // An empty piece in the middle must add nothing: "a", "" and "bc" hash the same as "abc".
  EXPECT_EQ(Sha({"a", "", "bc"}), Sha({"abc"}));
  // Two blocks' worth, cut across the block boundary.
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(Sha({text}), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // The text is 56 bytes. With the 0x80 byte and the 8-byte length (56 + 1 + 8 = 65 > 64), its
  // padding spills into a second block. The cut at 55 leaves the last message byte alone in the
  // second Update.
  EXPECT_EQ(Sha({text.substr(0, 55), text.substr(55)}), Sha({text}));
  // A single Update of a million bytes covers 15625 full 64-byte blocks, so the padding starts a
  // block of its own.
  EXPECT_EQ(Sha({std::string(1000000, 'a')}), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, PlanDigests) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = abc;
  // toupper gets an unsigned char value, since passing it a negative char is undefined.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An empty member reads as no digest: a success holding an empty optional, not an error.
  auto none = ParseSha256("", "vnc_msi_sha256");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  for (const std::string& text : {abc, upper}) {
    auto d = ParseSha256(text, "vnc_msi_sha256");
    ASSERT_TRUE(d.ok() && d->has_value()) << text;
    // Upper and lower case parse to the same bytes, and Hex writes them back in the lowercase
    // form.
    EXPECT_EQ(Hex(**d), abc);
  }
  // Not 64 hex digits: an error naming the member, never "no digest".
  for (const std::string& bad : {abc.substr(1), abc + "0", abc.substr(0, 63) + "g", " " + abc.substr(1),
                                 std::string("sha256:") + abc}) {
    // The bad texts are 63 digits, 65 digits, a 'g' in the last place, a leading space before 63
    // digits, and a "sha256:" prefix. Each must fail with the same message, which names the member
    // passed in.
    auto d = ParseSha256(bad, "vnc_msi_sha256");
    ASSERT_FALSE(d.ok()) << bad;
    EXPECT_EQ(d.error().Message(), "«vnc_msi_sha256» в плане — не 64 шестнадцатеричные цифры");
  }
}

// Collects each line the code under test logs, formatted with its arguments. The LogFunc keeps
// this pointer, so a Lines must outlive every call made through it.
struct Lines {
  std::vector<std::string> lines;
  LogFunc Log() {
    return LogFunc([this](std::string_view f, std::span<const FmtArg> a) { lines.push_back(FormatArgs(f, a)); });
  }
};

// Arguments come as name then subject, while Publisher is built with the subject first and the
// name second.
Signature Sig(SignatureState state, std::string name = "", std::string subject = "", std::string why = "") {
  return Signature{state, Publisher{std::move(subject), std::move(name)}, std::move(why)};
}

TEST(CheckAgent, OnlyTheWizardsOwnPublisherWithATrustedSignaturePasses) {
  // Subject comes first. It is the subject that CheckAgent matches on: in the empty-subject case,
  // equal names still stop.
  const Publisher velmo{"CN=Velmo", "Velmo Test Publisher"};
  const std::string stop = "Установка прервана: агент не прошёл проверку подписи (";
  struct Case {
    const char* name;
    std::optional<Publisher> wizard;
    Signature agent;
    std::string error;  // empty: passes
    std::vector<std::string> lines;
  } cases[] = {
      {"an unsigned wizard skips the check", std::nullopt, Sig(SignatureState::Unsigned), "",
       {"подпись агента не проверена: программа установки не подписана"}},
      {"the same publisher", velmo, Sig(SignatureState::Trusted, "Velmo Test Publisher", "CN=Velmo"), "",
       {"агент подписан «Velmo Test Publisher», как и программа установки"}},
      {"another publisher", velmo, Sig(SignatureState::Trusted, "Other Test Publisher", "CN=Other"),
       stop + "подписан «Other Test Publisher», а программа установки — «Velmo Test Publisher»)", {}},
      {"unsigned", velmo, Sig(SignatureState::Unsigned), stop + "нет подписи)", {}},
      {"broken", velmo, Sig(SignatureState::Broken, "Velmo Test Publisher", "CN=Velmo", "подпись не сходится"),
       stop + "подпись не сходится)", {}},
      {"the same name from an untrusted root", velmo,
       Sig(SignatureState::Untrusted, "Velmo Test Publisher", "CN=Velmo", "центр не доверен"),
       stop + "центр не доверен)", {}},
      {"untrusted without a reason still stops", velmo, Sig(SignatureState::Untrusted, "", "CN=Velmo"),
       stop + "подпись не прошла проверку)", {}},
      // A wizard whose subject could not be read matches no agent.
      {"an empty subject matches nothing", Publisher{"", "?"}, Sig(SignatureState::Trusted, "?", ""),
       stop + "подписан «?», а программа установки — «?»)", {}},
  };
  // An empty expected error means CheckAgent must return an Error with an empty message. Lines are
  // compared whole and in order, so every stopping case must log nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines l;
    Error err = CheckAgent(c.wizard, c.agent, l.Log());
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(l.lines, c.lines);
  }
}

TEST(Judge, DigestFirstThenTheSignature) {
  auto h = NewSha256();
  ASSERT_TRUE(h.ok());
  ASSERT_FALSE((*h)->Update("package"));
  // The digest of "package" stands for the downloaded file's digest in every case, and Judge
  // always gets it as the actual value.
  const Sha256Digest got = *(*h)->Finish();
  Sha256Digest other = got;
  // Flipping the lowest bit of the last byte gives a digest that differs from got in exactly one
  // bit.
  other[31] ^= 1;
  const Signature trusted = Sig(SignatureState::Trusted, "Vendor Ltd", "CN=Vendor");
  const Signature unsigned_ = Sig(SignatureState::Unsigned);
  const Signature broken = Sig(SignatureState::Broken, "Vendor Ltd", "CN=Vendor", "подпись не сходится");
  const Signature untrusted = Sig(SignatureState::Untrusted, "Vendor Ltd", "CN=Vendor", "центр не доверен");
  const std::string removed = " — файл удалён, ничего не запущено";
  struct Case {
    const char* name;
    PackageRule rule;
    Signature sig;
    std::string error;
    std::vector<std::string> lines;
  } cases[] = {
      {"nothing to check", {"BGInfo", std::nullopt, false, false}, unsigned_, "", {}},
      {"digest equal", {"BGInfo", got, false, false}, unsigned_, "", {"BGInfo: контрольная сумма сошлась"}},
      {"digest differs: nothing else is looked at", {"VNC", other, true, false}, trusted,
       "VNC: контрольная сумма не совпала" + removed, {}},
      {"digest equal and signed", {"VNC", got, true, false}, trusted, "",
       {"VNC: контрольная сумма сошлась", "VNC: подписан «Vendor Ltd»"}},
      {"unsigned is only said", {"RustDesk", std::nullopt, true, false}, unsigned_, "", {"RustDesk: без подписи"}},
      {"unsigned when signatures are required", {"RustDesk", std::nullopt, true, true}, unsigned_,
       "RustDesk: без подписи, а план требует подписи" + removed, {"RustDesk: без подписи"}},
      {"a broken signature always stops", {"smartmontools", got, true, false}, broken,
       "smartmontools: подпись повреждена (подпись не сходится)" + removed,
       {"smartmontools: контрольная сумма сошлась"}},
      {"untrusted is said", {"Zabbix-агент", std::nullopt, true, false}, untrusted, "",
       {"Zabbix-агент: подписан «Vendor Ltd», но подпись не признана: центр не доверен"}},
      {"untrusted when signatures are required", {"Zabbix-агент", std::nullopt, true, true}, untrusted,
       "Zabbix-агент: подпись не прошла проверку (центр не доверен)" + removed, {}},
      {"a configuration file carries no signature", {"BGInfo", std::nullopt, false, true}, unsigned_, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines l;
    // Judge compares the rule's digest first, and a mismatch returns before the signature is read.
    // Lines logged before a stop are kept, as the smartmontools case shows. With the rule's third
    // field false the signature is not looked at, even when the fourth is true. When a signature
    // is required, an unsigned package logs its line and then fails, while an untrusted one fails
    // without a line.
    Error err = Judge(c.rule, got, c.sig, l.Log());
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(l.lines, c.lines);
  }
}

}  // namespace
