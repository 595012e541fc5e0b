// Downloads of the deployment under Wine, over WinHTTP from velmo-sim
// (started by tests/api/run-with-sim.sh with tests/deploy/downloads.json):
// files land in the working folder whole, and every failure leaves none.
#include <gtest/gtest.h>

#include <windows.h>
#include <psapi.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/format.h"
#include "deploy/download.h"
#include "deploy/download_system.h"
#include "net/http.h"
#include "win/files.h"
#include "win/secure_dir.h"
#include "win/wide.h"

using namespace velmo;
using namespace velmo::deploy;
using Lines = std::vector<std::string>;

namespace {

// Drives the downloader against the simulator whose address is in VELMO_SIM_URL. Each test's SetUp
// points ProgramData at a temporary folder, then checks that the working folder still resolves
// under the system's ProgramData, and the tests fetch files into it. Generated compares content
// byte by byte with the simulator's repeating pattern. Collect gathers the log lines, and Canned
// queues one simulator answer before the request it is meant for. TearDown deletes the three file
// names the tests use and restores ProgramData. kControlLimit bounds each control request sent to
// the simulator.
constexpr auto kControlLimit = std::chrono::seconds(30);

// An unset variable reads as empty, and SetUp and the untrusted-certificate test treat an empty
// value as a missing simulator.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The returned logger holds a reference to `lines`, so the vector must outlive every call made
// through it. Each call formats its arguments into one pushed line.
LogFunc Collect(Lines& lines) {
  return LogFunc([&lines](std::string_view format, std::span<const FmtArg> args) {
    lines.push_back(FormatArgs(format, args));
  });
}

// True when the file holds exactly `size` bytes of the simulator's pattern.
::testing::AssertionResult Generated(const std::string& path, uint64_t size) {
  Result<std::string> data = win::ReadFile(win::Wide(path));
  if (!data) return ::testing::AssertionFailure() << path << ": " << data.error().Message();
  // A wrong size is reported before any content is compared, so a truncated file is described by
  // its length rather than by a byte index.
  if (data->size() != size) return ::testing::AssertionFailure() << path << " holds " << data->size() << " bytes";
  // Byte i must equal i mod 251: byte 250 is 250, byte 251 is 0 again, and byte 300 is 49.
  for (size_t i = 0; i < data->size(); ++i) {
    if (static_cast<uint8_t>((*data)[i]) != i % 251) return ::testing::AssertionFailure() << "byte " << i << " differs";
  }
  return ::testing::AssertionSuccess();
}

// Queues a canned answer on the simulator's control interface.
void Canned(const std::string& rule) {
  // The control path is appended to the same base URL the downloads use, so the rule reaches the
  // simulator that serves them.
  Result<net::URL> url = net::ParseURL(Env("VELMO_SIM_URL") + "/_sim/canned");
  // An ASSERT inside a void helper leaves only Canned; the calling test keeps running after a
  // failure here.
  ASSERT_TRUE(url.ok());
  net::Request r{.method = "POST", .url = *url, .headers = {{"Content-Type", "application/json"}}, .body = rule,
                 .timeout = kControlLimit};
  Result<net::Response> answer = net::DefaultTransport()->Send(r);
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  ASSERT_EQ(answer->status, 200);
}

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = Env("VELMO_SIM_URL");
    ASSERT_FALSE(base_.empty()) << "run through run-with-sim.sh";
    // A working folder of this test's own.
    saved_ = win::GetEnv(L"ProgramData");
    // GetTempPathW returns the number of characters it wrote, which becomes the string's length.
    // Its result ends with a backslash, so the folder name is appended directly.
    wchar_t temp[MAX_PATH + 1];
    root_ = std::wstring(temp, GetTempPathW(MAX_PATH + 1, temp)) + L"velmo-download-test";
    // Redirecting the variable lets the assertion below prove that workDir does not follow it.
    SetEnvironmentVariableW(L"ProgramData", root_.c_str());
    // A failure becomes the text <error>, which then fails the comparison below instead of
    // stopping here.
    dir_ = workDir().value_or("<error>");
    // The system's ProgramData, whatever the variable says.
    ASSERT_EQ(dir_, win::Narrow(win::ProgramDataDir().value_or(L"?")) + "\\Velmo\\tmp");
  }
  void TearDown() override {
    // Every name is deleted whether or not this test created it, and DeleteFileW errors are
    // ignored.
    for (const char* name : {"tool.msi", "smart.exe", "large.bin"}) DeleteFileW(win::Wide(In(name)).c_str());
    SetEnvironmentVariableW(L"ProgramData", saved_.c_str());
  }
  // dir_ has no trailing separator, so exactly one backslash is inserted.
  std::string In(const char* name) const { return dir_ + "\\" + name; }
  bool Exists(const char* name) const { return win::FileExists(win::Wide(In(name))); }

  // base_ is the simulator's root URL; dir_ is the resolved working folder that every file path is
  // built on.
  std::string base_, dir_;
  // root_ is the temporary value given to ProgramData; saved_ is the value TearDown puts back.
  std::wstring root_, saved_;
};

