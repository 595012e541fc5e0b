/*
 * Builds JSON bodies from the request records and reads the answer records back. Request bodies
 * start as objects. Some keys are always written; the others go through PutIfAny, which leaves out
 * empty text, empty lists and false. Answers are read in one of two ways. The flat list records
 * (clients and devices) are each described once by a member table, and both Decode and
 * DecodeListAnswer use that table. The other answers are read with chained json::Fields calls
 * ending in Done().
 */
#include "api/records.h"

#include "api/json_fields.h"

namespace velmo::api {
namespace {

using json::Fields;
using Json = nlohmann::json;

// Writes the key only when the text has characters, so an omitted member never reaches the body as
// "".
void PutIfAny(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutIfAny(Json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}
// A bool is written only as true. For example, ForceNew = false sends no "force_new" key at all.
void PutIfAny(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}

}  // namespace

// client_id, kind, hostname and the three want_ flags are always written, even when empty or
// false. The other members are left out when empty.
Json ToJSON(const RegisterRequest& r) {
  Json j = Json::object();
  j["client_id"] = r.ClientID;
  PutIfAny(j, "device_id", r.DeviceID);
  PutIfAny(j, "number", r.Number);
  PutIfAny(j, "title", r.Title);
  j["kind"] = r.Kind;
  j["hostname"] = r.Hostname;
  PutIfAny(j, "platform", r.Platform);
  PutIfAny(j, "addresses", r.Addresses);
  // Unlike force_new, the want flags are sent as false too, so the body always holds an explicit
  // choice for each tool.
  j["want_rustdesk"] = r.WantRustDesk;
  j["want_vnc"] = r.WantVNC;
  j["want_zabbix"] = r.WantZabbix;
  PutIfAny(j, "tariff", r.Tariff);
  PutIfAny(j, "force_new", r.ForceNew);
  return j;
}

Json ToJSON(const RolloutKeyRequest& r) {
  // All three keys are always present, zeros included.
  return Json{{"client_id", r.ClientID}, {"expires_in_hours", r.ExpiresInHours}, {"max_uses", r.MaxUses}};
}

// Every member may be left out, so an empty report becomes {}. NotRun is never written.
Json ToJSON(const DeployedRequest& r) {
  Json j = Json::object();
  PutIfAny(j, "rustdesk_id", r.RustDeskID);
  PutIfAny(j, "vnc_host", r.VNCHost);
  PutIfAny(j, "failed", r.Failed);
  PutIfAny(j, "log", r.Log);
  return j;
}

// Only the values being changed are sent, so a FixRequest with every member empty becomes {}.
Json ToJSON(const FixRequest& r) {
  Json j = Json::object();
  PutIfAny(j, "number", r.Number);
  PutIfAny(j, "title", r.Title);
  PutIfAny(j, "kind", r.Kind);
  PutIfAny(j, "tariff", r.Tariff);
  PutIfAny(j, "client_id", r.ClientID);
  return j;
}

// The inventory object is nested unchanged under "data".
Json ToJSON(const InventoryRequest& r) { return Json{{"data", r.Data}}; }

namespace {

// The list records' members, for reading a parsed value and for reading a
// whole list as it is parsed.
using json::FlatField;
// Each entry pairs a JSON key with a member pointer. A type's Decode and its DecodeListAnswer
// share one table, so an entry added here reaches both readers.
const FlatField<ClientRef> kClientFields[] = {
    {"id", &ClientRef::ID},
    {"title", &ClientRef::Title},
    {"code", &ClientRef::Code},
};
const FlatField<SetupDevice> kDeviceFields[] = {
    {"id", &SetupDevice::ID},
    {"number", &SetupDevice::Number},
    {"title", &SetupDevice::Title},
    {"kind", &SetupDevice::Kind},
    {"status", &SetupDevice::Status},
    {"last_seen", &SetupDevice::LastSeen},
    {"has_agent", nullptr, &SetupDevice::HasAgent},
    {"hostname", &SetupDevice::Hostname},
};

}  // namespace

Error Decode(const Json& v, std::string_view where, ClientRef& out) { return json::DecodeFlat(v, where, kClientFields, out); }

Error Decode(const Json& v, std::string_view where, SetupDevice& out) {
  return json::DecodeFlat(v, where, kDeviceFields, out);
}

Error DecodeListAnswer(std::string_view body, std::vector<ClientRef>& out) {
  return json::DecodeFlatListAnswer(body, kClientFields, out);
}

Error DecodeListAnswer(std::string_view body, std::vector<SetupDevice>& out) {
  return json::DecodeFlatListAnswer(body, kDeviceFields, out);
}

// The nested "deploy" object is read through Record into the plan::Deploy member, at a path below
// `where`.
Error Decode(const Json& v, std::string_view where, RegisterResponse& out) {
  return Fields(v, std::string(where))
      .Text("device_id", out.DeviceID)
      .Text("agent_token", out.AgentToken)
      .Text("number", out.Number)
      .Text("title", out.Title)
      .Bool("existing", out.Existing)
      .Bool("replaced_agent", out.ReplacedAgent)
      .Bool("revived", out.Revived)
      .Record("deploy", out.Deploy)
      .Done();
}

// b24_item_id is read with Int into an int64_t member.
Error Decode(const Json& v, std::string_view where, DeviceState& out) {
  return Fields(v, std::string(where))
      .Text("id", out.ID)
      .Text("number", out.Number)
      .Text("title", out.Title)
      .Text("status", out.Status)
      .Text("last_seen", out.LastSeen)
      .Text("inventory_at", out.InventoryAt)
      .Text("agent_version", out.AgentVersion)
      .Int("b24_item_id", out.B24ItemID)
      .Text("tariff", out.Tariff)
      .Text("client_id", out.ClientID)
      .Text("client_title", out.ClientTitle)
      .Text("kind", out.Kind)
      .Done();
}

Error Decode(const Json& v, std::string_view where, PollAnswer& out) {
  return Fields(v, std::string(where))
      .Bool("ready", out.Ready)
      .Text("token", out.Token)
      .Int("interval", out.Interval)
      .Text("error", out.Error)
      .Done();
}

Error Decode(const Json& v, std::string_view where, InventoryAnswer& out) {
  return Fields(v, std::string(where)).Bool("changed", out.Changed).Done();
}

Error Decode(const Json& v, std::string_view where, RolloutKey& out) {
  return Fields(v, std::string(where))
      .Text("id", out.ID)
      .Text("key", out.Key)
      .Text("client_id", out.ClientID)
      .Text("expires_at", out.ExpiresAt)
      .Int("max_uses", out.MaxUses)
      .Done();
}

}  // namespace velmo::api
