/*
 * Builds the texts the Zabbix set-up needs, without touching Windows: the agent package's
 * properties, agent 2's configuration with its SMART block rewritten, the devices of a smartctl
 * scan, and the places smartctl.exe is looked for. Both line walkers split on LF and run once past
 * the last LF. That way an empty input and a final line without LF are still seen.
 */
#include "deploy/zabbix/zabbix.h"

#include <algorithm>

#include "core/format.h"
#include "core/text.h"

namespace velmo::deploy {

namespace {

std::string joinPath(std::string a, std::string_view b) {
  // Adds one backslash only when a is not empty and does not already end in a separator. "C:\x"
  // and "bin" give "C:\x\bin"; an empty a gives b alone.
  if (!a.empty() && a.back() != '\\' && a.back() != '/') a += '\\';
  a += b;
  return a;
}

std::string withoutTrailingCR(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

std::vector<std::string> zabbixProperties(const plan::Deploy& plan) {
  std::string servers = plan.ZabbixServer;
  // A plan value "a;b" gives SERVER=a,b, while SERVERACTIVE keeps "a;b".
  std::replace(servers.begin(), servers.end(), ';', ',');
  return {
      "SERVER=" + servers,
      "SERVERACTIVE=" + plan.ZabbixServer,
      "HOSTNAME=" + plan.ZabbixHostname,
      "ENABLEPATH=1",
      "LISTENPORT=10050",
  };
}

Result<std::string> smartConfig(std::string_view conf, std::string_view smartctl) {
  if (smartctl.find_first_of("\r\n") != std::string_view::npos) {
    return Errorf("путь к smartctl с переводом строки: %s", smartctl);
  }
  std::string out;
  size_t start = 0;
  bool first = true;
  while (start <= conf.size()) {
    size_t end = conf.find('\n', start);
    if (end == std::string_view::npos) end = conf.size();
    const std::string_view line = conf.substr(start, end - start);
    const std::string trimmed = text::TrimSpace(line);
    // A line is dropped when, trimmed, it starts with the setting's name or is the marker. A
    // commented-out setting starts with '#' and is kept.
    if (!trimmed.starts_with(kSmartSetting) && trimmed != kSmartMarker) {
      if (!first) out += "\r\n";
      out += withoutTrailingCR(line);
      first = false;
    }
    start = end + 1;
  }
  while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
  out += "\r\n\r\n";
  out += kSmartMarker;
  out += "\r\n";
  out += kSmartSetting;
  out += '=';
  out += smartctl;
  out += "\r\n";
  return out;
}

std::vector<std::string> scanDevices(std::string_view output) {
  std::vector<std::string> devices;
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string line = text::TrimSpace(output.substr(start, end - start));
    if (!line.empty()) devices.push_back(std::move(line));
    start = end + 1;
  }
  return devices;
}

std::vector<std::string> smartctlCandidates(const std::vector<winapps::Program>& programs,
                                            const std::string& programFiles, const std::string& programFilesX86) {
  std::vector<std::string> folders;
  for (const winapps::Program& p : programs) {
    if (!p.Dir.empty() && text::ToLower(p.Name).find("smartmontools") != std::string::npos) folders.push_back(p.Dir);
  }
  for (const std::string& root : {programFiles, programFilesX86}) {
    if (!root.empty()) folders.push_back(joinPath(root, "smartmontools"));
  }
  std::vector<std::string> files;
  for (std::string folder : folders) {
    // Installers write the folder in quotes now and then.
    const size_t from = folder.find_first_not_of('"');
    if (from == std::string::npos) continue;
    // Quotes at both ends are cut, so a quoted "C:\s" becomes C:\s. A folder made only of quotes
    // was skipped above.
    folder = folder.substr(from, folder.find_last_not_of('"') - from + 1);
    files.push_back(joinPath(folder, "bin\\smartctl.exe"));
    files.push_back(joinPath(folder, "smartctl.exe"));
  }
  return files;
}

}  // namespace velmo::deploy
