// Every answer record of the server API, the deployment plan inside the
// registration answer included, read from the same bytes: no crash, no
// unbounded memory, and a record is either filled whole or left as it was.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Decode<std::vector<api::ClientRef>>(body);
  Decode<std::vector<api::SetupDevice>>(body);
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
