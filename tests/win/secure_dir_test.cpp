// The program's folders under ProgramData: how each level is judged, and
// what happens to one that a user prepared.
#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>
#include <winioctl.h>

#include <cstring>
#include <string>
#include <vector>

#include "win/error.h"
#include "win/files.h"
#include "win/handle.h"
#include "win/secure_dir.h"
#include "win/wide.h"

namespace velmo::win {
namespace {

// A reparse point is judged Link before anything else, whether or not it is a directory and
// whoever owns it. A non-directory is NotFolder even when the owner is wrong. Only a real
// directory has its owner checked. Unrelated attribute bits do not matter.
TEST(JudgeFolder, LinksFilesAndForeignOwnersAreRefused) {
  struct Case {
    DWORD attributes;
    bool ownerOk;
    FolderVerdict want;
  } cases[] = {
      {FILE_ATTRIBUTE_DIRECTORY, true, FolderVerdict::Trusted},
      {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED, true, FolderVerdict::Trusted},
      // A junction made by an administrator is still a link.
      {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, true, FolderVerdict::Link},
      {FILE_ATTRIBUTE_REPARSE_POINT, false, FolderVerdict::Link},
      {FILE_ATTRIBUTE_NORMAL, true, FolderVerdict::NotFolder},
      {FILE_ATTRIBUTE_ARCHIVE, false, FolderVerdict::NotFolder},
      {FILE_ATTRIBUTE_DIRECTORY, false, FolderVerdict::ForeignOwner},
  };
  // The attribute value is printed so a failure shows which case it was.
  for (const Case& c : cases) EXPECT_EQ(JudgeFolder(c.attributes, c.ownerOk), c.want) << c.attributes;
  EXPECT_EQ(VerdictText(FolderVerdict::ForeignOwner), "её владелец не Администраторы и не SYSTEM");
  EXPECT_EQ(VerdictText(FolderVerdict::Link), "это ссылка на другое место");
}

// A SID from its string form, owned.
std::vector<BYTE> Sid(const wchar_t* text) {
  // Returns an empty vector when the text does not parse. ConvertStringSidToSidW allocates with
  // LocalAlloc, so the bytes are copied out to keep the result valid after held lets go of the
  // SID.
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(text, &sid)) return {};
  LocalMem held(sid);
  const BYTE* b = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(b, b + GetLengthSid(sid));
}

TEST(OwnerAccepted, AdministratorsSystemAndTheProgramsOwnAccount) {
  // A made-up domain SID stands in as the program's own account and is passed as self.
  std::vector<BYTE> self = Sid(L"S-1-5-21-1-2-3-500");
  struct Case {
    const wchar_t* owner;
    bool want;
  } cases[] = {
      {L"S-1-5-32-544", true},           // Administrators
      {L"S-1-5-18", true},               // SYSTEM
      {L"S-1-5-21-1-2-3-500", true},     // the program's own account
      {L"S-1-5-21-1-2-3-1001", false},   // a standard user of the PC
      {L"S-1-5-32-545", false},          // Users
      {L"S-1-1-0", false},               // Everyone
      {L"S-1-5-11", false},              // Authenticated Users
  };
  for (const Case& c : cases) {
    std::vector<BYTE> owner = Sid(c.owner);
    ASSERT_FALSE(owner.empty());
    EXPECT_EQ(OwnerAccepted(owner.data(), self.data()), c.want) << Narrow(c.owner);
  }
  // A null owner or a null self always gives false.
  EXPECT_FALSE(OwnerAccepted(nullptr, self.data()));
  // The temporary vector lives until the end of the full expression, so data() stays valid for the
  // call.
  EXPECT_FALSE(OwnerAccepted(Sid(L"S-1-5-21-1-2-3-500").data(), nullptr));
}

// The stamp is ".untrusted-" then year, month and day, a dash, then hour, minute and second. Each
// field is zero-padded, so month 3 gives 03 and minute 5 gives 05.
TEST(UntrustedName, DateAndTimeOfTheMove) {
  SYSTEMTIME t{};
  t.wYear = 2026;
  t.wMonth = 3;
  t.wDay = 7;
  t.wHour = 9;
  t.wMinute = 5;
  t.wSecond = 0;
  EXPECT_EQ(UntrustedName(L"Velmo", t), L"Velmo.untrusted-20260307-090500");
}

// Each process gets its own folder under the temp directory, emptied before and removed after
// every test.
class SecureDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // GetTempPathW returns the length without the terminator, and the path ends in a backslash, so
    // the name can be appended directly.
    wchar_t temp[MAX_PATH + 1];
    base_ = std::wstring(temp, GetTempPathW(MAX_PATH + 1, temp)) + L"velmo-securedir-" +
            std::to_wstring(GetCurrentProcessId());
    RemoveTree(base_);
    ASSERT_FALSE(CreateDirs(base_));
  }
  void TearDown() override { RemoveTree(base_); }
  // A reparse point is never descended into, so the place a junction leads to is not emptied. A
  // directory junction fails DeleteFileW and is then removed with RemoveDirectoryW. Every failure
  // is ignored.
  static void RemoveTree(const std::wstring& dir) {
    WIN32_FIND_DATAW fd;
    FindHandle find(FindFirstFileW(JoinPath(dir, L"*").c_str(), &fd));
    if (find) {
      do {
        const std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring path = JoinPath(dir, name);
        if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
          RemoveTree(path);
        } else if (!DeleteFileW(path.c_str())) {
          RemoveDirectoryW(path.c_str());
        }
      } while (FindNextFileW(find.get(), &fd));
    }
    RemoveDirectoryW(dir.c_str());
  }
  // The names in `dir` that begin with `prefix`.
  static std::vector<std::wstring> Named(const std::wstring& dir, const std::wstring& prefix) {
    std::vector<std::wstring> out;
    WIN32_FIND_DATAW fd;
    FindHandle find(FindFirstFileW(JoinPath(dir, prefix + L"*").c_str(), &fd));
    if (find) {
      do {
        out.push_back(fd.cFileName);
      } while (FindNextFileW(find.get(), &fd));
    }
    return out;
  }
  static bool IsFolder(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
  }
  std::wstring base_;
};

