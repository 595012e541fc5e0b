// TrueType/OpenType faces from the system's font files, rasterised by
// stb_truetype. stb_truetype trusts the tables it reads and takes no length,
// so every table, glyph map and outline it can reach is checked against the
// file before a face is used; a file that fails is refused like an unreadable
// one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "wallpaper/picture.h"

namespace velmo::wallpaper {

class Face {
 public:
  Face(Face&&) noexcept;
  Face& operator=(Face&&) noexcept;
  ~Face();

  // Parses `bytes` (the whole file) as a face with an em of `size` pixels.
  static Result<Face> Parse(std::string bytes, double size);

  // Ascent and descent, rounded up to whole pixels (descent as a positive
  // distance below the baseline).
  int Ascent() const;
  int Descent() const;
  // The advance width of `text` (UTF-8) in whole pixels. Each advance and
  // kerning step is rounded to the pixel grid, as a hinted face does, so the
  // glyphs are drawn at whole-pixel positions.
  int Advance(std::string_view text) const;
  // Draws `text` in `colour` with its origin at (x, baseline), compositing
  // each glyph's coverage over the picture; clipped to the picture.
  void Draw(Picture& pic, int x, int baseline, std::string_view text, Rgb colour) const;

 private:
  struct Impl;
  explicit Face(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Font files tried in order in the system fonts folder.
inline constexpr const char* kFontCandidates[] = {"segoeuib.ttf", "arialbd.ttf", "segoeui.ttf",
                                                  "arial.ttf"};

// Reads one font file by its name inside the fonts folder.
using FontReader = std::function<Result<std::string>(const std::string& file)>;

// The first candidate that reads and parses, at `size` pixels; otherwise
// "не нашлось ни одного шрифта в <folder>: <last candidate's error>".
Result<Face> LoadFaceFrom(const std::string& folder, double size, const FontReader& read);

}  // namespace velmo::wallpaper
