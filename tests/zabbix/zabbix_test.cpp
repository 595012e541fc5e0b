// The Zabbix agent's rules natively: package properties, the SMART block
// rewrite of agent 2's configuration, scan lines, where smartctl is looked for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deploy/zabbix/zabbix.h"

using namespace velmo;
using namespace velmo::deploy;
using Lines = std::vector<std::string>;

namespace {

// The block smartConfig appends after the kept text: two CRLFs, a heading comment line, then the
// setting with the smartctl path. Every expected output below is the kept text plus this block, so
// an empty file becomes the block alone.
const std::string kBlock =
    "\r\n\r\n### Поставлено Velmo: путь к smartctl для плагина SMART\r\n"
    "Plugins.Smart.Path=C:\\Program Files\\smartmontools\\bin\\smartctl.exe\r\n";
const char kSmartctl[] = R"(C:\Program Files\smartmontools\bin\smartctl.exe)";

TEST(ZabbixProperties, SemicolonsBecomeCommasOnlyInServer) {
  plan::Deploy p;
  p.ZabbixServer = "zbx1.example;10.0.0.5";
  p.ZabbixHostname = "1042-buh-01";
  EXPECT_EQ(zabbixProperties(p), (Lines{"SERVER=zbx1.example,10.0.0.5", "SERVERACTIVE=zbx1.example;10.0.0.5",
                                        "HOSTNAME=1042-buh-01", "ENABLEPATH=1", "LISTENPORT=10050"}));
}

// Each case shows what the rewrite keeps. Active Plugins.Smart.Path lines and the old block are
// dropped, but the commented setting stays. Line feeds and stray carriage returns become CRLF, and
// trailing empty lines go.
TEST(SmartConfig, Rewrite) {
  struct Case {
    const char* name;
    std::string conf;
    std::string want;  // before the block
  } cases[] = {
      {"old block, active setting, three empty lines at the end",
       "LogType=file\r\nPlugins.Smart.Path=C:\\old\\smartctl.exe\r\n# Plugins.Smart.Path=commented\r\n"
       "Server=a\r\n\r\n### Поставлено Velmo: путь к smartctl для плагина SMART\r\n"
       "  Plugins.Smart.Path=C:\\older.exe  \r\n\r\n\r\n\r\n",
       "LogType=file\r\n# Plugins.Smart.Path=commented\r\nServer=a"},
      {"line feeds only", "A=1\nB=2\n\nC=3\n", "A=1\r\nB=2\r\n\r\nC=3"},
      {"no final line break, stray carriage returns", "A=1\r\r\nB=2", "A=1\r\nB=2"},
      {"a setting with a longer name goes too", "Plugins.Smart.PathX=1\nKeep=1", "Keep=1"},
      {"empty file", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> out = smartConfig(c.conf, kSmartctl);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, c.want + kBlock);
    // Once more gives the same file: one block, never a second.
    EXPECT_EQ(*smartConfig(*out, kSmartctl), *out);
  }
  // A path holding CRLF must fail, because it would add a second setting line to the
  // configuration.
  EXPECT_FALSE(smartConfig("A=1", "C:\\x.exe\r\nServer=evil").ok());
}

TEST(ScanDevices, TrimmedWithoutEmptyLines) {
  // The input is split on line feeds, spaces and carriage returns are trimmed from both ends, and
  // blank lines are dropped.
  EXPECT_EQ(scanDevices("/dev/sda -d nvme # /dev/sda, NVMe device\r\n\r\n  /dev/sdb -d sat # /dev/sdb [SAT]  \n"),
            (Lines{"/dev/sda -d nvme # /dev/sda, NVMe device", "/dev/sdb -d sat # /dev/sdb [SAT]"}));
  EXPECT_TRUE(scanDevices(" \r\n\n").empty());
}

TEST(SmartctlCandidates, InstalledFoldersFirstQuotesRemoved) {
  const std::vector<winapps::Program> programs{
      {.Name = "Smartmontools", .Dir = R"("D:\Tools\smartmontools")"},
      {.Name = "smartmontools-extra"},  // no folder
      {.Name = "7-Zip", .Dir = R"(C:\7z)"},
      {.Name = "smartmontools", .Dir = R"(E:\sm\)"},
  };
  // Both smartmontools entries with a folder come first, in list order, each giving
  // bin\smartctl.exe before smartctl.exe. Quotes are stripped and a trailing backslash is not
  // doubled. The entry without a folder and 7-Zip add nothing.
  EXPECT_EQ(smartctlCandidates(programs, R"(C:\Program Files)", ""),
            (Lines{R"(D:\Tools\smartmontools\bin\smartctl.exe)", R"(D:\Tools\smartmontools\smartctl.exe)",
                   R"(E:\sm\bin\smartctl.exe)", R"(E:\sm\smartctl.exe)",
                   R"(C:\Program Files\smartmontools\bin\smartctl.exe)", R"(C:\Program Files\smartmontools\smartctl.exe)"}));
  // An empty first folder adds no candidates, while the second folder gets the same two paths.
  EXPECT_EQ(smartctlCandidates({}, "", R"(C:\Program Files (x86))"),
            (Lines{R"(C:\Program Files (x86)\smartmontools\bin\smartctl.exe)",
                   R"(C:\Program Files (x86)\smartmontools\smartctl.exe)"}));
}

}  // namespace
