#include "wallpaper/face.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include <stb/stb_truetype.h>

#include "core/format.h"
#include "core/text.h"

namespace velmo::wallpaper {

namespace {

uint32_t BigEndian32(const std::string& b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// The sfnt table directory lies within the file and names the tables the
// rasteriser reads first. stb_truetype takes no length and would read past
// the end of a truncated or foreign file.
bool TableDirectoryFits(const std::string& b) {
  if (b.size() < 12) return false;
  const uint32_t version = BigEndian32(b, 0);
  if (version != 0x00010000 && version != 0x4F54544F /* OTTO */ && version != 0x74727565 /* true */) {
    return false;
  }
  const size_t tables = static_cast<size_t>(static_cast<uint8_t>(b[4])) << 8 | static_cast<uint8_t>(b[5]);
  if (12 + tables * 16 > b.size()) return false;
  bool head = false, hhea = false, hmtx = false, cmap = false, outlines = false, loca = false, glyf = false;
  for (size_t i = 0; i < tables; ++i) {
    const size_t entry = 12 + i * 16;
    const std::string tag = b.substr(entry, 4);
    const uint64_t offset = BigEndian32(b, entry + 8);
    const uint64_t length = BigEndian32(b, entry + 12);
    if (offset + length > b.size()) return false;
    if (tag == "head") head = length >= 54;
    if (tag == "hhea") hhea = length >= 36;
    if (tag == "hmtx") hmtx = true;
    if (tag == "cmap") cmap = length >= 4;
    if (tag == "loca") loca = true;
    if (tag == "glyf") glyf = true;
    if (tag == "CFF ") outlines = true;
  }
  return head && hhea && hmtx && cmap && (outlines || (loca && glyf));
}

}  // namespace

struct Face::Impl {
  std::string bytes;  // stb_truetype points into these
  stbtt_fontinfo info{};
  float scale = 0;

  // Glyph indices of `text`, one per code point.
  std::vector<int> Glyphs(std::string_view text) const {
    std::vector<int> out;
    for (size_t i = 0; i < text.size();) {
      char32_t cp = text::DecodeRune(text, i);
      out.push_back(stbtt_FindGlyphIndex(&info, static_cast<int>(cp)));
    }
    return out;
  }
  int AdvanceOf(int glyph) const {
    int advance = 0, bearing = 0;
    stbtt_GetGlyphHMetrics(&info, glyph, &advance, &bearing);
    return static_cast<int>(std::lround(advance * scale));
  }
  int KernOf(int prev, int glyph) const {
    return static_cast<int>(std::lround(stbtt_GetGlyphKernAdvance(&info, prev, glyph) * scale));
  }
};

Face::Face(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Face::Face(Face&&) noexcept = default;
Face& Face::operator=(Face&&) noexcept = default;
Face::~Face() = default;

Result<Face> Face::Parse(std::string bytes, double size) {
  auto impl = std::make_unique<Impl>();
  impl->bytes = std::move(bytes);
  const auto* data = reinterpret_cast<const unsigned char*>(impl->bytes.data());
  if (!TableDirectoryFits(impl->bytes) || stbtt_InitFont(&impl->info, data, 0) == 0) {
    return Error::New("файл не разбирается как шрифт TrueType или OpenType");
  }
  impl->scale = stbtt_ScaleForMappingEmToPixels(&impl->info, static_cast<float>(size));
  return Face(std::move(impl));
}

int Face::Ascent() const {
  int ascent = 0, descent = 0, gap = 0;
  stbtt_GetFontVMetrics(&impl_->info, &ascent, &descent, &gap);
  return static_cast<int>(std::ceil(ascent * impl_->scale));
}

int Face::Descent() const {
  int ascent = 0, descent = 0, gap = 0;
  stbtt_GetFontVMetrics(&impl_->info, &ascent, &descent, &gap);
  return static_cast<int>(std::ceil(-descent * impl_->scale));
}

int Face::Advance(std::string_view text) const {
  int width = 0, prev = -1;
  for (int g : impl_->Glyphs(text)) {
    if (prev >= 0) width += impl_->KernOf(prev, g);
    width += impl_->AdvanceOf(g);
    prev = g;
  }
  return width;
}

void Face::Draw(Picture& pic, int x, int baseline, std::string_view text, Rgb colour) const {
  const Rect bounds{0, 0, pic.width, pic.height};
  std::vector<unsigned char> coverage;
  int pen = x, prev = -1;
  for (int g : impl_->Glyphs(text)) {
    if (prev >= 0) pen += impl_->KernOf(prev, g);
    prev = g;
    int gx0 = 0, gy0 = 0, gx1 = 0, gy1 = 0;
    stbtt_GetGlyphBitmapBox(&impl_->info, g, impl_->scale, impl_->scale, &gx0, &gy0, &gx1, &gy1);
    const int w = gx1 - gx0, h = gy1 - gy0;
    if (w > 0 && h > 0) {
      coverage.assign(static_cast<size_t>(w) * static_cast<size_t>(h), 0);
      stbtt_MakeGlyphBitmap(&impl_->info, coverage.data(), w, h, w, impl_->scale, impl_->scale, g);
      const Rect glyph{pen + gx0, baseline + gy0, pen + gx1, baseline + gy1};
      const Rect area = glyph.intersect(bounds);
      for (int py = area.y0; py < area.y1; ++py) {
        uint8_t* p = pic.row(py) + static_cast<size_t>(area.x0) * 3;
        const unsigned char* c = coverage.data() + static_cast<size_t>(py - glyph.y0) * static_cast<size_t>(w) +
                                 static_cast<size_t>(area.x0 - glyph.x0);
        for (int px = area.x0; px < area.x1; ++px, p += 3, ++c) {
          const int a = *c;
          p[0] = static_cast<uint8_t>((colour.b * a + p[0] * (255 - a) + 127) / 255);
          p[1] = static_cast<uint8_t>((colour.g * a + p[1] * (255 - a) + 127) / 255);
          p[2] = static_cast<uint8_t>((colour.r * a + p[2] * (255 - a) + 127) / 255);
        }
      }
    }
    pen += impl_->AdvanceOf(g);
  }
}

Result<Face> LoadFaceFrom(const std::string& folder, double size, const FontReader& read) {
  Error last;
  for (const char* file : kFontCandidates) {
    Result<std::string> bytes = read(file);
    if (!bytes.ok()) {
      last = bytes.error();
      continue;
    }
    Result<Face> face = Face::Parse(std::move(bytes).value(), size);
    if (face.ok()) return face;
    last = Errorf("%s: %w", file, face.error());
  }
  return Errorf("не нашлось ни одного шрифта в %s: %w", folder, last);
}

}  // namespace velmo::wallpaper
