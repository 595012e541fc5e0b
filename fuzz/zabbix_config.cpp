// Rewriting Zabbix agent 2's configuration with the SMART block: whatever
// the file held, the result has exactly one block of ours at its end, CR LF
// line ends only, and rewriting it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text.h"
#include "deploy/zabbix/zabbix.h"
#include "fuzz_check.h"

using namespace velmo;

namespace {



}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The configuration, then (after the first NUL) the path of smartctl.
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\0');
  const std::string_view conf = in.substr(0, cut);
  const std::string_view path =
      cut == std::string_view::npos ? std::string_view("C:\\Program Files\\smartmontools\\bin\\smartctl.exe")
                                    : in.substr(cut + 1);
  auto out = deploy::smartConfig(conf, path);
  if (!out.ok()) {
    FUZZ_CHECK(path.find_first_of("\r\n") != std::string_view::npos || path.find('\0') != std::string_view::npos);
    return 0;
  }
  const std::string& text = *out;
  FUZZ_CHECK(text.ends_with(std::string(deploy::kSmartMarker) + "\r\n" + deploy::kSmartSetting + "=" +
                            std::string(path) + "\r\n"));
  // Every line ends in CR LF, and the setting is set once: on the last line.
  size_t settings = 0, lines = 0;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    FUZZ_CHECK(end != std::string::npos && end > 0 && text[end - 1] == '\r');
    const std::string line = text::TrimSpace(std::string_view(text).substr(start, end - start));
    if (line.starts_with(deploy::kSmartSetting)) ++settings;
    ++lines;
    start = end + 1;
  }
  FUZZ_CHECK(settings == 1 && lines >= 3);
  auto again = deploy::smartConfig(text, path);
  FUZZ_CHECK(again.ok() && *again == text);
  return 0;
}
