// The number's geometry and pixels on known canvases, with Liberation Sans
// Bold (Debian's fonts-liberation) as the face: digits advance 1139/2048 em,
// ascent 1854, descent 434.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "wallpaper/draw.h"
#include "wallpaper/face.h"

using namespace velmo;
using namespace velmo::wallpaper;

namespace {

const char kFontPath[] = "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf";

Result<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("не открывается " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Result<Face> LiberationBold(double size) {
  Result<std::string> bytes = ReadAll(kFontPath);
  if (!bytes.ok()) return bytes.error();
  return Face::Parse(std::move(bytes).value(), size);
}

// The canvas colour darkened by the box: each channel * 145 / 255, rounded.
constexpr Rgb kBoxOnCanvas{9, 14, 20};

struct Worked {
  int width, height;
  double size;
  int margin;
  int textX, baseline;
  Rect box;
};

class WorkedValues : public ::testing::TestWithParam<Worked> {};

TEST_P(WorkedValues, BoxAndNumberSitWhereTheGeometrySays) {
  const Worked w = GetParam();
  EXPECT_DOUBLE_EQ(FontSize(w.height), w.size);
  EXPECT_EQ(Margin(w.height), w.margin);

  Picture pic = Picture::Filled(w.width, w.height, kCanvasColour);
  ASSERT_FALSE(DrawNumber(pic, "0042", LiberationBold));

  // Box edges: darkened just inside, untouched just outside, on rows and
  // columns the digits do not reach.
  const Rect& b = w.box;
  const int midY = (b.y0 + b.y1) / 2;
  EXPECT_EQ(pic.at(b.x0, b.y0), kBoxOnCanvas);
  EXPECT_EQ(pic.at(b.x1 - 1, b.y1 - 1), kBoxOnCanvas);
  EXPECT_EQ(pic.at(b.x0, midY), kBoxOnCanvas);
  EXPECT_EQ(pic.at(b.x1 - 1, midY), kBoxOnCanvas);
  EXPECT_EQ(pic.at(b.x0 - 1, midY), kCanvasColour);
  EXPECT_EQ(pic.at(b.x1, midY), kCanvasColour);
  EXPECT_EQ(pic.at(b.x0, b.y0 - 1), kCanvasColour);
  EXPECT_EQ(pic.at(b.x0, b.y1), kCanvasColour);

  // Nothing outside the box changed; inside it, everything is box or ink.
  Rect ink{w.width, w.height, 0, 0};
  bool opaqueWhite = false;
  for (int y = 0; y < pic.height; ++y) {
    for (int x = 0; x < pic.width; ++x) {
      const Rgb c = pic.at(x, y);
      if (!b.contains(x, y)) {
        ASSERT_EQ(c, kCanvasColour) << x << "," << y;
      } else if (c != kBoxOnCanvas) {
        ink = Rect{std::min(ink.x0, x), std::min(ink.y0, y), std::max(ink.x1, x + 1), std::max(ink.y1, y + 1)};
        opaqueWhite = opaqueWhite || c == kTextColour;
      }
    }
  }
  EXPECT_TRUE(opaqueWhite) << "the strokes' inside is opaque white";
  // The ink lies between the text origin and its advance, below the top of
  // the ascent and on the baseline (digits have no descender); the right
  // edge of the last digit is within its side bearing of the advance.
  const int advance = w.box.x1 - w.margin - w.textX;
  EXPECT_GE(ink.x0, w.textX);
  EXPECT_LE(ink.x1, w.textX + advance);
  EXPECT_GE(ink.x1, w.textX + advance - w.margin / 3 - 2);
  EXPECT_GE(ink.y0, 2 * w.margin);
  EXPECT_LE(ink.y1, w.baseline + 1);
  EXPECT_GE(ink.y1, w.baseline - 1);
}

// S = H/24 (at least 24), M = H/60 (at least 8); ascent and descent rounded
// up; each digit advances round(S * 1139 / 2048).
INSTANTIATE_TEST_SUITE_P(
    Heights, WorkedValues,
    ::testing::Values(
        // 1080: A 41, D 10, digit 25, W 100: x = 1920 - 36 - 100, baseline 36 + 41.
        Worked{1920, 1080, 45, 18, 1784, 77, Rect{1766, 27, 1902, 96}},
        // 2160: A 82, D 20, digit 50, W 200.
        Worked{3840, 2160, 90, 36, 3568, 154, Rect{3532, 54, 3804, 192}},
        // 480: A 22, D 6, digit 13, W 52.
        Worked{640, 480, 24, 8, 572, 38, Rect{564, 12, 632, 48}},
        // Smaller still: the same size and margin as 480.
        Worked{400, 300, 24, 8, 332, 38, Rect{324, 12, 392, 48}}));

TEST(Place, TopOfAscentIsTwoMarginsDownAndBoxClipsToAPictureTooNarrow) {
  Placement p = Place(1920, 1080, 100, 41, 10);
  EXPECT_EQ(p.baseline - 41, 2 * 18);
  EXPECT_EQ(1920 - (p.textX + 100), 2 * 18);

  // A text wider than the picture: the box starts at the left border.
  p = Place(60, 480, 52, 22, 6);
  EXPECT_EQ(p.textX, -8);
  EXPECT_EQ(p.box, (Rect{0, 12, 52, 48}));
  Picture pic = Picture::Filled(60, 480, kCanvasColour);
  ASSERT_FALSE(DrawNumber(pic, "0042", LiberationBold));
  EXPECT_EQ(pic.at(0, 12), kBoxOnCanvas);
  EXPECT_EQ(pic.at(59, 12), kCanvasColour);
}

TEST(Stamp, DrawingBandByBandGivesTheWholePicture) {
  // A picture with a pattern, so every pixel's own value matters.
  Picture whole = Picture::Filled(640, 480, kCanvasColour);
  for (int y = 0; y < whole.height; ++y) {
    for (int x = 0; x < whole.width; ++x) whole.set(x, y, Rgb{uint8_t(x), uint8_t(y), uint8_t(x ^ y)});
  }
  const Picture source = whole;
  ASSERT_FALSE(DrawNumber(whole, "ПК-0014", LiberationBold));

  Result<Stamp> stamp = Stamp::Plan(640, 480, "ПК-0014", LiberationBold);
  ASSERT_TRUE(stamp.ok());
  EXPECT_GE(stamp->touchedRows(), 48);
  EXPECT_LT(stamp->touchedRows(), 480);
  for (int rows : {1, 7, 13, kBandRows}) {
    Picture banded = source;
    for (int top = 0; top < banded.height; top += rows) {
      const int n = std::min(rows, banded.height - top);
      Picture band;
      band.width = banded.width;
      band.height = n;
      band.pixels.assign(banded.row(top), banded.row(top) + band.stride() * n);
      stamp->DrawBand(band, top);
      std::copy(band.pixels.begin(), band.pixels.end(), banded.row(top));
    }
    EXPECT_EQ(banded.pixels, whole.pixels) << rows << " rows a band";
  }
}

TEST(CanvasRows, EveryBandIsTheColour) {
  CanvasRows canvas(5, 1000, kCanvasColour);
  Picture band;
  band.height = 3;
  ASSERT_FALSE(canvas.Read(997, band));
  EXPECT_EQ(band.pixels, Picture::Filled(5, 3, kCanvasColour).pixels);
}

TEST(DarkenBox, BlackThroughCoverage110) {
  Picture pic = Picture::Filled(4, 1, Rgb{255, 128, 0});
  pic.set(3, 0, Rgb{1, 2, 3});
  DarkenBox(pic, Rect{1, -5, 10, 5}, kBoxCoverage);
  EXPECT_EQ(pic.at(0, 0), (Rgb{255, 128, 0}));
  EXPECT_EQ(pic.at(1, 0), (Rgb{145, 73, 0}));
  EXPECT_EQ(pic.at(3, 0), (Rgb{1, 1, 2}));
}

TEST(Face, NumbersOfAnyScriptAndUnknownCharactersDraw) {
  Result<Face> face = LiberationBold(45);
  ASSERT_TRUE(face.ok());
  // П 1472, К 1250, "-" 682 units; a character the font lacks advances as
  // its missing-glyph box, and an invalid byte counts as one character.
  EXPECT_EQ(face->Advance("ПК-0014"), 32 + 27 + 15 + 4 * 25);
  EXPECT_GT(face->Advance("\xF0\x9F\x98\x80"), 0);
  EXPECT_EQ(face->Advance(""), 0);
  Picture pic = Picture::Filled(200, 100, kCanvasColour);
  face->Draw(pic, 150, 50, "\xFF" "ПК", kTextColour);  // runs off the right edge
}

TEST(LoadFace, TakesTheFirstCandidateThatParsesAndNamesTheFolderWhenNoneDoes) {
  std::vector<std::string> asked;
  auto liberationAsSecond = [&](const std::string& file) -> Result<std::string> {
    asked.push_back(file);
    if (file == "arialbd.ttf") return ReadAll(kFontPath);
    return Error::New("файл не найден");
  };
  Result<Face> face = LoadFaceFrom("C:\\Windows\\Fonts", 24, liberationAsSecond);
  ASSERT_TRUE(face.ok()) << face.error().Message();
  EXPECT_EQ(asked, (std::vector<std::string>{"segoeuib.ttf", "arialbd.ttf"}));
  EXPECT_EQ(face->Ascent(), 22);

  struct Case {
    const char* name;
    std::string lastFile;  // what arial.ttf holds; empty: it cannot be read
    std::string message;
  };
  std::string truncated = ReadAll(kFontPath).value_or("").substr(0, 400);
  const Case cases[] = {
      {"unreadable", "", "не нашлось ни одного шрифта в D:\\F: доступ запрещён"},
      {"not a font", "GIF89a....", "не нашлось ни одного шрифта в D:\\F: arial.ttf: файл не разбирается как шрифт TrueType или OpenType"},
      {"truncated", truncated, "не нашлось ни одного шрифта в D:\\F: arial.ttf: файл не разбирается как шрифт TrueType или OpenType"},
  };
  for (const Case& c : cases) {
    auto reader = [&](const std::string& file) -> Result<std::string> {
      if (file == "arial.ttf" && !c.lastFile.empty()) return c.lastFile;
      return Error::New(file == "arial.ttf" ? "доступ запрещён" : "файл не найден");
    };
    Result<Face> none = LoadFaceFrom("D:\\F", 24, reader);
    ASSERT_FALSE(none.ok()) << c.name;
    EXPECT_EQ(none.error().Message(), c.message) << c.name;
  }
}

// The font's bytes with one table's contents patched, found by its tag.
struct FontBytes {
  std::string b;
  size_t U16(size_t at) const { return size_t(uint8_t(b[at])) << 8 | uint8_t(b[at + 1]); }
  void Put16(size_t at, size_t v) {
    b[at] = char(v >> 8);
    b[at + 1] = char(v);
  }
  size_t Table(const char* tag) const {
    for (size_t i = 0, n = U16(4); i < n; ++i) {
      const size_t entry = 12 + i * 16;
      if (b.compare(entry, 4, tag) == 0) return U16(entry + 8) << 16 | U16(entry + 10);
    }
    return 0;
  }
  // Where glyph `g`'s outline starts.
  size_t Glyph(size_t g) const {
    const size_t loca = Table("loca");
    const bool longOffsets = U16(Table("head") + 50) == 1;
    const size_t offset = longOffsets ? (U16(loca + g * 4) << 16 | U16(loca + g * 4 + 2)) : U16(loca + g * 2) * 2;
    return Table("glyf") + offset;
  }
};

TEST(Face, RefusesFontsWhoseTablesLeadOutsideTheFile) {
  const Result<std::string> real = ReadAll(kFontPath);
  ASSERT_TRUE(real.ok());
  struct Case {
    const char* name;
    void (*corrupt)(FontBytes&);
  };
  const Case cases[] = {
      {"glyph offset past the outlines",
       [](FontBytes& f) {
         const size_t loca = f.Table("loca");
         const size_t glyphs = f.U16(f.Table("maxp") + 4);
         const bool longOffsets = f.U16(f.Table("head") + 50) == 1;
         f.Put16(loca + glyphs * (longOffsets ? 4 : 2), 0xFFFF);
       }},
      {"more points than the outline holds",
       [](FontBytes& f) {
         const size_t g = f.Glyph(0);  // the missing glyph: a simple outline
         const size_t contours = f.U16(g);
         f.Put16(g + 10 + (contours - 1) * 2, 0xFFF0);
       }},
      {"instructions longer than the outline",
       [](FontBytes& f) {
         const size_t g = f.Glyph(0);
         f.Put16(g + 10 + f.U16(g) * 2, 0xFFF0);
       }},
      {"a component that contains itself",
       [](FontBytes& f) {
         const size_t g = f.Glyph(0);
         f.Put16(g, 0xFFFF);       // composite
         f.Put16(g + 10, 0x0002);  // byte offsets, last component
         f.Put16(g + 12, 0);       // glyph 0 again
       }},
      {"metrics for more glyphs than the table holds",
       [](FontBytes& f) { f.Put16(f.Table("hhea") + 34, 0xFFFF); }},
  };
  for (const Case& c : cases) {
    FontBytes font{real.value()};
    c.corrupt(font);
    Result<Face> face = Face::Parse(font.b, 24);
    ASSERT_FALSE(face.ok()) << c.name;
    EXPECT_EQ(face.error().Message(), "таблицы шрифта выходят за пределы файла или повреждены") << c.name;
  }
}

TEST(Face, AGlyphPlacedByMatchingPointsDrawsAsTheMissingOne) {
  FontBytes font{ReadAll(kFontPath).value_or("")};
  ASSERT_FALSE(font.b.empty());
  // Glyph 19 is "0" in this font; its outline becomes one component (the
  // space) placed by matching points, which the rasteriser cannot do.
  const size_t g = font.Glyph(19);
  font.Put16(g, 0xFFFF);
  font.Put16(g + 10, 0x0000);  // byte point numbers, last component
  font.Put16(g + 12, 3);
  Result<Face> face = Face::Parse(font.b, 45);
  ASSERT_TRUE(face.ok()) << face.error().Message();
  EXPECT_EQ(face->Advance("0"), face->Advance("\xF0\x9F\x98\x80"));
  EXPECT_EQ(face->Advance("1"), 25);
  Picture pic = Picture::Filled(100, 60, kCanvasColour);
  face->Draw(pic, 10, 50, "0", kTextColour);
}

TEST(Face, RefusesAGlyphMapThatLeadsOutsideItsTable) {
  FontBytes font{ReadAll(kFontPath).value_or("")};
  ASSERT_FALSE(font.b.empty());
  // Every format-4 map: a range shift past its last segment sends the
  // rasteriser's search outside the map.
  const size_t cmap = font.Table("cmap");
  for (size_t i = 0, n = font.U16(cmap + 2); i < n; ++i) {
    const size_t at = cmap + (font.U16(cmap + 4 + i * 8 + 4) << 16 | font.U16(cmap + 4 + i * 8 + 6));
    if (font.U16(at) == 4) font.Put16(at + 12, 0xFFFE);
  }
  Result<Face> face = Face::Parse(font.b, 24);
  ASSERT_FALSE(face.ok());
  EXPECT_EQ(face.error().Message(), "таблица символов шрифта выходит за пределы файла или повреждена");
}

TEST(DrawNumber, AFailedFaceLoadIsReturnedAndThePictureIsUntouched) {
  Picture pic = Picture::Filled(640, 480, kCanvasColour);
  Error err = DrawNumber(pic, "7", [](double) -> Result<Face> { return Error::New("нет шрифта"); });
  EXPECT_EQ(err.Message(), "нет шрифта");
  EXPECT_EQ(pic.pixels, Picture::Filled(640, 480, kCanvasColour).pixels);
}

}  // namespace
