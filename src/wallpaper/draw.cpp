#include "wallpaper/draw.h"

#include <algorithm>

namespace velmo::wallpaper {

double FontSize(int height) { return std::max(height / 24.0, 24.0); }

int Margin(int height) { return std::max(height / 60, 8); }

Placement Place(int width, int height, int w, int a, int d) {
  const int m = Margin(height);
  Placement p;
  p.textX = width - 2 * m - w;
  p.baseline = 2 * m + a;
  const Rect box{p.textX - m, 2 * m - m / 2, width - m, p.baseline + d + m / 2};
  p.box = box.intersect(Rect{0, 0, width, height});
  return p;
}

void DarkenBox(Picture& pic, const Rect& area, int coverage) {
  const Rect r = area.intersect(Rect{0, 0, pic.width, pic.height});
  const int keep = 255 - coverage;
  for (int y = r.y0; y < r.y1; ++y) {
    uint8_t* p = pic.row(y) + static_cast<size_t>(r.x0) * 3;
    uint8_t* end = pic.row(y) + static_cast<size_t>(r.x1) * 3;
    for (; p != end; ++p) *p = static_cast<uint8_t>((*p * keep + 127) / 255);
  }
}

Error DrawNumber(Picture& pic, const std::string& number, const FaceLoader& loadFace) {
  Result<Face> face = loadFace(FontSize(pic.height));
  if (!face.ok()) return face.error();
  const Placement at = Place(pic.width, pic.height, face->Advance(number), face->Ascent(), face->Descent());
  DarkenBox(pic, at.box, kBoxCoverage);
  face->Draw(pic, at.textX, at.baseline, number, kTextColour);
  return Error();
}

}  // namespace velmo::wallpaper
