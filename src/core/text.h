// UTF-8 text rules shared by every subsystem: Unicode white space, Unicode
// lower-casing (Cyrillic and Latin alike), and UTF-8 <-> UTF-16 for the
// Win32 boundary. Invalid UTF-8 decodes as U+FFFD, never crashes.
#pragma once

#include <string>
#include <string_view>

namespace velmo::text {

// Unicode White_Space property (the same set as the engineer's blanks).
bool IsSpace(char32_t c);

// Leading and trailing Unicode white space removed.
std::string TrimSpace(std::string_view s);

// Full Unicode lower-case mapping of every code point.
std::string ToLower(std::string_view s);
// Lower case of one code point (simple mapping; İ gives i).
char32_t LowerRune(char32_t c);

std::u16string ToUtf16(std::string_view utf8);
std::string ToUtf8(std::u16string_view utf16);

// Decodes one code point at s[i], advancing i; invalid bytes give U+FFFD.
char32_t DecodeRune(std::string_view s, size_t& i);
void AppendRune(std::string& out, char32_t c);

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsUtf8(std::string_view s);
// `s` with every byte that does not start a well-formed character replaced
// by U+FFFD, so the result can go into JSON whatever `s` held.
std::string ToValidUtf8(std::string_view s);
// The longest prefix of the UTF-8 text `s` that has at most `max_bytes`
// bytes and does not end inside a character.
std::string_view CutUtf8(std::string_view s, size_t max_bytes);

}  // namespace velmo::text
