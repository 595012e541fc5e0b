/*
 * Reads just enough of a picture's header through a ByteReader to tell JPEG, PNG and BMP apart and
 * get its width and height. ProbeImage picks the format from the first eight bytes, runs the
 * matching probe, then refuses zero sizes and sizes beyond kMaxSide or kMaxPixels. Every read
 * checks the count returned, so a short file counts as a damaged header instead of being read past
 * its end. MemoryReader serves the same reads from a buffer.
 */
#include "wallpaper/probe.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/format.h"

namespace velmo::wallpaper {

namespace {

// Big-endian helpers serve JPEG and PNG, little-endian ones BMP; none checks bounds, so callers
// pass only bytes already read.
uint32_t Be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t Be32(const uint8_t* p) { return Be16(p) << 16 | Be16(p + 2); }
uint32_t Le16(const uint8_t* p) { return static_cast<uint32_t>(p[1]) << 8 | p[0]; }
uint32_t Le32(const uint8_t* p) { return Le16(p + 2) << 16 | Le16(p); }

Error Damaged() { return Error::New("повреждённый заголовок картинки"); }

// Reads exactly n bytes at offset, or fails.
bool ReadExact(const ByteReader& read, uint64_t offset, uint8_t* into, size_t n) {
  return read(offset, std::span<uint8_t>(into, n)) == n;
}

bool IsFrameMarker(uint8_t m) {
  // SOF0..SOF15 without DHT (C4), JPG (C8) and DAC (CC).
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

Result<ImageInfo> ProbeJpeg(const ByteReader& read) {
  uint64_t at = 2;  // after SOI
  // Each pass reads the FF marker pair at `at`; a segment length counts its own two bytes, so the
  // next marker lies 2 + length further on. The kMaxJpegSegments bound refuses a file of endless
  // segments.
  for (int segment = 0; segment < kMaxJpegSegments; ++segment) {
    uint8_t m[2];
    if (!ReadExact(read, at, m, 2) || m[0] != 0xFF) return Damaged();
    if (m[1] == 0xFF) {  // fill byte before a marker
      at += 1;
      continue;
    }
    const uint8_t marker = m[1];
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      at += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return Damaged();  // image data before a frame header
    uint8_t len[2];
    if (!ReadExact(read, at + 2, len, 2)) return Damaged();
    const uint32_t length = Be16(len);
    if (length < 2) return Damaged();
    if (IsFrameMarker(marker)) {
      uint8_t sof[5];
      if (length < 7 || !ReadExact(read, at + 4, sof, 5)) return Damaged();
      // The frame header holds a precision byte, then height, then width, so the width comes from
      // sof + 3.
      return ImageInfo{ImageFormat::Jpeg, Be16(sof + 3), Be16(sof + 1)};
    }
    at += 2 + length;
  }
  return Damaged();
}

Result<ImageInfo> ProbePng(const ByteReader& read) {
  uint8_t h[24];
  // After the 8-byte signature the first chunk must be IHDR with length 13; its data starts with
  // the width and height, at offsets 16 and 20.
  if (!ReadExact(read, 0, h, sizeof h) || Be32(h + 8) != 13 || std::memcmp(h + 12, "IHDR", 4) != 0) {
    return Damaged();
  }
  return ImageInfo{ImageFormat::Png, Be32(h + 16), Be32(h + 20)};
}

Result<ImageInfo> ProbeBmp(const ByteReader& read) {
  uint8_t h[26];
  const size_t got = read(0, std::span<uint8_t>(h, sizeof h));
  if (got < 18) return Damaged();
  const uint32_t header = Le32(h + 14);
  if (header == 12) {  // the old core header: 16-bit sizes
    if (got < 22) return Damaged();
    return ImageInfo{ImageFormat::Bmp, Le16(h + 18), Le16(h + 20)};
  }
  if (header < 16 || got < 26) return Damaged();
  const int64_t width = static_cast<int32_t>(Le32(h + 18));
  // A negative height only means rows run top down, so its magnitude is used; int64 keeps negating
  // INT32_MIN from overflowing.
  int64_t height = static_cast<int32_t>(Le32(h + 22));
  if (height < 0) height = -height;  // rows stored top down
  if (width <= 0 || width > UINT32_MAX || height > UINT32_MAX) return Damaged();
  return ImageInfo{ImageFormat::Bmp, static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
}

}  // namespace

Result<ImageInfo> ProbeImage(const ByteReader& read) {
  std::array<uint8_t, 8> sig{};
  const size_t got = read(0, sig);
  static constexpr uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Result<ImageInfo> info = Error::New("формат картинки не JPEG, PNG или BMP");
  if (got >= 3 && sig[0] == 0xFF && sig[1] == 0xD8 && sig[2] == 0xFF) {
    info = ProbeJpeg(read);
  } else if (got == 8 && std::memcmp(sig.data(), kPng, 8) == 0) {
    info = ProbePng(read);
  } else if (got >= 2 && sig[0] == 'B' && sig[1] == 'M') {
    info = ProbeBmp(read);
  }
  if (!info.ok()) return info;
  const uint64_t pixels = static_cast<uint64_t>(info->width) * info->height;
  if (info->width == 0 || info->height == 0) return Damaged();
  if (info->width > kMaxSide || info->height > kMaxSide || pixels > kMaxPixels) {
    return Errorf("картинка слишком велика: %dx%d", info->width, info->height);
  }
  return info;
}

ByteReader MemoryReader(std::span<const uint8_t> bytes) {
  return [bytes](uint64_t offset, std::span<uint8_t> into) -> size_t {
    if (offset >= bytes.size()) return 0;
    const size_t n = std::min<size_t>(into.size(), bytes.size() - static_cast<size_t>(offset));
    std::memcpy(into.data(), bytes.data() + offset, n);
    return n;
  };
}

}  // namespace velmo::wallpaper
