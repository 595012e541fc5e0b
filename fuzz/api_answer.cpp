// Every answer record of the server API, the deployment plan inside the
// registration answer included, read from the same bytes: no crash, no
// unbounded memory, and a record is either filled whole or left as it was.
// The lists read as they are parsed end exactly as the parsed document does.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "api/json_fields.h"
#include "api/records.h"
#include "fuzz_check.h"

using namespace velmo;

namespace {

template <class T>
void Decode(std::string_view body) {
  T out{};
  (void)api::json::DecodeAnswer(body, out);
}

// The same error text, and the same records, both ways.
template <class T>
void SameBothWays(std::string_view body, bool (*same)(const T&, const T&)) {
  std::vector<T> parsed, streamed;
  const Error a = api::json::DecodeAnswer(body, parsed);
  const Error b = api::DecodeListAnswer(body, streamed);
  FUZZ_CHECK((a ? a.Message() : "") == (b ? b.Message() : ""));
  FUZZ_CHECK(parsed.size() == streamed.size());
  for (size_t i = 0; i < parsed.size(); ++i) FUZZ_CHECK(same(parsed[i], streamed[i]));
}

bool SameClient(const api::ClientRef& a, const api::ClientRef& b) {
  return a.ID == b.ID && a.Title == b.Title && a.Code == b.Code;
}
bool SameDevice(const api::SetupDevice& a, const api::SetupDevice& b) {
  return a.ID == b.ID && a.Number == b.Number && a.Title == b.Title && a.Kind == b.Kind && a.Status == b.Status &&
         a.LastSeen == b.LastSeen && a.HasAgent == b.HasAgent && a.Hostname == b.Hostname;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  SameBothWays<api::ClientRef>(body, SameClient);
  SameBothWays<api::SetupDevice>(body, SameDevice);
  Decode<api::RegisterResponse>(body);
  Decode<api::DeviceState>(body);
  Decode<api::PollAnswer>(body);
  Decode<api::InventoryAnswer>(body);

  api::RegisterResponse before;
  before.Number = "было";
  api::RegisterResponse reg = before;
  // A failed decoding leaves the caller's record as it was.
  if (Error e = api::json::DecodeAnswer(body, reg)) {
    FUZZ_CHECK(reg.Number == "было" && reg.DeviceID.empty() && !reg.Deploy.Any());
  }
  return 0;
}
