// Recognises a picture file from its first bytes and reads its size without
// decoding it, so a file the user chose is refused before any decoder
// allocates for it: unknown formats, and sizes no screen needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "core/result.h"

namespace velmo::wallpaper {

enum class ImageFormat { Jpeg, Png, Bmp };

struct ImageInfo {
  ImageFormat format = ImageFormat::Jpeg;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Largest picture decoded: 16384 pixels a side and 40 megapixels in all
// (an 8K screen is 33), so a stamping holds at most about 120 MB of pixels.
inline constexpr uint32_t kMaxSide = 16384;
inline constexpr uint64_t kMaxPixels = 40'000'000;
// JPEG segments walked before the frame header; real files have a few dozen.
inline constexpr int kMaxJpegSegments = 4096;

// Reads up to into.size() bytes at `offset`; returns how many were read
// (fewer at the end of the file).
using ByteReader = std::function<size_t(uint64_t offset, std::span<uint8_t> into)>;

// The format and size of a JPEG, PNG or BMP file; an error for any other
// content, a damaged header, or a size beyond the limits above.
Result<ImageInfo> ProbeImage(const ByteReader& read);

// A reader over bytes in memory.
ByteReader MemoryReader(std::span<const uint8_t> bytes);

}  // namespace velmo::wallpaper
