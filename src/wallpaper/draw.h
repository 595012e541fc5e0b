// The number's box and text on a picture: pure geometry and pixels, the same
// on every platform.
#pragma once

#include <functional>
#include <string>
#include <utility>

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

// The number laid out for a picture of a given size: its face, where box
// and text go, and how many rows from the top the drawing can touch.
class Stamp {
 public:
  // Only a failed face load is an error.
  static Result<Stamp> Plan(int width, int height, const std::string& number, const FaceLoader& loadFace);

  const Placement& placement() const { return at_; }
  // Rows below this one are never drawn on.
  int touchedRows() const { return touched_; }
  // Draws the part of box and number that falls on `band`: rows `top` to
  // top + band.height of the whole picture. Drawing every band of a picture
  // gives exactly what drawing the whole picture at once gives.
  void DrawBand(Picture& band, int top) const;

 private:
  Stamp(Face face, std::string number, Placement at, int touched)
      : face_(std::move(face)), number_(std::move(number)), at_(at), touched_(touched) {}
  Face face_;
  std::string number_;
  Placement at_;
  int touched_;
};

// Draws the box and `number` in the top right corner of `pic`. Only a failed
// face load is an error.
Error DrawNumber(Picture& pic, const std::string& number, const FaceLoader& loadFace);

// Rows of a picture, read top to bottom in bands, so a picture can go from
// decoder to encoder without a full-size copy of our own.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
  // Fills `band` (width() wide) with the rows from `top` down.
  virtual Error Read(int top, Picture& band) = 0;
};

// A picture of one colour, made row by row as it is read.
class CanvasRows : public RowSource {
 public:
  CanvasRows(int width, int height, Rgb colour) : width_(width), height_(height), colour_(colour) {}
  int width() const override { return width_; }
  int height() const override { return height_; }
  Error Read(int top, Picture& band) override;

 private:
  int width_, height_;
  Rgb colour_;
};

// The rows of a picture in memory.
class PictureRows : public RowSource {
 public:
  explicit PictureRows(const Picture& pic) : pic_(pic) {}
  int width() const override { return pic_.width; }
  int height() const override { return pic_.height; }
  // Fails when the picture holds fewer pixels than its size says.
  Error Read(int top, Picture& band) override;

 private:
  const Picture& pic_;
};

// Band height for reading and encoding: about 1.5 MB at 3840 pixels wide.
inline constexpr int kBandRows = 128;

}  // namespace velmo::wallpaper
