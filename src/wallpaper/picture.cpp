/*
 * Fills a new picture with one colour, writing each pixel blue, green, red, and intersects
 * rectangles.
 */
#include "wallpaper/picture.h"

#include <algorithm>

namespace velmo::wallpaper {

Picture Picture::Filled(int width, int height, Rgb colour) {
  Picture p;
  p.width = width;
  p.height = height;
  p.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  for (size_t i = 0; i < p.pixels.size(); i += 3) {
    p.pixels[i] = colour.b;
    p.pixels[i + 1] = colour.g;
    p.pixels[i + 2] = colour.r;
  }
  return p;
}

Rect Rect::intersect(const Rect& o) const {
  Rect r{std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
  // Disjoint rectangles give the all-zero Rect, so every empty overlap compares equal.
  if (r.empty()) return Rect{};
  return r;
}

}  // namespace velmo::wallpaper
