// A plain picture the number is drawn on: rows of 8-bit blue, green, red,
// top down, no padding. Three bytes a pixel is the layout the JPEG encoder
// takes as it is, so a stamping holds one full-size buffer and converts none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmo::wallpaper {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 3 bytes, B G R

  static Picture Filled(int width, int height, Rgb colour);

  size_t stride() const { return static_cast<size_t>(width) * 3; }
  uint8_t* row(int y) { return pixels.data() + static_cast<size_t>(y) * stride(); }
  const uint8_t* row(int y) const { return pixels.data() + static_cast<size_t>(y) * stride(); }
  Rgb at(int x, int y) const {
    const uint8_t* p = row(y) + static_cast<size_t>(x) * 3;
    return Rgb{p[2], p[1], p[0]};
  }
  void set(int x, int y, Rgb c) {
    uint8_t* p = row(y) + static_cast<size_t>(x) * 3;
    p[0] = c.b;
    p[1] = c.g;
    p[2] = c.r;
  }
};

// A rectangle from (x0, y0) inclusive to (x1, y1) exclusive.
struct Rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const Rect&) const = default;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
  bool contains(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
  Rect intersect(const Rect& o) const;
};

}  // namespace velmo::wallpaper
