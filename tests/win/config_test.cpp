/*
 * Tests the machine record kept in the 64-bit HKEY_LOCAL_MACHINE registry view, plus the number
 * file in the data folder and the process token's elevation. The record tests check value types,
 * the key's access list, the order of protecting versus writing the token, defaults on load, and
 * the deployed-tools multi-string. The key is deleted before and after each record test so no
 * state crosses tests. Errors are falsy on success, so ASSERT_FALSE means the call succeeded.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "win/error.h"
#include "win/files.h"
#include "win/handle.h"
#include "win/registry.h"
#include "win/secure_dir.h"
#include "win/wide.h"
#include "win/elevation.h"
#include "wine_probe.h"

using namespace velmo;
using velmo::win::RegKey;

namespace {

class ConfigTest : public ::testing::Test {
 protected:
  // A missing key is not an error for DeleteTree (the first loop case below deletes an already
  // deleted key), so this passes on a clean machine too.
  void SetUp() override { ASSERT_FALSE(RegKey::DeleteTree(HKEY_LOCAL_MACHINE, config::kKeyPath, KEY_WOW64_64KEY)); }
  void TearDown() override { (void)RegKey::DeleteTree(HKEY_LOCAL_MACHINE, config::kKeyPath, KEY_WOW64_64KEY); }

  // Opens the key, creating it if absent. It sits in the 64-bit view like the record. A failure is
  // recorded with its message.
  static RegKey OpenKey(REGSAM access = KEY_QUERY_VALUE | KEY_SET_VALUE) {
    auto k = RegKey::Create(HKEY_LOCAL_MACHINE, config::kKeyPath, access, KEY_WOW64_64KEY);
    EXPECT_TRUE(k.ok()) << k.error().Message();
    return std::move(k).value();
  }
  // Asks only for the value's type, with null data and size pointers. It returns 0 if the value
  // cannot be queried.
  static DWORD TypeOf(const RegKey& k, const wchar_t* name) {
    DWORD type = 0;
    EXPECT_EQ(RegQueryValueExW(k.get(), name, nullptr, &type, nullptr, nullptr), ERROR_SUCCESS) << win::Narrow(name);
    return type;
  }
};

// The Cyrillic number and title check that non-ASCII text survives the trip to UTF-16 registry
// strings and back.
config::Config Sample() {
  config::Config c;
  c.API = "https://velmo.test";
  c.Token = "agent-token-1";
  c.DeviceID = "dev-7";
  c.Number = "ПК-0014";
  c.ClientID = "crm/205";
  c.ClientTitle = "ООО «Ромашка»";
  c.HBHours = 1;
  c.InvHours = 6;
  return c;
}

// A value written before Save must still be there afterwards. Save sets its eight values on the
// existing key and leaves other values in place.
TEST_F(ConfigTest, SaveWritesEightTypedValuesKeepsOthersAndLoadsBack) {
  RegKey pre = OpenKey();
  ASSERT_FALSE(pre.WriteString(L"Extra", "keep me"));
  ASSERT_FALSE(Sample().Save());

  RegKey k = OpenKey(KEY_QUERY_VALUE);
  for (const wchar_t* name : {L"ApiUrl", L"Token", L"DeviceId", L"Number", L"ClientId", L"ClientTitle"}) {
    EXPECT_EQ(TypeOf(k, name), DWORD(REG_SZ));
  }
  for (const wchar_t* name : {L"HeartbeatHours", L"InventoryHours"}) EXPECT_EQ(TypeOf(k, name), DWORD(REG_DWORD));
  EXPECT_EQ(k.ReadString(L"Extra").value_or(""), "keep me");
  EXPECT_EQ(k.ReadString(L"Number").value_or(""), "ПК-0014");

  auto loaded = config::Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->API, "https://velmo.test");
  EXPECT_EQ(loaded->Token, "agent-token-1");
  EXPECT_EQ(loaded->DeviceID, "dev-7");
  EXPECT_EQ(loaded->Number, "ПК-0014");
  EXPECT_EQ(loaded->ClientID, "crm/205");
  EXPECT_EQ(loaded->ClientTitle, "ООО «Ромашка»");
  EXPECT_EQ(loaded->HBHours, 1u);
  EXPECT_EQ(loaded->InvHours, 6u);
}

// Two saves in a row must still leave two entries, not four. The list is replaced each time, never
// appended to.
TEST_F(ConfigTest, SaveSetsExactlyTwoProtectedEntries) {
  ASSERT_FALSE(Sample().Save());
  // Saving over an existing key replaces the list again.
  ASSERT_FALSE(Sample().Save());

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // For SE_REGISTRY_KEY names, "MACHINE" stands for HKEY_LOCAL_MACHINE.
  ASSERT_EQ(GetNamedSecurityInfoW(L"MACHINE\\SOFTWARE\\Velmo", SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &dacl, nullptr, &sd),
            DWORD(ERROR_SUCCESS));
  // GetNamedSecurityInfoW allocates sd with LocalAlloc. dacl points inside sd, so it is read only
  // while sd is held here.
  win::LocalMem owner(sd);
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 2);
  // The order is fixed: SYSTEM first, then Administrators.
  const char* want[] = {"S-1-5-18", "S-1-5-32-544"};
  for (DWORD i = 0; i < 2; ++i) {
    void* raw = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &raw));
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(ace->Mask, DWORD(KEY_ALL_ACCESS));
    // Both inherit flags are required, so subkeys get the same entries.
    EXPECT_EQ(ace->Header.AceFlags & (CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE),
              CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE);
    // The entries are set on the key itself, not inherited from its parent.
    EXPECT_EQ(ace->Header.AceFlags & INHERITED_ACE, 0);
    wchar_t* sidText = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(&ace->SidStart, &sidText));
    win::LocalMem sidOwner(sidText);
    EXPECT_EQ(win::Narrow(sidText), want[i]);
  }

  // The request always asks for protection from inheritance; the platform
  // keeps that flag on Windows (Wine drops it).
  EXPECT_TRUE(config::BuildProtectRequest().securityInfo & PROTECTED_DACL_SECURITY_INFORMATION);
  // The descriptor's protected bit is checked only on Windows; the request flag above is checked
  // everywhere.
  if (!RunningUnderWine()) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
  }
}

// saveWith takes the record and the step that protects the key. The step runs after the key exists
// and before the token is written.
TEST_F(ConfigTest, KeyIsProtectedBeforeTheTokenIsWritten) {
  // A new key: the protection runs on an existing, still empty key.
  bool sawToken = true;
  // sawToken starts true so the test also fails if the callback never runs.
  Error saved = config::saveWith(Sample(), [&] {
    auto k = RegKey::Open(HKEY_LOCAL_MACHINE, config::kKeyPath, KEY_QUERY_VALUE, KEY_WOW64_64KEY);
    sawToken = k.ok() && k->ReadString(L"Token").ok();
    return config::Protect();
  });
  ASSERT_FALSE(saved) << saved.Message();
  EXPECT_FALSE(sawToken);

  // A key born here already carries the two entries, before any Protect.
  ASSERT_FALSE(RegKey::DeleteTree(HKEY_LOCAL_MACHINE, config::kKeyPath, KEY_WOW64_64KEY));
  // The callback skips protection entirely. The two entries still appear, so a newly created key
  // gets them at creation.
  ASSERT_FALSE(config::saveWith(Sample(), [] { return Error(); }));
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(L"MACHINE\\SOFTWARE\\Velmo", SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &dacl, nullptr, &sd),
            DWORD(ERROR_SUCCESS));
  win::LocalMem owner(sd);
  ASSERT_NE(dacl, nullptr);
  EXPECT_EQ(dacl->AceCount, 2);

  // A failed protection stops the save: the earlier token stays, the new
  // one is never written.
  config::Config next = Sample();
  next.Token = "agent-token-2";
  // saveWith prefixes the callback's message with "права на ветку реестра: " and stops before
  // writing any value. The token from the earlier save therefore remains.
  Error failed = config::saveWith(next, [] { return Error::New("отказано"); });
  EXPECT_EQ(failed.Message(), "права на ветку реестра: отказано");
  EXPECT_EQ(OpenKey(KEY_QUERY_VALUE).ReadString(L"Token").value_or(""), "agent-token-1");
}

// Each case clears the key, writes some values, then loads. A heartbeat of 0 loads as 1. A missing
// or mistyped InventoryHours loads as 6, and a missing ApiUrl loads as kDefaultAPI. A Number of
// the wrong type loads as empty. An empty or non-string Token means not enrolled, whatever else is
// set; the remaining fields of those cases are not checked.
TEST_F(ConfigTest, LoadDefaultsAndWrongTypes) {
  struct Case {
    const char* name;
    void (*setup)(RegKey&);
    bool enrolled;
    std::string api;
    uint32_t hb, inv;
    std::string number;
  } cases[] = {
      {"heartbeat 0 reads as 1, missing ApiUrl as the default",
       [](RegKey& k) { (void)k.WriteString(L"Token", "t"); (void)k.WriteDword(L"HeartbeatHours", 0); },
       true, config::kDefaultAPI, 1, 6, ""},
      {"heartbeat 12 stays 12",
       [](RegKey& k) { (void)k.WriteString(L"Token", "t"); (void)k.WriteDword(L"HeartbeatHours", 12);
                       (void)k.WriteDword(L"InventoryHours", 24); (void)k.WriteString(L"ApiUrl", "https://a"); },
       true, "https://a", 12, 24, ""},
      {"wrong types read as empty or default",
       [](RegKey& k) {
         (void)k.WriteString(L"Token", "t");
         (void)k.WriteString(L"HeartbeatHours", "12");
         (void)k.WriteDword(L"Number", 14);
         BYTE bin[3] = {1, 2, 3};
         // The raw API is used so the value has a type that is neither string nor DWORD.
         RegSetValueExW(k.get(), L"InventoryHours", 0, REG_BINARY, bin, sizeof bin);
       },
       true, config::kDefaultAPI, 1, 6, ""},
      {"every value but an empty token is not enrolled",
       [](RegKey& k) { (void)k.WriteString(L"Token", ""); (void)k.WriteString(L"Number", "1");
                       (void)k.WriteString(L"DeviceId", "d"); (void)k.WriteString(L"ApiUrl", "https://a"); },
       false, "", 0, 0, ""},
      {"a token of the wrong type is not enrolled",
       [](RegKey& k) { (void)k.WriteDword(L"Token", 5); }, false, "", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing before each case keeps values from the previous case out of this one.
    ASSERT_FALSE(RegKey::DeleteTree(HKEY_LOCAL_MACHINE, config::kKeyPath, KEY_WOW64_64KEY));
    RegKey k = OpenKey();
    c.setup(k);
    auto loaded = config::Load();
    ASSERT_EQ(loaded.ok(), c.enrolled);
    if (!c.enrolled) {
      // Same checks that this is the not-enrolled sentinel error; the message is checked on its
      // own.
      EXPECT_TRUE(loaded.error().Same(config::ErrNotEnrolled()));
      EXPECT_EQ(loaded.error().Message(), "машина не заведена — сначала enroll");
      continue;
    }
    EXPECT_EQ(loaded->API, c.api);
    EXPECT_EQ(loaded->HBHours, c.hb);
    EXPECT_EQ(loaded->InvHours, c.inv);
    EXPECT_EQ(loaded->Number, c.number);
  }
}

// After Save the key cannot be opened through the 32-bit view, so the record is written only in
// the 64-bit one.
TEST_F(ConfigTest, MissingKeyIsNotEnrolledAndTheRecordLivesInThe64BitView) {
  EXPECT_TRUE(config::Load().error().Same(config::ErrNotEnrolled()));
  ASSERT_FALSE(Sample().Save());
  EXPECT_FALSE(RegKey::Open(HKEY_LOCAL_MACHINE, config::kKeyPath, KEY_QUERY_VALUE, KEY_WOW64_32KEY).ok());
}

// SaveDeployed returns an error when no record exists and creates no key for itself.
TEST_F(ConfigTest, TheDeployedToolsAsAMultiStringBesideTheRecord) {
  // No record: nothing listed, and the list makes no key of its own.
  EXPECT_TRUE(config::LoadDeployed().empty());
  EXPECT_TRUE(config::SaveDeployed({"vnc"}));
  EXPECT_FALSE(RegKey::Open(HKEY_LOCAL_MACHINE, config::kKeyPath, KEY_QUERY_VALUE, KEY_WOW64_64KEY).ok());

  ASSERT_FALSE(Sample().Save());
  ASSERT_FALSE(config::SaveDeployed({"rustdesk", "bginfo"}));
  RegKey k = OpenKey(KEY_QUERY_VALUE | KEY_SET_VALUE);
  EXPECT_EQ(TypeOf(k, config::kDeployedValue), DWORD(REG_MULTI_SZ));
  EXPECT_EQ(config::LoadDeployed(), (std::vector<std::string>{"rustdesk", "bginfo"}));
  // A re-enrolment's Save keeps it; an empty list is stored as one.
  ASSERT_FALSE(Sample().Save());
  EXPECT_EQ(config::LoadDeployed().size(), 2u);
  ASSERT_FALSE(config::SaveDeployed({}));
  EXPECT_TRUE(config::LoadDeployed().empty());
  // An empty name would end the list early: refused, the value unchanged.
  ASSERT_FALSE(config::SaveDeployed({"vnc"}));
  // An empty name would read back as the end of a REG_MULTI_SZ, so SaveDeployed refuses it and
  // {"vnc"} remains.
  EXPECT_TRUE(config::SaveDeployed({"", "zabbix"}));
  EXPECT_EQ(config::LoadDeployed(), (std::vector<std::string>{"vnc"}));
  // Written by another hand: without its final terminators, or of another type.
  const wchar_t raw[] = L"zabbix\0vnc";
  // raw is "zabbix\0vnc\0" with the array's own terminator. Dropping one wchar_t leaves
  // "zabbix\0vnc" with no final terminators, yet both names still load.
  ASSERT_EQ(RegSetValueExW(k.get(), config::kDeployedValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(raw),
                           sizeof raw - sizeof(wchar_t)),
            ERROR_SUCCESS);
  EXPECT_EQ(config::LoadDeployed(), (std::vector<std::string>{"zabbix", "vnc"}));
  // A REG_SZ under the same name is treated as no list at all.
  ASSERT_FALSE(k.WriteString(config::kDeployedValue, "vnc"));
  EXPECT_TRUE(config::LoadDeployed().empty());
}

// Both files are removed before and after each test. Other is the second name used for the hard
// link below.
class NumberFileTest : public ::testing::Test {
 protected:
  void SetUp() override { Clean(); }
  void TearDown() override { Clean(); }
  static void Clean() {
    DeleteFileW(File().c_str());
    DeleteFileW(Other().c_str());
  }
  static std::wstring File() { return win::JoinPath(config::DataDir(), L"number.txt"); }
  static std::wstring Other() { return win::JoinPath(config::DataDir(), L"someone-else.txt"); }
};

// An empty number writes no file. Otherwise the file holds the number in UTF-8 followed by CRLF,
// with no BOM. A later save replaces the whole content, and no number.txt.new is left behind.
TEST_F(NumberFileTest, NumberPlusCrLfWithoutBomAndNothingForAnEmptyNumber) {
  ASSERT_FALSE(config::SaveNumberFile(""));
  EXPECT_FALSE(win::FileExists(File()));
  ASSERT_FALSE(config::SaveNumberFile("ПК-0014"));
  EXPECT_EQ(win::ReadFile(File()).value_or("?"), "ПК-0014\r\n");
  ASSERT_FALSE(config::SaveNumberFile("7"));  // replaced, not appended
  EXPECT_EQ(win::ReadFile(File()).value_or("?"), "7\r\n");
  EXPECT_FALSE(win::FileExists(File() + L".new"));
}

TEST_F(NumberFileTest, AnOldFileIsReplacedNotWrittenThrough) {
  // A number.txt that is another name of someone's file: writing through
  // it would change that file, and the file would keep its owner.
  ASSERT_FALSE(win::WriteFile(Other(), "чужое"));
  ASSERT_TRUE(CreateHardLinkW(File().c_str(), Other().c_str(), nullptr)) << win::LastError().Message();
  ASSERT_FALSE(config::SaveNumberFile("0042"));
  EXPECT_EQ(win::ReadFile(File()).value_or("?"), "0042\r\n");
  EXPECT_EQ(win::ReadFile(Other()).value_or("?"), "чужое");
}

// DataDir is compared against the system's ProgramData folder joined with the program's folder
// name. Changing or emptying the variable does not move it. EXPECT is used inside the loop so the
// variable is always restored at the end.
TEST_F(NumberFileTest, DataDirIsTheSystemsProgramDataNotTheVariable) {
  const std::wstring saved = win::GetEnv(L"ProgramData");
  const std::wstring want = config::DataDir();
  EXPECT_EQ(want, win::JoinPath(win::ProgramDataDir().value_or(L"?"), L"Velmo"));
  for (const wchar_t* value : {L"C:\\users\\Public\\planted", L""}) {
    SetEnvironmentVariableW(L"ProgramData", value);
    EXPECT_EQ(config::DataDir(), want);
  }
  SetEnvironmentVariableW(L"ProgramData", saved.c_str());
}

// Assumes the tests run elevated. For an elevated administrator, TokenLinkedToken yields the
// filtered token, which must not count as elevated.
TEST(Elevation, ProcessTokenAndItsFilteredTwin) {
  // Test processes run with the full administrator token here, as the
  // wizard does after its manifest's elevation prompt.
  EXPECT_TRUE(win::Elevated());
  win::Handle token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()));
  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenLinkedToken, &linked, sizeof linked, &size)) {
    GTEST_SKIP() << "no linked (filtered) token on this platform";
  }
  // GetTokenInformation hands back a new handle the caller must close, so it is given to a Handle.
  win::Handle filtered(linked.LinkedToken);
  EXPECT_FALSE(win::TokenElevated(filtered.get()));
}

}  // namespace