TEST_F(Downloads, FetchPutsTheWholeFileIntoTheWorkingFolder) {
  // A file of the same name from before is replaced.
  ASSERT_FALSE(win::WriteFile(win::Wide(In("tool.msi")), "old"));
  Lines lines;
  Result<std::string> path = fetch(base_ + "/files/tool.msi", "tool.msi", Collect(lines));
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_EQ(*path, In("tool.msi"));
  EXPECT_TRUE(Generated(*path, 1572864));
  // A successful fetch writes exactly one log line, and that line names the URL.
  EXPECT_EQ(lines, Lines{"качаю " + base_ + "/files/tool.msi"});
}

TEST_F(Downloads, MinimumSizes) {
  // The first two cases bracket the limit: a file of exactly 1048576 bytes is accepted and one of
  // 1048575 is rejected, so the bound is inclusive.
  struct Case {
    const char* path;
    bool small;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {"/files/exact.msi", false, nullptr},
      {"/files/short.msi", false, "скачалось всего 1048575 байт, ожидалось хотя бы 1048576 — файл битый или не тот"},
      {"/files/page.msi", false, "скачалось всего 34 байт, ожидалось хотя бы 1048576 — файл битый или не тот"},
      {"/files/smartmontools.exe", true, nullptr},
      {"/files/smartmontools.exe", false, "скачалось всего 300000 байт, ожидалось хотя бы 1048576 — файл битый или не тот"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Lines lines;
    // Only the case marked small uses fetchSmall. The same file sent through fetch is rejected, so
    // the lower minimum belongs to the function and not to the file.
    Result<std::string> path = c.small ? fetchSmall(base_ + c.path, "tool.msi", Collect(lines))
                                       : fetch(base_ + c.path, "tool.msi", Collect(lines));
    // Accepted downloads must leave the file in place. Rejected ones must leave nothing, even
    // though the bytes were received.
    if (c.want == nullptr) {
      EXPECT_TRUE(path.ok()) << path.error().Message();
      EXPECT_TRUE(Exists("tool.msi"));
    } else {
      ASSERT_FALSE(path.ok());
      EXPECT_EQ(path.error().Message(), c.want);
      EXPECT_FALSE(Exists("tool.msi"));
    }
    // Deleting after each case keeps one case's file from satisfying the next case's Exists check.
    DeleteFileW(win::Wide(In("tool.msi")).c_str());
  }
}

TEST_F(Downloads, RefusalsLeaveNoFile) {
  // Queued before the loop, so the tool.msi request in the second case gets a 503 with this body
  // instead of the file.
  Canned(R"({"method": "GET", "path": "/files/tool.msi", "status": 503, "body": "перегрузка"})");
  // substr(5) drops the five characters of "https" and keeps "://host...", which gives the same
  // address over plain http.
  const std::string plain = "http" + base_.substr(5) + "/files/tool.msi";
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {base_ + "/files/missing.msi", "сервер ответил 404 Not Found на " + base_ + "/files/missing.msi"},
      {base_ + "/files/tool.msi", "сервер ответил 503 Service Unavailable на " + base_ + "/files/tool.msi"},
      {plain, "скачивать можно только по https: «" + plain + "»"},
  };
  for (const Case& c : cases) {
    Error err = download(c.url, In("tool.msi"), 1);
    // Each refusal must produce this exact message and leave no partial file behind.
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_FALSE(Exists("tool.msi")) << c.url;
  }
}

TEST_F(Downloads, AnUntrustedCertificateIsRefused) {
  // The simulator's second address is expected to fail TLS validation. The error must be a
  // transport error, not an HTTP status, and no file may be left.
  const std::string untrusted = Env("VELMO_SIM_UNTRUSTED_URL");
  ASSERT_FALSE(untrusted.empty());
  Error err = download(untrusted + "/files/tool.msi", In("tool.msi"), 1);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is<net::TransportError>()) << err.Message();
  EXPECT_FALSE(Exists("tool.msi"));
}

TEST_F(Downloads, MemoryDoesNotGrowWithTheFile) {
  // A first download warms up WinHTTP and the TLS stack.
  ASSERT_FALSE(download(base_ + "/files/tool.msi", In("tool.msi"), 1));
  // Peak working set is compared rather than the current size, so a large buffer that was freed
  // again during the transfer still shows in the difference.
  PROCESS_MEMORY_COUNTERS before{}, after{};
  ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &before, sizeof(before)));
  // The growth in peak must stay under 16 MiB for a 64 MiB file, which fails if the download holds
  // the whole file in memory.
  ASSERT_FALSE(download(base_ + "/files/large.bin", In("large.bin"), 1));
  ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &after, sizeof(after)));
  EXPECT_EQ(win::ReadFile(win::Wide(In("large.bin"))).value_or("").size(), 67108864u);
  // The 64 MiB file passes through buffers of a few hundred KiB at most.
  EXPECT_LT(after.PeakWorkingSetSize - before.PeakWorkingSetSize, 16u * 1024 * 1024);
}

}  // namespace
