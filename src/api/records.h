// The records exchanged with the Velmo server, field by field, and their JSON
// form. Requests leave out the members marked "omitted when empty" (empty
// text, empty list, false); answers are read by the rules of json_fields.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/plan.h"
#include "core/error.h"

namespace velmo::api {

// A client (customer organisation); element of the clients list.
struct ClientRef {
  std::string ID;     // "id": used in paths and in "client_id"
  std::string Title;  // "title": the name shown in the list
  std::string Code;   // "code": kept as the server sends it, unused
};

// A device card of a client; element of the devices list.
struct SetupDevice {
  std::string ID;        // "id"
  std::string Number;    // "number": inventory number
  std::string Title;     // "title"
  std::string Kind;      // "kind": "pc", "laptop"
  std::string Status;    // "status"
  std::string LastSeen;  // "last_seen", as the server formats it
  bool HasAgent = false;  // "has_agent"
  std::string Hostname;  // "hostname"
};

// Body of the registration.
struct RegisterRequest {
  std::string ClientID;                // "client_id"
  std::string DeviceID;                // "device_id", omitted when empty: empty for a new card
  std::string Number;                  // "number", omitted when empty
  std::string Title;                   // "title", omitted when empty
  std::string Kind;                    // "kind"
  std::string Hostname;                // "hostname"
  std::string Platform;                // "platform", omitted when empty
  std::vector<std::string> Addresses;  // "addresses", omitted when empty
  bool WantRustDesk = false;           // "want_rustdesk"
  bool WantVNC = false;                // "want_vnc"
  bool WantZabbix = false;             // "want_zabbix"
  std::string Tariff;                  // "tariff", omitted when empty
  bool ForceNew = false;               // "force_new", omitted when false
};

// Answer of the registration.
struct RegisterResponse {
  std::string DeviceID;        // "device_id"
  std::string AgentToken;      // "agent_token": secret, never logged
  std::string Number;          // "number"
  std::string Title;           // "title"
  bool Existing = false;       // "existing"
  bool ReplacedAgent = false;  // "replaced_agent"
  bool Revived = false;        // "revived"
  plan::Deploy Deploy;         // "deploy"
};

// Body of the deployment report; every member omitted when empty.
struct DeployedRequest {
  std::string RustDeskID;           // "rustdesk_id"
  std::string VNCHost;              // "vnc_host"
  std::vector<std::string> Failed;  // "failed": "rustdesk", "vnc", "bginfo", "smartmontools", "zabbix"
  std::vector<std::string> Log;     // "log": every line of the deployment, in order
  // Not sent: the planned tools a stop asked for by the engineer left out,
  // as the tags of "failed", so nobody takes them for installed.
  std::vector<std::string> NotRun;
};

// Body of the card correction; every member omitted when empty, so only the
// values being changed are sent.
struct FixRequest {
  std::string Number;    // "number"
  std::string Title;     // "title"
  std::string Kind;      // "kind"
  std::string Tariff;    // "tariff"
  std::string ClientID;  // "client_id"
};

// The state of one card: answer of the state query and of the correction.
struct DeviceState {
  std::string ID;            // "id"
  std::string Number;        // "number"
  std::string Title;         // "title"
  std::string Status;        // "status": "new", "online", "offline", "nodata", ...
  std::string LastSeen;      // "last_seen"
  std::string InventoryAt;   // "inventory_at": empty while no inventory was accepted
  std::string AgentVersion;  // "agent_version": empty until the agent reported one
  int64_t B24ItemID = 0;     // "b24_item_id": 0 while the card has no Bitrix24 item
  std::string Tariff;        // "tariff"
  std::string ClientID;      // "client_id"
  std::string ClientTitle;   // "client_title"
  std::string Kind;          // "kind"
};

// Body of the inventory upload: {"data": the inventory object}.
struct InventoryRequest {
  nlohmann::json Data = nlohmann::json::object();
};

// Answer of the sign-in poll: {"ready", "token", "interval", "error"}.
// Token is secret.
struct PollAnswer {
  std::string Token;
  bool Ready = false;
  int64_t Interval = 0;  // "interval": seconds between polls the server asks for; 0 when absent
  std::string Error;     // "error": "slow_down" asks for slower polling
};

// Answer of the inventory upload: {"changed"}.
struct InventoryAnswer {
  bool Changed = false;
};

// Body of a roll-out key request: the client, how long the key lives and
// how many computers it may enrol.
struct RolloutKeyRequest {
  std::string ClientID;    // "client_id"
  int ExpiresInHours = 0;  // "expires_in_hours": 1..720
  int MaxUses = 0;         // "max_uses": 1..10000
};

// Answer of a roll-out key request.
struct RolloutKey {
  std::string ID;         // "id": names the key for its revocation
  std::string Key;        // "key": the bearer secret, handed out once; never logged
  std::string ClientID;   // "client_id"
  std::string ExpiresAt;  // "expires_at", RFC 3339
  int64_t MaxUses = 0;    // "max_uses"
};

nlohmann::json ToJSON(const RegisterRequest& r);
nlohmann::json ToJSON(const RolloutKeyRequest& r);
nlohmann::json ToJSON(const DeployedRequest& r);
nlohmann::json ToJSON(const FixRequest& r);
nlohmann::json ToJSON(const InventoryRequest& r);

// Answer readers (api/json_fields.h): `where` is the record's path in the answer.
Error Decode(const nlohmann::json& v, std::string_view where, ClientRef& out);
Error Decode(const nlohmann::json& v, std::string_view where, SetupDevice& out);
// The client and device lists as whole answers, read as they are parsed;
// the outcome is that of json::DecodeAnswer.
Error DecodeListAnswer(std::string_view body, std::vector<ClientRef>& out);
Error DecodeListAnswer(std::string_view body, std::vector<SetupDevice>& out);
Error Decode(const nlohmann::json& v, std::string_view where, RegisterResponse& out);
Error Decode(const nlohmann::json& v, std::string_view where, DeviceState& out);
Error Decode(const nlohmann::json& v, std::string_view where, PollAnswer& out);
Error Decode(const nlohmann::json& v, std::string_view where, InventoryAnswer& out);
Error Decode(const nlohmann::json& v, std::string_view where, RolloutKey& out);

}  // namespace velmo::api
