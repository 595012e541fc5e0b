// The server's error detail of a 4xx, 409 or 410 answer: no crash however
// deep or broken the body, and every text is valid UTF-8 (it goes into the
// engineer's window and into JSON reports).
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <string>
#include <string_view>

#include "api/errors.h"
#include "core/text.h"
#include "fuzz_check.h"

using namespace velmo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string detail = api::trimDetail(body);
  FUZZ_CHECK(text::IsUtf8(detail));

  const Error conflict = api::conflictFrom(body);
  const auto* c = conflict.As<api::ConflictError>();
  FUZZ_CHECK(c != nullptr);
  FUZZ_CHECK(text::IsUtf8(c->Message) && text::IsUtf8(c->Code) && text::IsUtf8(c->DeviceID));
  // Without a code the message is the detail line itself.
  if (c->Code.empty()) FUZZ_CHECK(c->Message == detail);

  const Error retired = api::retiredFrom(body);
  const auto* r = retired.As<api::RetiredError>();
  FUZZ_CHECK(r != nullptr && !r->Wipe.empty() && !r->Message.empty());
  FUZZ_CHECK(text::IsUtf8(r->Wipe) && text::IsUtf8(r->Message));

  // The text helpers the detail relies on.
  const std::string valid = text::ToValidUtf8(body);
  FUZZ_CHECK(text::IsUtf8(valid));
  FUZZ_CHECK(text::IsUtf8(body) == (valid == body));
  for (size_t limit : {size_t{0}, size_t{1}, size / 2, size_t{api::kDetailBytes}}) {
    const std::string_view cut = text::CutUtf8(valid, limit);
    FUZZ_CHECK(text::IsUtf8(cut));
    if (valid.size() <= limit) {
      FUZZ_CHECK(cut.size() == valid.size());
    } else {
      // At most the three leading bytes of one character are left out.
      FUZZ_CHECK(cut.size() <= limit && cut.size() + 3 >= limit);
    }
  }
  return 0;
}
