// The number's box and text on a picture: pure geometry and pixels, the same
// on every platform.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "core/result.h"
#include "wallpaper/face.h"
#include "wallpaper/picture.h"

namespace velmo::wallpaper {

// The picture used when the user has no usable wallpaper (a very dark
// blue-grey).
inline constexpr Rgb kCanvasColour{16, 24, 36};
// The box is black painted through this uniform coverage (of 255).
inline constexpr int kBoxCoverage = 110;
inline constexpr Rgb kTextColour{255, 255, 255};

// Font size and margin for a picture `height` pixels high.
double FontSize(int height);
int Margin(int height);

// Where the number goes on a picture of `width` x `height`, for a text of
// advance `w` in a face with ascent `a` and descent `d`.
struct Placement {
  int textX = 0;     // the text's origin
  int baseline = 0;  // its baseline
  Rect box;          // clipped to the picture
};
Placement Place(int width, int height, int w, int a, int d);

// Paints black through `coverage` over `area` (clipped to the picture).
void DarkenBox(Picture& pic, const Rect& area, int coverage);

// Loads a face of the given pixel size.
using FaceLoader = std::function<Result<Face>(double size)>;

// Draws the box and `number` in the top right corner of `pic`. Only a failed
// face load is an error.
Error DrawNumber(Picture& pic, const std::string& number, const FaceLoader& loadFace);

}  // namespace velmo::wallpaper