// The levels are made one under another, and nothing in the way means no notes. The second call
// finds both folders already there and also adds no note.
TEST_F(SecureDir, MadeLevelByLevelAndFoundAgain) {
  auto dir = SecureDirUnder(base_, {L"Velmo", L"logs"});
  ASSERT_TRUE(dir.ok()) << dir.error().Message();
  EXPECT_EQ(dir->path, base_ + L"\\Velmo\\logs");
  EXPECT_TRUE(dir->notes.empty());
  EXPECT_TRUE(IsFolder(dir->path));
  auto again = SecureDirUnder(base_, {L"Velmo", L"logs"});
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_TRUE(again->notes.empty());
}

TEST_F(SecureDir, WhatAUserPutInTheWayIsMovedAsideAndKept) {
  // Wine cannot make a junction; a file in the folder's place takes the same path.
  for (const wchar_t* level : {L"Velmo", L"Velmo\\logs"}) {
    SCOPED_TRACE(Narrow(level));
    RemoveTree(base_);
    ASSERT_FALSE(CreateDirs(base_));
    if (std::wstring(level) != L"Velmo") {
      ASSERT_FALSE(CreateDirs(base_ + L"\\Velmo"));
    }
    const std::wstring planted = JoinPath(base_, level);
    ASSERT_FALSE(WriteFile(planted, "prepared by a user"));

    auto dir = SecureDirUnder(base_, {L"Velmo", L"logs"});
    ASSERT_TRUE(dir.ok()) << dir.error().Message();
    EXPECT_TRUE(IsFolder(dir->path));
    // The path is split into its folder and last name so the moved-aside copy is searched for
    // beside it.
    const size_t slash = planted.find_last_of(L'\\');
    const std::wstring parent = planted.substr(0, slash), name = planted.substr(slash + 1);
    std::vector<std::wstring> aside = Named(parent, name + L".untrusted-");
    // Exactly one copy under the .untrusted- name exists, with the file's content intact.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadFile(JoinPath(parent, aside[0])).value_or(""), "prepared by a user");
    ASSERT_EQ(dir->notes.size(), 1u);
    EXPECT_EQ(dir->notes[0], "папка " + Narrow(planted) + ": это не папка — отодвинута в " + Narrow(aside[0]) +
                                 ", сделана новая");
  }
}

