// A reader of Windows command lines written from the documented rules of
// CommandLineToArgvW and the C runtime, as the checks' independent judge:
//   - arguments are separated by blanks and tabs outside double quotes;
//   - the program name (first) ends at the next blank or tab, or, when it
//     begins with a quote, at the next quote; backslashes are ordinary in it;
//   - in the other arguments 2n backslashes before a quote give n backslashes
//     and the quote opens or closes a quoted part; 2n+1 give n backslashes
//     and a literal quote; backslashes before anything else are literal;
//   - inside a quoted part, two quotes in a row give one literal quote.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmo::fuzz {

inline std::vector<std::string> ReadArgv(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  // The program name.
  std::string prog;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') prog += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') prog += line[i++];
  }
  out.push_back(prog);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    out.push_back(arg);
  }
  return out;
}

}  // namespace velmo::fuzz
