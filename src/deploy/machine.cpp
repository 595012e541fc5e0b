/*
 * Path joining and removal of secrets from error texts, shared by the tool procedures; both are
 * pure string work.
 */
#include "deploy/machine.h"

namespace velmo::deploy {

std::string JoinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  out += b;
  return out;
}

Error Redact(Error err, const std::vector<std::string>& secrets) {
  if (!err) return err;
  std::string text = err.Message();
  bool found = false;
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    // The search resumes just past the three stars, so the stars put in are never searched again.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
      found = true;
    }
  }
  return found ? Error::New(std::move(text)) : err;
}

}  // namespace velmo::deploy
