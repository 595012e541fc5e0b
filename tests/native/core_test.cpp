/*
 * Unit tests for the core helpers: Error wrapping and typed causes, Result, the printf-like Format
 * with its mismatch markers, compact Duration text, and the UTF-8 text utilities (Unicode trimming
 * and lowering, UTF-16 conversion, replacing invalid bytes, cutting on character boundaries). A
 * last check covers LogFunc forwarding and an empty LogFunc.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/duration.h"
#include "core/error.h"
#include "core/format.h"
#include "core/log.h"
#include "core/result.h"
#include "core/text.h"

using namespace velmo;
using namespace std::chrono_literals;

namespace {
// A detail type for checking that As<T> finds a typed cause through several layers of wrapping.
struct SampleConflict : ErrorDetail {
  std::string code;
};
}  // namespace

TEST(Error, WrapKeepsTypedCauseReachableAndShowsItsText) {
  SampleConflict detail;
  detail.code = "hostname_dupe";
  Error conflict = Error::Typed("карточка занята", detail);
  // %w keeps conflict as the cause, so two wraps still reach its SampleConflict detail.
  Error wrapped = Errorf("регистрация: %w", conflict);
  Error outer = Errorf("не удалось после 3 попыток: %w", wrapped);
  EXPECT_EQ(outer.Message(), "не удалось после 3 попыток: регистрация: карточка занята");
  ASSERT_NE(outer.As<SampleConflict>(), nullptr);
  EXPECT_EQ(outer.As<SampleConflict>()->code, "hostname_dupe");
  EXPECT_TRUE(outer.Contains(conflict));
  // %v prints the text but does not wrap.
  Error flat = Errorf("ОШИБКА: %v", conflict);
  // %v copies only the text, so the result has no typed detail and no cause.
  EXPECT_EQ(flat.As<SampleConflict>(), nullptr);
  EXPECT_FALSE(flat.Cause());
  // A default Error is false and has an empty message.
  EXPECT_FALSE(Error());
  EXPECT_EQ(Error().Message(), "");
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 5;
  Result<int> bad = Error::New("нет");
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "нет");
  EXPECT_EQ(bad.value_or(7), 7);
}

// Format does not fail on a mismatch; a missing argument, a wrong type or an extra argument each
// leave a %! marker in the text, %% prints one percent sign, and a lone trailing % is kept.
TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("%s   %s%s", "ПК-1", "бухгалтерия", ""), "ПК-1   бухгалтерия"},
      {Format("скачалось всего %d байт, ожидалось хотя бы %d", 12, 1048576u),
       "скачалось всего 12 байт, ожидалось хотя бы 1048576"},
      {Format("VNC: готов, порт %d", -1), "VNC: готов, порт -1"},
      {Format("не уложился в %v", 30s), "не уложился в 30s"},
      {Format("ОШИБКА: %v", Error::New("сбой")), "ОШИБКА: сбой"},
      {Format("100%% готово"), "100% готово"},
      {Format("%s и %s", "один"), "один и %!s(MISSING)"},
      {Format("%d", "текст"), "%!d(текст)"},
      {Format("итог", 3), "итог%!(EXTRA 3)"},
      {Format("%v", true), "true"},
      {Format("конец %"), "конец %"},
  };
  // Each case formats at construction, so a case that throws would stop the whole test.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// DurationText writes hours, minutes and seconds down to the largest unit that applies; under a
// second it uses ms or µs, and fractions drop trailing zeros, so 1500ms gives "1.5s".
TEST(Duration, CompactText) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {30s, "30s"},        {2min, "2m0s"},     {10min, "10m0s"},  {15min, "15m0s"},
      {1h, "1h0m0s"},      {0s, "0s"},         {1500ms, "1.5s"},  {250ms, "250ms"},
      {90s, "1m30s"},      {-2s, "-2s"},       {1234ns, "1.234µs"}, {3723s, "1h2m3s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.want) << c.want;
}

// TrimSpace strips Unicode spaces such as U+00A0, U+3000 and U+2003 as well as ASCII ones, and
// leaves inner spaces alone.
TEST(Text, TrimSpaceIsUnicodeAware) {
  EXPECT_EQ(text::TrimSpace("  ООО ромашка "), "ООО ромашка");
  EXPECT_EQ(text::TrimSpace("\u00a0\u3000\t x y \u2003\n"), "x y");
  EXPECT_EQ(text::TrimSpace(" \t "), "");
  EXPECT_EQ(text::TrimSpace(""), "");
}

TEST(Text, LowerCoversCyrillicLatinAndSpecialCases) {
  EXPECT_EQ(text::ToLower("ООО РОМАШКА-Сервис"), "ооо ромашка-сервис");
  EXPECT_EQ(text::ToLower("ЁЖ PC-01.Corp"), "ёж pc-01.corp");
  EXPECT_EQ(text::ToLower("ΣΑΣ Ǆ ẞ"), "σασ ǆ ß");
  EXPECT_EQ(text::ToLower("İ"), "i\u0307");  // the one full mapping of two code points
  EXPECT_EQ(text::ToLower("Ａ"), "ａ");       // full-width Latin
  // Each invalid byte becomes its own U+FFFD, and the text after it is still lowered.
  EXPECT_EQ(text::ToLower("\xff\xfe" "A"), "\uFFFD\uFFFD" "a");  // invalid bytes never crash
}

TEST(Text, LowerOfTheCyrillicBlockAgreesWithTheTable) {
  // The basic Cyrillic letters are lowered by offset, without the table.
  for (char32_t c = 0x0400; c <= 0x04FF; ++c) {
    // Each code point of the block is wrapped in an uppercase-free x and a Y, so the fast path is
    // checked mid-text and the ASCII around it is still lowered.
    std::string in, want;
    text::AppendRune(in, c);
    text::AppendRune(want, text::LowerRune(c));
    EXPECT_EQ(text::ToLower("x" + in + "Y"), "x" + want + "y") << std::hex << static_cast<uint32_t>(c);
  }
  // A lead byte of the block cut off or followed by a non-continuation.
  EXPECT_EQ(text::ToLower("\xd0"), "\uFFFD");
  EXPECT_EQ(text::ToLower("\xd0" "A"), "\uFFFD" "a");
  // The first lead byte has no continuation and is replaced; the next pair is read as a letter
  // again.
  EXPECT_EQ(text::ToLower("\xd1\xd0\x90"), "\uFFFD" "а");
}

TEST(Text, Utf16RoundTrip) {
  std::string s = "Velmo — установка 😀";
  std::u16string w = text::ToUtf16(s);
  // 20 units: "Velmo", three spaces, the dash, the nine letters and two for the emoji.
  EXPECT_EQ(w.size(), 20u);  // the emoji is a surrogate pair
  EXPECT_EQ(text::ToUtf8(w), s);
  // A lone high surrogate becomes U+FFFD.
  EXPECT_EQ(text::ToUtf8(u"\xD800x"), "\uFFFDx");
  EXPECT_EQ(text::ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong form rejected
}

TEST(Text, InvalidUtf8IsReplacedAndCutsKeepWholeCharacters) {
  struct Case {
    std::string in, valid;
  } cases[] = {
      {"ясно 😀 \uFFFD", "ясно 😀 \uFFFD"},         // well formed, a real U+FFFD included
      {"a\xff" "b", "a\uFFFD" "b"},                  // a byte that never starts a character
      {"\xd1", "\uFFFD"},                            // a character cut short at the end
      {"\xd1" "a", "\uFFFD" "a"},                    // ... or inside
      {"\xe0\x80\xaf", "\uFFFD\uFFFD\uFFFD"},      // overlong
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},      // a surrogate
      {"\x8f\xe0\xa8", "\uFFFD\uFFFD\uFFFD"},      // code page 866 "При"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::ToValidUtf8(c.in), c.valid) << c.in;
    // IsUtf8 is true exactly when ToValidUtf8 would change nothing.
    EXPECT_EQ(text::IsUtf8(c.in), c.in == c.valid) << c.in;
    EXPECT_TRUE(text::IsUtf8(text::ToValidUtf8(c.in))) << c.in;
  }

  const std::string s = "aя😀";  // 1 + 2 + 4 bytes
  // CutUtf8 keeps the longest whole-character prefix within the limit: 'я' takes bytes 1-2 and the
  // emoji 3-6, so limit 2 keeps 1 byte, limits 4 and 6 keep 3, and any limit of 7 or more keeps
  // everything.
  const size_t cuts[][2] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {6, 3}, {7, 7}, {100, 7}};
  for (const auto& [limit, kept] : cuts) EXPECT_EQ(text::CutUtf8(s, limit), s.substr(0, kept)) << limit;
}

TEST(LogFunc, ForwardsFormatAndArguments) {
  std::string line;
  LogFunc log([&](std::string_view f, std::span<const FmtArg> a) { line = FormatArgs(f, a); });
  log("RustDesk: готов, ID %s", "123 456 789");
  EXPECT_EQ(line, "RustDesk: готов, ID 123 456 789");
  // Calling a default LogFunc does nothing.
  LogFunc none;
  none("ничего");  // an empty callback is a no-op
}
