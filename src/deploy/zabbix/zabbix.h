// The Zabbix agent and SMART monitoring, the rules that need no Windows:
// the agent package's properties, the rewrite of agent 2's configuration
// that points its SMART plugin at smartctl, the lines of a smartctl scan
// and where smartctl is looked for. The machine's side is in
// deploy/zabbix/zabbix_system.h.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/plan.h"
#include "core/result.h"
#include "winapps/winapps.h"

namespace velmo::deploy {

// The service of Zabbix agent 2, restarted after SMART is set up on it.
inline constexpr char kZabbixAgent2Service[] = "Zabbix Agent 2";
// The agent's services, in the order they are looked for.
inline constexpr std::array<const char*, 2> kZabbixServices{"Zabbix Agent 2", "Zabbix Agent"};
// Agent 2's folder under Program Files, its configuration file, and the
// plugin folder below it with the file an earlier set-up may have left.
inline constexpr char kAgent2Dir[] = "Zabbix Agent 2";
inline constexpr char kAgent2Conf[] = "zabbix_agent2.conf";
inline constexpr char kAgent2PluginDir[] = "zabbix_agent2.d\\plugins.d";
inline constexpr char kOldSmartConf[] = "velmo-smart.conf";
// The line that marks the SMART block as the program's own, and its setting.
inline constexpr char kSmartMarker[] = "### Поставлено Velmo: путь к smartctl для плагина SMART";
inline constexpr char kSmartSetting[] = "Plugins.Smart.Path";

// Limits of the sc.exe query, the smartctl scan and the smartmontools installer.
inline constexpr std::chrono::seconds kScQueryLimit{30};
inline constexpr std::chrono::seconds kSmartScanLimit{30};
inline constexpr std::chrono::minutes kSmartInstallLimit{10};

// The five properties of either agent package, in order: SERVER (the
// servers separated by commas), SERVERACTIVE (as the plan gives them),
// HOSTNAME, ENABLEPATH=1, LISTENPORT=10050.
std::vector<std::string> zabbixProperties(const plan::Deploy& plan);

// Agent 2's configuration with the SMART block at its end: every earlier
// setting and marker line dropped, the other lines kept in order, CR LF
// throughout, one empty line, the marker, the setting, a final CR LF. A
// path with a line break (which no file can have) is refused: it would add
// settings of its own.
Result<std::string> smartConfig(std::string_view conf, std::string_view smartctl);

// The devices of "smartctl --scan": its lines, trimmed, without empty ones.
std::vector<std::string> scanDevices(std::string_view output);

// Where smartctl.exe may be, in the order looked at: "bin\smartctl.exe"
// then "smartctl.exe" in the folder of every installed smartmontools entry
// (quotes around it removed), then in "smartmontools" under ProgramFiles and
// ProgramFiles(x86) when they are set.
std::vector<std::string> smartctlCandidates(const std::vector<winapps::Program>& programs,
                                            const std::string& programFiles, const std::string& programFilesX86);

}  // namespace velmo::deploy
