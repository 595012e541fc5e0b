/*
 * Builds msiexec's command line and reads its exit code. msiCommandLine puts the fixed switches
 * before the properties, quoting each property's value with msiProperty. msiOutcome turns a
 * finished run into success, the other-version message, or the run's error with the first output
 * line.
 */
#include "deploy/msi.h"

#include <algorithm>

#include "core/format.h"

namespace velmo::deploy {

namespace {

bool needsQuotes(std::string_view value) {
  return value.empty() || value.find_first_of(" \t\"") != std::string_view::npos;
}

std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    // A quote is doubled, so a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string msiProperty(std::string_view property) {
  const size_t eq = property.find('=');
  // Text without '=' is treated as one value, quoted whole only when it needs it.
  if (eq == std::string_view::npos) return needsQuotes(property) ? quoted(property) : std::string(property);
  const std::string_view value = property.substr(eq + 1);
  // The name and its '=' are kept unchanged: "PASS=a b" becomes PASS="a b", and "NAME=" becomes
  // NAME="".
  std::string out(property.substr(0, eq + 1));
  out += needsQuotes(value) ? quoted(value) : std::string(value);
  return out;
}

std::string msiCommandLine(std::string_view package, const std::vector<std::string>& properties) {
  // The package path follows the usual rules (it holds no quotes); the
  // properties follow msiexec's own.
  std::string line = winapps::CommandLine("msiexec.exe", {"/i", std::string(package), "/quiet", "/norestart"});
  for (const std::string& p : properties) {
    line += ' ';
    line += msiProperty(p);
  }
  return line;
}

Error msiOutcome(const winapps::RunResult& run) {
  if (!run.Err) return Error();
  const int code = exitCode(run.Err);
  // -1 means no exit code at all, so a time-out or a failure to start never counts as success.
  if (code != -1 && std::find(msiSuccessCodes.begin(), msiSuccessCodes.end(), static_cast<uint32_t>(code)) !=
                        msiSuccessCodes.end()) {
    return Error();
  }
  if (code == static_cast<int>(kMsiOtherVersion)) {
    return Error::New(
        "на машине уже стоит другая версия (msiexec 1638) — снимите её или выберите «перенастроить существующий»");
  }
  // With no output there is nothing to add, and the run's error goes back unchanged.
  if (run.Output.empty()) return run.Err;
  return Errorf("%w (%s)", run.Err, winapps::FirstLine(run.Output));
}

int exitCode(const Error& err) { return winapps::ExitCode(err); }

}  // namespace velmo::deploy
