/*
 * Lays out the number stamp on a picture and paints it. Font size and margin grow with the
 * picture's height, Place puts the text in the top right corner with a box around it, and
 * Stamp::Plan measures all this once. DrawBand then paints each band with coordinates shifted by
 * the band's top. The two row sources feed the encoder either a single-colour canvas or a picture
 * already in memory.
 */
#include "wallpaper/draw.h"

#include <algorithm>

namespace velmo::wallpaper {

// One 24th of the height, at least 24 pixels: 1080 rows give 45, and anything under 576 rows gives
// 24.
double FontSize(int height) { return std::max(height / 24.0, 24.0); }

// One 60th of the height in whole pixels, at least 8: 1080 rows give 18.
int Margin(int height) { return std::max(height / 60, 8); }

// Worked example for 1920x1080 with w=200, a=40, d=10 and m=18: textX=1684 and baseline=76. The
// box spans x 1666 to 1902 and y 27 to 95, with half a margin above and below the text and a
// margin on each side.
Placement Place(int width, int height, int w, int a, int d) {
  const int m = Margin(height);
  Placement p;
  p.textX = width - 2 * m - w;
  p.baseline = 2 * m + a;
  const Rect box{p.textX - m, 2 * m - m / 2, width - m, p.baseline + d + m / 2};
  p.box = box.intersect(Rect{0, 0, width, height});
  return p;
}

// Each byte is scaled by (255-coverage)/255 and rounded. With coverage 110 a byte of 200 becomes
// (200*145+127)/255 = 114. The area is clipped first, so a band-relative box lying partly or
// wholly outside the band touches no memory outside it.
void DarkenBox(Picture& pic, const Rect& area, int coverage) {
  const Rect r = area.intersect(Rect{0, 0, pic.width, pic.height});
  const int keep = 255 - coverage;
  for (int y = r.y0; y < r.y1; ++y) {
    uint8_t* p = pic.row(y) + static_cast<size_t>(r.x0) * 3;
    uint8_t* end = pic.row(y) + static_cast<size_t>(r.x1) * 3;
    for (; p != end; ++p) *p = static_cast<uint8_t>((*p * keep + 127) / 255);
  }
}

Result<Stamp> Stamp::Plan(int width, int height, const std::string& number, const FaceLoader& loadFace) {
  const double size = FontSize(height);
  Result<Face> face = loadFace(size);
  if (!face.ok()) return face.error();
  const int descent = face->Descent();
  const Placement at = Place(width, height, face->Advance(number), face->Ascent(), descent);
  // Glyphs may reach below the face's descent; a font size more is ample.
  const int touched = std::min(height, std::max(at.box.y1, at.baseline + descent + static_cast<int>(size) + 1));
  return Stamp(std::move(face).value(), number, at, touched);
}

// Bands starting at or below touched_ are skipped. For the others the box and baseline move up by
// `top`. Both DarkenBox and Face::Draw clip to the band, so a glyph that straddles two bands is
// painted half in each.
void Stamp::DrawBand(Picture& band, int top) const {
  if (top >= touched_) return;
  Rect box = at_.box;
  box.y0 -= top;
  box.y1 -= top;
  DarkenBox(band, box, kBoxCoverage);
  face_.Draw(band, at_.textX, at_.baseline - top, number_, kTextColour);
}

Error DrawNumber(Picture& pic, const std::string& number, const FaceLoader& loadFace) {
  Result<Stamp> stamp = Stamp::Plan(pic.width, pic.height, number, loadFace);
  if (!stamp.ok()) return stamp.error();
  stamp->DrawBand(pic, 0);
  return Error();
}

// Every call paints the whole band the same colour, whatever `top` is, so the rows are never
// stored. Bytes go in blue, green, red order.
Error CanvasRows::Read(int, Picture& band) {
  band.width = width_;
  band.pixels.resize(band.stride() * static_cast<size_t>(band.height));
  for (size_t i = 0; i < band.pixels.size(); i += 3) {
    band.pixels[i] = colour_.b;
    band.pixels[i + 1] = colour_.g;
    band.pixels[i + 2] = colour_.r;
  }
  return Error();
}

// Copies the rows out rather than pointing into pic_, so the stamp can draw on the band without
// changing the source picture. Example: top 128 and band height 128 copy bytes from 128*stride to
// 256*stride, and fail if the pixel buffer is shorter.
Error PictureRows::Read(int top, Picture& band) {
  band.width = pic_.width;
  const size_t from = pic_.stride() * static_cast<size_t>(top);
  const size_t n = pic_.stride() * static_cast<size_t>(band.height);
  if (top < 0 || from + n > pic_.pixels.size()) return Error::New("в картинке меньше строк, чем в её размере");
  band.pixels.assign(pic_.pixels.begin() + static_cast<std::ptrdiff_t>(from),
                     pic_.pixels.begin() + static_cast<std::ptrdiff_t>(from + n));
  return Error();
}

}  // namespace velmo::wallpaper
