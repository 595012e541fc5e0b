/*
 * Reduces host names to their first label, trimmed and lower-cased, and returns the first card
 * whose Hostname or Title reduces to the same label.
 */
#include "api/hostname.h"

#include "core/text.h"

namespace velmo::api {

std::string shortHost(std::string_view host) {
  std::string s = text::ToLower(text::TrimSpace(host));
  const size_t dot = s.find('.');
  if (dot != std::string::npos) s.resize(dot);
  return s;
}

std::optional<SetupDevice> MatchHostname(const std::vector<SetupDevice>& devices,
                                         std::string_view hostname) {
  const std::string h = shortHost(hostname);
  // Without this, a card whose Hostname and Title are both blank would match.
  if (h.empty()) return std::nullopt;
  for (const SetupDevice& d : devices) {
    if (shortHost(d.Hostname) == h || shortHost(d.Title) == h) return d;
  }
  return std::nullopt;
}

}  // namespace velmo::api
