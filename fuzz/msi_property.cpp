// msiexec property quoting: every NAME=value the deployment puts on an
// msiexec command line reads back as that value by msiexec's documented
// rules, whatever the value holds, and never spills into the next property.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deploy/msi.h"
#include "fuzz_check.h"

using namespace velmo;

namespace {

// msiexec's reading of its command line, from its documented rules:
// options and properties are separated by blanks and tabs; PROPERTY=value;
// a value with blanks is written in double quotes, and a quote inside such
// a value is written as two quotes; a backslash is an ordinary character.
// Returns the PROPERTY=value pairs in order; other tokens are skipped.
std::vector<std::pair<std::string, std::string>> ReadMsiexec(std::string_view line) {
  std::vector<std::pair<std::string, std::string>> props;
  size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string token;
    bool quoted = false, has_eq = false;
    std::string name;
    while (i < line.size()) {
      const char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          token += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      if (c == '=' && !has_eq && !quoted) {
        has_eq = true;
        name = token;
        token.clear();
        ++i;
        continue;
      }
      token += c;
      ++i;
    }
    FUZZ_CHECK(!quoted);  // every quoted value is closed
    if (has_eq) props.emplace_back(name, token);
  }
  return props;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Values separated by NUL (a command line cannot hold one); the names are
  // the program's own, plain upper-case words.
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::pair<std::string, std::string>> want;
  std::vector<std::string> properties;
  size_t start = 0;
  for (int n = 0;; ++n) {
    const size_t end = in.find('\0', start);
    std::string value(in.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    std::string name = "PROP" + std::string(1, static_cast<char>('A' + n % 26)) + std::to_string(n);
    properties.push_back(name + "=" + value);
    want.emplace_back(std::move(name), std::move(value));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const std::string line = deploy::msiCommandLine("C:\\ProgramData\\Velmo\\tmp\\tool 1.msi", properties);
  FUZZ_CHECK(line.starts_with("msiexec.exe /i \"C:\\ProgramData\\Velmo\\tmp\\tool 1.msi\" /quiet /norestart "));
  FUZZ_CHECK(ReadMsiexec(line) == want);
  return 0;
}
