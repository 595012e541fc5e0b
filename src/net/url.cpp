/*
 * Splits absolute http and https addresses into scheme, host, port and target, and percent-encodes
 * values placed into a path or a query. ParseURL rejects control characters first, then reads the
 * scheme, the authority (bracketed IPv6 or plain host, optional port) and the target, whose
 * fragment it drops. Both escape functions share one encoder that differs only in how a blank is
 * written.
 */
#include "net/url.h"

#include <cctype>

#include "core/format.h"

namespace velmo::net {
namespace {

constexpr int kHttpPort = 80;
constexpr int kHttpsPort = 443;
constexpr int kMaxPort = 65535;

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

std::string Escape(std::string_view value, bool plus_for_blank) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out += ch;
    } else if (c == ' ' && plus_for_blank) {
      out += '+';
    } else {
      out += '%';
      // Each other byte becomes "%" and two upper-case hex digits: a blank in a path segment gives
      // "%20", byte 0xC3 gives "%C3".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Error Bad(std::string_view address, std::string_view why) {
  return Errorf("неверный адрес сервера «%s»: %s", address, why);
}

}  // namespace

std::string URL::HostPort() const { return Format("%s:%d", host, port); }

Result<URL> ParseURL(std::string_view address) {
  for (char ch : address) {
    const auto c = static_cast<unsigned char>(ch);
    // The message leaves the address out, since it holds the control character.
    if (c < 0x20 || c == 0x7f) return Bad("", "управляющий символ в адресе");
  }
  const size_t colon = address.find("://");
  if (colon == std::string_view::npos) return Bad(address, "нет схемы http:// или https://");
  URL url;
  for (char ch : address.substr(0, colon)) {
    url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  if (url.scheme == "https") {
    url.port = kHttpsPort;
  } else if (url.scheme == "http") {
    url.port = kHttpPort;
  } else {
    return Bad(address, "схема не http и не https");
  }

  std::string_view rest = address.substr(colon + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) {
    return Bad(address, "имя пользователя в адресе не поддерживается");
  }

  std::string_view port;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Bad(address, "не закрыта скобка адреса IPv6");
    url.host = std::string(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Bad(address, "лишние символы после адреса IPv6");
      port = after.substr(1);
      if (port.empty()) return Bad(address, "пустой номер порта");
    }
  } else {
    // Outside brackets the last colon starts the port: "h:8080" gives host "h" and port "8080".
    const size_t c = authority.rfind(':');
    url.host = std::string(authority.substr(0, c));
    if (c != std::string_view::npos) {
      port = authority.substr(c + 1);
      if (port.empty()) return Bad(address, "пустой номер порта");
    }
  }
  if (url.host.empty() || url.host == "[]") return Bad(address, "нет имени сервера");
  if (!port.empty()) {
    int n = 0;
    for (char ch : port) {
      // Checking n before the next digit stops an overlong digit run before the int can overflow.
      if (ch < '0' || ch > '9' || n > kMaxPort) return Bad(address, "неверный номер порта");
      n = n * 10 + (ch - '0');
    }
    // Port 0 is refused, as is anything above 65535.
    if (n < 1 || n > kMaxPort) return Bad(address, "неверный номер порта");
    url.port = n;
  }

  target = target.substr(0, target.find('#'));
  if (target.empty() || target[0] == '?') url.target.push_back('/');
  url.target += target;
  return url;
}

std::string EscapePathSegment(std::string_view value) { return Escape(value, false); }

std::string EscapeQueryComponent(std::string_view value) { return Escape(value, true); }

}  // namespace velmo::net
