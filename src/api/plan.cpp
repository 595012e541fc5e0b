/*
 * Fills a plan::Deploy from a JSON object through one chain of json::Fields reader calls, with one
 * call per member. Each call uses the key written beside that member in plan.h, and Decode returns
 * the Error that the chain ends with.
 */
#include "api/plan.h"

#include "api/json_fields.h"

namespace velmo::plan {

Error Decode(const nlohmann::json& value, std::string_view where, Deploy& out) {
  // The path in `where` is copied into a std::string for the reader. The reader's type follows the
  // member's type: VNCPort, an int, is the only member read with Int, and the rest are Bool or
  // Text.
  return api::json::Fields(value, std::string(where))
      .Bool("rustdesk", out.RustDesk)
      .Text("rustdesk_msi_url", out.RustDeskMSIURL)
      .Text("rustdesk_msi_sha256", out.RustDeskMSISHA256)
      .Text("rustdesk_host", out.RustDeskHost)
      .Text("rustdesk_relay", out.RustDeskRelay)
      .Text("rustdesk_key", out.RustDeskKey)
      .Text("rustdesk_api", out.RustDeskAPI)
      .Text("rustdesk_password", out.RustDeskPassword)
      .Bool("vnc", out.VNC)
      .Text("vnc_msi_url", out.VNCMSIURL)
      .Text("vnc_msi_sha256", out.VNCMSISHA256)
      .Int("vnc_port", out.VNCPort)
      .Text("vnc_password", out.VNCPassword)
      .Bool("zabbix", out.Zabbix)
      .Text("zabbix_msi_url", out.ZabbixMSIURL)
      .Text("zabbix_msi_sha256", out.ZabbixMSISHA256)
      .Text("zabbix_server", out.ZabbixServer)
      .Text("zabbix_hostname", out.ZabbixHostname)
      .Bool("zabbix_classic", out.ZabbixClassic)
      .Bool("bginfo", out.BGInfo)
      .Text("bginfo_exe_url", out.BGInfoExeURL)
      .Text("bginfo_exe_sha256", out.BGInfoExeSHA256)
      .Text("bginfo_config_url", out.BGInfoConfigURL)
      .Text("bginfo_config_sha256", out.BGInfoConfigSHA256)
      .Bool("smartmontools", out.Smartmontools)
      .Text("smartmontools_url", out.SmartmontoolsURL)
      .Text("smartmontools_sha256", out.SmartmontoolsSHA256)
      .Bool("require_signed", out.RequireSigned)
      .Done();
}

}  // namespace velmo::plan
