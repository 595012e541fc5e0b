// Recognising a picture file the user chose from its first bytes: any bytes
// give a known format with a size within the limits, or an error; reading
// never goes past what the reader hands out.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "wallpaper/probe.h"

using namespace velmo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto info = wallpaper::ProbeImage(wallpaper::MemoryReader(std::span<const uint8_t>(data, size)));
  if (info.ok()) {
    FUZZ_CHECK(info->width >= 1 && info->height >= 1);
    FUZZ_CHECK(info->width <= wallpaper::kMaxSide && info->height <= wallpaper::kMaxSide);
    FUZZ_CHECK(uint64_t{info->width} * info->height <= wallpaper::kMaxPixels);
  }
  return 0;
}
