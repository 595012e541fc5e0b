// Recognising a picture from its header before any decoder sees it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wallpaper/probe.h"

using namespace velmo;
using namespace velmo::wallpaper;

namespace {

using Bytes = std::vector<uint8_t>;

// Concatenation takes the left operand by value, so each + appends to a fresh copy and the chains
// below build a whole file in one expression.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Be16(uint32_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
// Big-endian 32-bit value made of two 16-bit halves, high half first; 640 gives 00 00 02 80.
Bytes Be32(uint32_t v) { return Be16(v >> 16) + Be16(v & 0xFFFF); }
// Little-endian byte order, as BMP stores its fields; a negative height reaches it through the
// uint32_t cast as its two's-complement bits.
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// PNG signature, then an IHDR chunk of length 13 with big-endian width and height, bit depth 8 and
// colour type 2; no CRC and no later chunks follow, so only the header exists.
Bytes Png(uint32_t w, uint32_t h) {
  return Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A} + Be32(13) + Text("IHDR") + Be32(w) + Be32(h) +
         Bytes{8, 2, 0, 0, 0};
}
// A JPEG segment: marker and a body (the length counts itself).
Bytes Segment(uint8_t marker, const Bytes& body) {
  // The length field is the body size plus 2 because it counts its own two bytes; an empty comment
  // segment becomes FF FE 00 02.
  return Bytes{0xFF, marker} + Be16(static_cast<uint32_t>(body.size() + 2)) + body;
}
// Start-of-frame body: precision 8, height before width, then one component entry; the marker
// chooses baseline (C0) or progressive (C2).
Bytes Sof(uint8_t marker, uint32_t w, uint32_t h) { return Segment(marker, Bytes{8} + Be16(h) + Be16(w) + Bytes{3, 1, 0x22, 0}); }
const Bytes kSoi{0xFF, 0xD8};
// File header (magic, size 0, reserved 0, pixel offset 54), then the 40-byte info header's size,
// width, height and one zero field; no pixel data follows.
Bytes Bmp(int32_t w, int32_t h) {
  return Text("BM") + Le32(0) + Le32(0) + Le32(54) + Le32(40) + Le32(uint32_t(w)) + Le32(uint32_t(h)) + Le32(0);
}

// Format, width and height are compared only when ok is true, and error only when it is false.
struct Case {
  const char* name;
  Bytes file;
  bool ok;
  ImageFormat format;
  uint32_t width, height;
  const char* error;
};

TEST(ProbeImage, FormatsSizesAndRefusals) {
  // kMaxJpegSegments + 1 empty comment segments precede the frame, so it lies past the segment
  // limit and the file must be refused as damaged.
  Bytes manySegments = kSoi;
  for (int i = 0; i < kMaxJpegSegments + 1; ++i) manySegments = manySegments + Segment(0xFE, {});
  manySegments = manySegments + Sof(0xC0, 10, 10);

  const char* kDamaged = "повреждённый заголовок картинки";
  const char* kUnknown = "формат картинки не JPEG, PNG или BMP";
  // 8000x8000 passes the per-side limit yet is refused by area; the INT32_MIN height is reported
  // as its magnitude, 2147483648.
  const Case cases[] = {
      {"png", Png(640, 480), true, ImageFormat::Png, 640, 480, ""},
      {"png at the side limit", Png(kMaxSide, 100), true, ImageFormat::Png, kMaxSide, 100, ""},
      {"png too wide", Png(kMaxSide + 1, 100), false, {}, 0, 0, "картинка слишком велика: 16385x100"},
      {"png too many pixels", Png(8000, 8000), false, {}, 0, 0, "картинка слишком велика: 8000x8000"},
      {"png of four billion a side", Png(0xFFFFFFFF, 0xFFFFFFFF), false, {}, 0, 0,
       "картинка слишком велика: 4294967295x4294967295"},
      {"png zero high", Png(640, 0), false, {}, 0, 0, kDamaged},
      {"png without IHDR", Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A} + Be32(13) + Text("IDAT"), false, {}, 0, 0, kDamaged},
      {"jpeg baseline after APP0 and DQT", kSoi + Segment(0xE0, Text("JFIF\0\1\1")) + Segment(0xDB, Bytes(65)) + Sof(0xC0, 3840, 2160),
       true, ImageFormat::Jpeg, 3840, 2160, ""},
      {"jpeg progressive after DHT and fill bytes", kSoi + Segment(0xC4, Bytes(20)) + Bytes{0xFF, 0xFF} + Sof(0xC2, 640, 480),
       true, ImageFormat::Jpeg, 640, 480, ""},
      {"jpeg scan before frame", kSoi + Segment(0xDA, Bytes(10)), false, {}, 0, 0, kDamaged},
      {"jpeg cut inside a segment", kSoi + Bytes{0xFF, 0xE1, 0x10, 0x00} + Bytes(100), false, {}, 0, 0, kDamaged},
      {"jpeg height from a later line", kSoi + Sof(0xC0, 640, 0), false, {}, 0, 0, kDamaged},
      {"jpeg of endless segments", manySegments, false, {}, 0, 0, kDamaged},
      {"bmp bottom up", Bmp(640, 480), true, ImageFormat::Bmp, 640, 480, ""},
      {"bmp top down", Bmp(640, -480), true, ImageFormat::Bmp, 640, 480, ""},
      {"bmp core header", Text("BM") + Le32(0) + Le32(0) + Le32(26) + Le32(12) + Bytes{0x80, 2, 0xE0, 1}, true, ImageFormat::Bmp, 640, 480, ""},
      {"bmp negative width", Bmp(-640, 480), false, {}, 0, 0, kDamaged},
      {"bmp of the lowest height", Bmp(640, INT32_MIN), false, {}, 0, 0, "картинка слишком велика: 640x2147483648"},
      {"bmp truncated", Text("BM") + Le32(0), false, {}, 0, 0, kDamaged},
      {"gif", Text("GIF89a") + Bytes(20), false, {}, 0, 0, kUnknown},
      {"empty", Bytes{}, false, {}, 0, 0, kUnknown},
  };
  for (const Case& c : cases) {
    Result<ImageInfo> info = ProbeImage(MemoryReader(c.file));
    // Stops at the first case whose success differs, printing the error text to show why.
    ASSERT_EQ(info.ok(), c.ok) << c.name << ": " << (info.ok() ? "" : info.error().Message());
    if (c.ok) {
      EXPECT_EQ(info->format, c.format) << c.name;
      EXPECT_EQ(info->width, c.width) << c.name;
      EXPECT_EQ(info->height, c.height) << c.name;
    } else {
      EXPECT_EQ(info.error().Message(), c.error) << c.name;
    }
  }
}

}  // namespace