// Makes the new folder `link` a junction to `target`; false where the
// platform cannot make one.
bool MakeJunction(const std::wstring& link, const std::wstring& target) {
  // Only a new, empty directory can become a mount point, so creation must succeed.
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  // FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory, and FILE_FLAG_OPEN_REPARSE_POINT
  // opens the link itself.
  Handle h(CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return false;
  // The mount-point form of REPARSE_DATA_BUFFER: tag, sizes, then the
  // substitute name and an empty print name, each ending in a zero.
  const std::wstring names = L"\\??\\" + target + L'\0' + L'\0';
  // The substitute name length counts the four-character prefix plus the target and no terminator.
  // For a 10-character target, names has 16 wchar_t and buf is 48 bytes. data_len is then 40,
  // sub_bytes 28, and print_off 30.
  const WORD sub_bytes = static_cast<WORD>((target.size() + 4) * sizeof(wchar_t));
  std::vector<BYTE> buf(16 + names.size() * sizeof(wchar_t));
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  // data_len excludes the 8-byte header of tag, length and reserved word. The print name starts
  // right after the substitute name's terminator.
  const WORD data_len = static_cast<WORD>(buf.size() - 8), zero = 0, print_off = static_cast<WORD>(sub_bytes + 2);
  memcpy(&buf[0], &tag, 4);
  memcpy(&buf[4], &data_len, 2);
  memcpy(&buf[6], &zero, 2);
  memcpy(&buf[8], &zero, 2);
  memcpy(&buf[10], &sub_bytes, 2);
  memcpy(&buf[12], &print_off, 2);
  memcpy(&buf[14], &zero, 2);
  memcpy(&buf[16], names.data(), names.size() * sizeof(wchar_t));
  DWORD got = 0;
  return DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                         &got, nullptr);
}

// A junction at either level is moved aside and replaced by a real folder. Nothing is created
// inside the folder it pointed to.
TEST_F(SecureDir, AJunctionIsMovedAsideAndWhereItLedIsUntouched) {
  for (const wchar_t* level : {L"Velmo", L"Velmo\\logs"}) {
    SCOPED_TRACE(Narrow(level));
    RemoveTree(base_);
    ASSERT_FALSE(CreateDirs(base_));
    const std::wstring elsewhere = base_ + L"\\elsewhere";
    ASSERT_TRUE(CreateDirectoryW(elsewhere.c_str(), nullptr));
    if (std::wstring(level) != L"Velmo") {
      ASSERT_TRUE(CreateDirectoryW((base_ + L"\\Velmo").c_str(), nullptr));
    }
    // GetLastError still holds the failing call's code when it is streamed.
    if (!MakeJunction(JoinPath(base_, level), elsewhere)) {
      GTEST_SKIP() << "this platform cannot make a junction (error " << GetLastError() << ")";
    }
    auto dir = SecureDirUnder(base_, {L"Velmo", L"logs"});
    ASSERT_TRUE(dir.ok()) << dir.error().Message();
    ASSERT_EQ(dir->notes.size(), 1u);
    EXPECT_NE(dir->notes[0].find("это ссылка на другое место — отодвинута в "), std::string::npos) << dir->notes[0];
    const DWORD a = GetFileAttributesW(dir->path.c_str());
    EXPECT_FALSE(a & FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_FALSE(IsFolder(elsewhere + L"\\logs"));  // nothing was made where the link led
  }
}

// The handle allows only read sharing, so renaming the file is refused. SecureDirUnder must then
// fail, leaving the file unchanged and creating no moved-aside copy.
TEST_F(SecureDir, WhatCannotBeMovedAsideStopsEverythingBelow) {
  const std::wstring planted = base_ + L"\\Velmo";
  ASSERT_FALSE(WriteFile(planted, "held"));
  // Open without delete sharing: the rename is refused.
  Handle held(CreateFileW(planted.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held);
  auto dir = SecureDirUnder(base_, {L"Velmo", L"logs"});
  // The hold is needed only during SecureDirUnder, so it is dropped before the file is checked.
  held.reset();
  ASSERT_FALSE(dir.ok());
  EXPECT_TRUE(dir.error().Message().starts_with("папка " + Narrow(planted) +
                                                ": это не папка, а отодвинуть её не удалось: "))
      << dir.error().Message();
  EXPECT_TRUE(dir.error().Message().ends_with(" — ничего туда не пишу")) << dir.error().Message();
  EXPECT_EQ(ReadFile(planted).value_or(""), "held");
  EXPECT_TRUE(Named(base_, L"Velmo.untrusted-").empty());
}

TEST(ProgramDataDir, TheSystemsFolderNotTheVariable) {
  const std::wstring saved = GetEnv(L"ProgramData");
  auto before = ProgramDataDir();
  ASSERT_TRUE(before.ok()) << before.error().Message();
  SetEnvironmentVariableW(L"ProgramData", L"C:\\users\\Public\\planted");
  auto after = ProgramDataDir();
  // The variable is restored before any ASSERT can end the test early.
  SetEnvironmentVariableW(L"ProgramData", saved.c_str());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, *before);
  EXPECT_NE(*after, L"C:\\users\\Public\\planted");
}

}  // namespace
}  // namespace velmo::win
