// The deployment plan the server sends with the registration answer: which
// tools to put on the machine and how. Only ever decoded. Every member whose
// key ends in "_url" is a path on the server: the full address is the base
// URL followed directly by it; the member beside it ending in "_sha256" may
// pin the file's SHA-256 (64 hex digits; empty when not given).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace velmo::plan {

struct Deploy {
  bool RustDesk = false;             // "rustdesk"
  std::string RustDeskMSIURL;        // "rustdesk_msi_url"
  std::string RustDeskMSISHA256;     // "rustdesk_msi_sha256"
  std::string RustDeskHost;          // "rustdesk_host"
  std::string RustDeskRelay;         // "rustdesk_relay": empty means the ID server
  std::string RustDeskKey;           // "rustdesk_key"
  std::string RustDeskAPI;           // "rustdesk_api": empty means none
  std::string RustDeskPassword;      // "rustdesk_password"
  bool VNC = false;                  // "vnc"
  std::string VNCMSIURL;             // "vnc_msi_url"
  std::string VNCMSISHA256;          // "vnc_msi_sha256"
  int VNCPort = 0;                   // "vnc_port"
  std::string VNCPassword;           // "vnc_password": also the control password
  bool Zabbix = false;               // "zabbix"
  std::string ZabbixMSIURL;          // "zabbix_msi_url"
  std::string ZabbixMSISHA256;       // "zabbix_msi_sha256"
  std::string ZabbixServer;          // "zabbix_server"
  std::string ZabbixHostname;        // "zabbix_hostname"
  bool ZabbixClassic = false;        // "zabbix_classic": the classic agent instead of agent 2
  bool BGInfo = false;               // "bginfo"
  std::string BGInfoExeURL;          // "bginfo_exe_url"
  std::string BGInfoExeSHA256;       // "bginfo_exe_sha256"
  std::string BGInfoConfigURL;       // "bginfo_config_url"
  std::string BGInfoConfigSHA256;    // "bginfo_config_sha256"
  bool Smartmontools = false;        // "smartmontools"
  std::string SmartmontoolsURL;      // "smartmontools_url"
  std::string SmartmontoolsSHA256;   // "smartmontools_sha256"
  // "require_signed": an installer without a trusted signature is not run.
  bool RequireSigned = false;

  // At least one tool is to be installed. ZabbixClassic only says how.
  bool Any() const { return RustDesk || VNC || Zabbix || BGInfo || Smartmontools; }
};

// Reads the plan object found at `where` in an answer (see api/json_fields.h).
Error Decode(const nlohmann::json& value, std::string_view where, Deploy& out);

}  // namespace velmo::plan
