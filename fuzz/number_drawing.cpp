// Drawing the computer's number with a face parsed from arbitrary font
// bytes: the table directory check must keep stb_truetype from reading
// outside the file, and drawing stays inside the picture.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "wallpaper/face.h"
#include "wallpaper/picture.h"

using namespace velmo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const double em = 8 + data[0] % 40;  // small faces keep each run quick
  auto face = wallpaper::Face::Parse(std::string(reinterpret_cast<const char*>(data + 1), size - 1), em);
  if (!face.ok()) return 0;
  const std::string number = "№ 0042";
  (void)face->Ascent();
  (void)face->Descent();
  const int width = face->Advance(number);
  wallpaper::Picture pic = wallpaper::Picture::Filled(64, 48, {0, 0, 0});
  face->Draw(pic, 2, 40, number, {255, 255, 255});
  face->Draw(pic, -width, 0, number, {255, 255, 255});  // clipped on every side
  FUZZ_CHECK(pic.pixels.size() == 64u * 48u * 3u);
  return 0;
}
