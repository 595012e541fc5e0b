/*
 * Converts SHA-256 digests to and from hex text: Hex writes lower case, while ParseSha256 reads
 * either case and treats empty text as no digest.
 */
#include "trust/digest.h"

#include "core/format.h"

namespace velmo::trust {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks any character that is not a hex digit.
  return -1;
}

}  // namespace

std::string Hex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest.size());
  for (uint8_t b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

Result<std::optional<Sha256Digest>> ParseSha256(std::string_view text, std::string_view member) {
  if (text.empty()) return std::optional<Sha256Digest>();
  // The length is checked before any digit, so text of 63 or 65 characters fails without being
  // read.
  if (text.size() != 2 * kSha256Bytes) {
    return Errorf("«%s» в плане — не 64 шестнадцатеричные цифры", member);
  }
  Sha256Digest digest{};
  for (size_t i = 0; i < digest.size(); ++i) {
    const int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Errorf("«%s» в плане — не 64 шестнадцатеричные цифры", member);
    // Example: "aB" gives 10 and 11, so the byte is 0xAB.
    digest[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return std::optional<Sha256Digest>(digest);
}

}  // namespace velmo::trust
