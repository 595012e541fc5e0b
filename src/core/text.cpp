/*
 * Handles UTF-8 text. DecodeRune is the one decoder, and IsUtf8, ToValidUtf8, TrimSpace, ToLower
 * and ToUtf16 all step through their input with it; AppendRune is the matching encoder. Because
 * DecodeRune returns U+FFFD for bad input, WellFormed tells a real U+FFFD apart from that error
 * marker. Lower-casing handles ASCII and basic Cyrillic directly and searches the kLower table for
 * everything else.
 */
#include "core/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace velmo::text {
namespace {

struct LowerEntry {
  uint32_t cp, first, second;
};

// The entries must be sorted by cp in ascending order, because FindLower binary-searches them.
constexpr LowerEntry kLower[] = {
#include "core/unicode_lower.inc"
};

const LowerEntry* FindLower(char32_t c) {
  auto it = std::lower_bound(std::begin(kLower), std::end(kLower), static_cast<uint32_t>(c),
                             [](const LowerEntry& e, uint32_t v) { return e.cp < v; });
  return (it != std::end(kLower) && it->cp == c) ? it : nullptr;
}

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

bool IsSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The caller must ensure i < s.size(), since the first byte is read unchecked; every loop here
// checks this.
char32_t DecodeRune(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  if (c0 < 0x80) {
    ++i;
    return c0;
  }
  int len = 0;
  char32_t cp = 0, min = 0;
  // Any other lead byte, including a stray continuation byte, leaves len at 0.
  if (c0 >= 0xC2 && c0 <= 0xDF) { len = 2; cp = c0 & 0x1F; min = 0x80; }
  else if (c0 >= 0xE0 && c0 <= 0xEF) { len = 3; cp = c0 & 0x0F; min = 0x800; }
  else if (c0 >= 0xF0 && c0 <= 0xF4) { len = 4; cp = c0 & 0x07; min = 0x10000; }
  // A bad lead byte or a cut-off sequence uses up only one byte, so decoding starts again at the
  // next byte.
  if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char ck = b(i + static_cast<size_t>(k));
    // For example, bytes E2 41 give U+FFFD and then 'A'.
    if ((ck & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (ck & 0x3F);
  }
  // min rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += static_cast<size_t>(len);
  return cp;
}

void AppendRune(std::string& out, char32_t c) {
  // Surrogates and values beyond U+10FFFF are written as U+FFFD rather than as invalid bytes.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // For example, U+044F gives D1 8F.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

// Whether the rune that DecodeRune just read from s[at, i) was well formed:
// a replacement character read from one byte of 0x80 or above was not.
bool WellFormed(std::string_view s, size_t at, size_t i, char32_t c) {
  // A real U+FFFD encoded as EF BF BD takes three bytes, so it counts as well formed.
  return !(c == kReplacement && i - at == 1 && static_cast<unsigned char>(s[at]) >= 0x80);
}

}  // namespace

bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    const char32_t c = DecodeRune(s, i);  // advances i before WellFormed reads it
    if (!WellFormed(s, at, i, c)) return false;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    const char32_t c = DecodeRune(s, i);
    if (WellFormed(s, at, i, c)) {
      // Valid characters are copied byte for byte rather than encoded again.
      out.append(s.substr(at, i - at));
    } else {
      AppendRune(out, kReplacement);
    }
  }
  return out;
}

std::string_view CutUtf8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t n = max_bytes;
  // Back to the first byte of the character that the limit falls into.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  // For "яa" (D1 8F 61), a limit of 1 gives "" and a limit of 2 gives "я".
  return s.substr(0, n);
}

std::string TrimSpace(std::string_view s) {
  // start == s.size() means no non-space character has been seen yet; end is the position just
  // past the last one. Input that is empty or all space gives "". Invalid bytes decode to U+FFFD,
  // which is not space, so they are kept.
  size_t start = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    char32_t c = DecodeRune(s, i);
    if (!IsSpace(c)) {
      if (start == s.size()) start = at;
      end = i;
    }
  }
  if (start == s.size()) return {};
  return std::string(s.substr(start, end - start));
}

char32_t LowerRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  const LowerEntry* e = FindLower(c);
  if (e == nullptr) return c;
  // For the one two-code-point mapping the simple form is its first code point.
  return e->first;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c0 = static_cast<unsigned char>(s[i]);
    if (c0 < 0x80) {
      out += static_cast<char>((c0 >= 'A' && c0 <= 'Z') ? c0 + 32 : c0);
      ++i;
      continue;
    }
    // Russian titles are mostly the basic Cyrillic letters (U+0400-U+045F,
    // two bytes D0/D1 xx): their lower forms are fixed offsets, so the
    // table is not searched for each of them.
    if ((c0 == 0xD0 || c0 == 0xD1) && i + 1 < s.size()) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      if ((c1 & 0xC0) == 0x80) {
        // D0 and D1 lead bytes always give a value from U+0400 to U+047F; values above U+045F go
        // on to the table search.
        const char32_t c = (static_cast<char32_t>(c0 & 0x1F) << 6) | (c1 & 0x3F);
        if (c <= 0x045F) {
          // For example, U+0401 (D0 81) becomes U+0451 (D1 91), U+0410 becomes U+0430, and U+0430
          // to U+045F stay as they are.
          const char32_t lower = c < 0x0410 ? c + 0x50 : (c < 0x0430 ? c + 0x20 : c);
          out += static_cast<char>(0xC0 | (lower >> 6));
          out += static_cast<char>(0x80 | (lower & 0x3F));
          i += 2;
          continue;
        }
      }
    }
    // If the second byte was not a continuation byte, this path gives U+FFFD for the lead byte
    // alone.
    char32_t c = DecodeRune(s, i);
    const LowerEntry* e = FindLower(c);
    if (e == nullptr) {
      AppendRune(out, c);
      continue;
    }
    AppendRune(out, e->first);
    // A nonzero second field means the lower form is two code points.
    if (e->second != 0) AppendRune(out, e->second);
  }
  return out;
}

std::u16string ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t c = DecodeRune(utf8, i);
    if (c >= 0x10000) {
      // For example, U+1F600 becomes D83D DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      // A high surrogate that is not followed by a low one falls to the next branch, and the unit
      // after it is read on its own.
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;  // lone surrogate
    }
    AppendRune(out, c);
  }
  return out;
}

}  // namespace velmo::text
