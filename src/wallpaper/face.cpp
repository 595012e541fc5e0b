#include "wallpaper/face.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include <stb/stb_truetype.h>

#include "core/format.h"
#include "core/text.h"

namespace velmo::wallpaper {

namespace {

// What stb_truetype reads while measuring and drawing, checked against the
// file before it is trusted with it. stb_truetype takes no length: every
// count and offset in the tables below steers a read, so each one is walked
// here the way the rasteriser walks it, with bounds.
class FontCheck {
 public:
  explicit FontCheck(const std::string& b) : b_(b) {}

  // The table directory: the first entry of each tag (as the rasteriser
  // looks them up), each inside the file.
  bool ReadDirectory() {
    if (b_.size() < 12) return false;
    const uint32_t version = U32(0);
    if (version != 0x00010000 && version != 0x4F54544F /* OTTO */ && version != 0x74727565 /* true */) {
      return false;
    }
    const size_t tables = U16(4);
    if (12 + tables * 16 > b_.size()) return false;
    for (size_t i = 0; i < tables; ++i) {
      const size_t entry = 12 + i * 16;
      const uint64_t offset = U32(entry + 8), length = U32(entry + 12);
      if (offset + length > b_.size()) return false;
      tables_.emplace(b_.substr(entry, 4), Span{static_cast<size_t>(offset), static_cast<size_t>(offset + length)});
    }
    return true;
  }

  // Everything but the glyph map, which is checked once the rasteriser has
  // chosen its subtable.
  bool Tables() {
    const Span* head = Find("head");
    const Span* hhea = Find("hhea");
    const Span* hmtx = Find("hmtx");
    const Span* maxp = Find("maxp");
    const Span* cmap = Find("cmap");
    if (!head || head->size() < 54 || !hhea || hhea->size() < 36 || !hmtx || !maxp || maxp->size() < 6 || !cmap ||
        cmap->size() < 4) {
      return false;
    }
    if (cmap->begin + 4 + size_t{U16(cmap->begin + 2)} * 8 > cmap->end) return false;
    glyphs_ = U16(maxp->begin + 4);
    // Horizontal metrics: a glyph past the long entries reads the last long
    // entry and then its own short one.
    const size_t longMetrics = U16(hhea->begin + 34);
    if (longMetrics == 0) return false;
    const size_t shortMetrics = glyphs_ > longMetrics ? glyphs_ - longMetrics : 0;
    if (longMetrics * 4 + shortMetrics * 2 > hmtx->size()) return false;
    if (const Span* kern = Find("kern"); kern && !Kern(*kern)) return false;
    if (const Span* gpos = Find("GPOS"); gpos && !Gpos(*gpos)) return false;
    const Span* glyf = Find("glyf");
    // CFF outlines are read through a buffer the rasteriser sizes at 512 MB,
    // not at the table; the candidate fonts all carry TrueType outlines.
    if (!glyf) return false;
    const Span* loca = Find("loca");
    if (!loca) return false;
    return Outlines(U16(head->begin + 50), *loca, *glyf);
  }

  // The glyph map subtable at `at`, which the rasteriser picked.
  bool GlyphMap(size_t at) const {
    const Span* cmap = Find("cmap");
    if (!cmap || at < cmap->begin || at + 4 > cmap->end) return false;
    const size_t end = cmap->end;
    switch (U16(at)) {
      case 0:
        return at + U16(at + 2) <= end;
      case 6:
        return at + 10 <= end && at + 10 + size_t{U16(at + 8)} * 2 <= end;
      case 12:
      case 13:
        return at + 16 <= end && at + 16 + uint64_t{U32(at + 12)} * 12 <= end;
      case 4: {
        if (at + 14 > end) return false;
        const size_t segments = U16(at + 6) >> 1;
        if (segments == 0 || at + 16 + segments * 8 > end) return false;
        // The binary search steps by the header's own figures; the farthest
        // segment it can reach must exist.
        size_t range = U16(at + 8) >> 1, reach = U16(at + 12) >> 1;
        for (size_t steps = std::min<size_t>(U16(at + 10), 16); steps > 0; --steps) reach += (range >>= 1);
        if (reach >= segments) return false;
        for (size_t i = 0; i < segments; ++i) {
          const size_t last = U16(at + 14 + i * 2), first = U16(at + 16 + segments * 2 + i * 2);
          const size_t rangeAt = at + 16 + segments * 6 + i * 2;
          const size_t offset = U16(rangeAt);
          if (offset != 0 && first <= last && rangeAt + offset + (last - first) * 2 + 2 > end) return false;
        }
        return true;
      }
      default:
        return false;  // formats the rasteriser does not read stop it outright
    }
  }

  size_t glyphs() const { return glyphs_; }
  // False for an outline the rasteriser cannot place.
  bool Drawable(size_t g) const { return g < glyphs_ && (drawable_.empty() || drawable_[g]); }

 private:
  struct Span {
    size_t begin = 0, end = 0;
    size_t size() const { return end - begin; }
  };
  static constexpr int kMaxComponentDepth = 8;
  static constexpr int kUnchecked = -2, kChecking = -3;

  uint32_t U16(size_t at) const {
    return static_cast<uint32_t>(static_cast<uint8_t>(b_[at])) << 8 | static_cast<uint8_t>(b_[at + 1]);
  }
  uint32_t U32(size_t at) const { return U16(at) << 16 | U16(at + 2); }
  const Span* Find(const char* tag) const {
    auto it = tables_.find(tag);
    return it == tables_.end() ? nullptr : &it->second;
  }

  bool Kern(const Span& t) const {
    // Only the first subtable is read, and only when it is horizontal.
    if (t.size() < 4) return false;
    if (U16(t.begin + 2) < 1) return true;
    if (t.size() < 10) return false;
    if (U16(t.begin + 8) != 1) return true;
    if (t.size() < 18) return false;
    return t.begin + 18 + size_t{U16(t.begin + 10)} * 6 <= t.end;
  }

  bool Gpos(const Span& t) const {
    auto fits = [&](size_t at, size_t n) { return at >= t.begin && at + n <= t.end; };
    if (!fits(t.begin, 4)) return false;
    if (U16(t.begin) != 1 || U16(t.begin + 2) != 0) return true;  // not read further
    if (!fits(t.begin, 10)) return false;
    const size_t list = t.begin + U16(t.begin + 8);
    if (!fits(list, 2) || !fits(list, 2 + size_t{U16(list)} * 2)) return false;
    for (size_t i = 0, lookups = U16(list); i < lookups; ++i) {
      const size_t lookup = list + U16(list + 2 + i * 2);
      if (!fits(lookup, 6)) return false;
      if (U16(lookup) != 2) continue;
      const size_t subtables = U16(lookup + 4);
      if (!fits(lookup, 6 + subtables * 2)) return false;
      for (size_t s = 0; s < subtables; ++s) {
        const size_t sub = lookup + U16(lookup + 6 + s * 2);
        if (!fits(sub, 8)) return false;
        // The largest index the coverage table can give.
        const size_t coverage = sub + U16(sub + 2);
        if (!fits(coverage, 4)) return false;
        size_t maxIndex = 0;
        bool covers = false;
        if (U16(coverage) == 1) {
          const size_t n = U16(coverage + 2);
          if (!fits(coverage, 4 + n * 2)) return false;
          covers = n > 0;
          maxIndex = n > 0 ? n - 1 : 0;
        } else if (U16(coverage) == 2) {
          const size_t n = U16(coverage + 2);
          if (!fits(coverage, 4 + n * 6)) return false;
          for (size_t r = 0; r < n; ++r) {
            const size_t rec = coverage + 4 + r * 6;
            const size_t first = U16(rec), last = U16(rec + 2), start = U16(rec + 4);
            if (last >= first) {
              covers = true;
              maxIndex = std::max(maxIndex, start + last - first);
            }
          }
        } else {
          continue;  // not read past the format
        }
        if (!covers || U16(sub + 4) != 4 || U16(sub + 6) != 0) continue;
        if (U16(sub) == 1) {
          // The pair set offset is read before its index is checked.
          if (!fits(sub, 10 + (maxIndex + 1) * 2)) return false;
          // The count of a pair set is read before the index is checked.
          for (size_t p = 0; p <= maxIndex; ++p) {
            const size_t set = sub + U16(sub + 10 + p * 2);
            if (!fits(set, 2)) return false;
            if (p < U16(sub + 8) && !fits(set, 2 + size_t{U16(set)} * 4)) return false;
          }
        } else if (U16(sub) == 2) {
          if (!fits(sub, 16)) return false;
          for (size_t at : {sub + U16(sub + 8), sub + U16(sub + 10)}) {
            if (!fits(at, 4)) return false;
            if (U16(at) == 1 && !fits(at, 6)) return false;
            if (U16(at) == 1 && !fits(at, 6 + size_t{U16(at + 4)} * 2)) return false;
            if (U16(at) == 2 && !fits(at, 4 + size_t{U16(at + 2)} * 6)) return false;
          }
          if (!fits(sub, 16 + size_t{U16(sub + 12)} * U16(sub + 14) * 2)) return false;
        }
      }
    }
    return true;
  }

  // Every glyph's outline, so that any text the number holds is safe.
  bool Outlines(uint32_t locaFormat, const Span& loca, const Span& glyf) {
    if (locaFormat > 1) return true;  // the rasteriser reads no outlines then
    const size_t entry = locaFormat == 0 ? 2 : 4;
    if ((glyphs_ + 1) * entry > loca.size()) return false;
    ranges_.resize(glyphs_);
    for (size_t g = 0; g < glyphs_; ++g) {
      const size_t at = loca.begin + g * entry;
      const uint64_t from = locaFormat == 0 ? uint64_t{U16(at)} * 2 : U32(at);
      const uint64_t to = locaFormat == 0 ? uint64_t{U16(at + entry)} * 2 : U32(at + entry);
      if (to < from || to > glyf.size()) return false;
      ranges_[g] = Span{glyf.begin + static_cast<size_t>(from), glyf.begin + static_cast<size_t>(to)};
    }
    height_.assign(glyphs_, kUnchecked);
    drawable_.assign(glyphs_, true);
    for (size_t g = 0; g < glyphs_; ++g) {
      if (Glyph(g) < 0) return false;
    }
    return glyphs_ == 0 || drawable_[0];
  }

  // How deep one outline's components nest (0 for a simple outline), or -1
  // when it is unsound. The rasteriser recurses into components without a
  // bound, so cycles and deep chains are refused.
  int Glyph(size_t g) {
    if (g >= glyphs_) return -1;
    if (height_[g] == kChecking) return -1;
    if (height_[g] != kUnchecked) return height_[g];
    height_[g] = kChecking;
    const int h = Outline(g);
    height_[g] = h > kMaxComponentDepth ? -1 : h;
    return height_[g];
  }

  int Outline(size_t g) {
    const Span& r = ranges_[g];
    if (r.size() == 0) return 0;  // an empty glyph is never read
    if (r.size() < 10) return -1;
    auto fits = [&](size_t at, size_t n) { return at + n <= r.end; };
    const int contours = static_cast<int16_t>(U16(r.begin));
    if (contours > 0) {
      const size_t ends = r.begin + 10;
      if (!fits(ends, size_t(contours) * 2 + 2)) return -1;
      const size_t points = size_t{U16(ends + (size_t(contours) - 1) * 2)} + 1;
      size_t at = ends + size_t(contours) * 2;
      at += 2 + U16(at);
      // Flags with their repeat counts, then x and y coordinates whose size
      // each flag sets.
      std::vector<uint8_t> flags;
      flags.reserve(points);
      while (flags.size() < points) {
        if (!fits(at, 1)) return -1;
        const uint8_t flag = static_cast<uint8_t>(b_[at++]);
        size_t repeat = 0;
        if (flag & 8) {
          if (!fits(at, 1)) return -1;
          repeat = static_cast<uint8_t>(b_[at++]);
        }
        for (size_t i = 0; i <= repeat && flags.size() < points; ++i) flags.push_back(flag);
      }
      for (uint8_t shortBit : {uint8_t{2}, uint8_t{4}}) {
        const uint8_t sameBit = static_cast<uint8_t>(shortBit << 3);
        for (uint8_t flag : flags) at += (flag & shortBit) ? 1 : (flag & sameBit) ? 0 : 2;
      }
      return at <= r.end ? 0 : -1;
    }
    if (contours < 0) {
      size_t at = r.begin + 10;
      int height = 0;
      for (bool more = true; more;) {
        if (!fits(at, 4)) return -1;
        const uint32_t flags = U16(at);
        const size_t component = U16(at + 2);
        at += 4;
        // Components placed by matching points are a sound part of the
        // format the rasteriser cannot place: such a glyph draws as the
        // missing one.
        if (!(flags & 2)) drawable_[g] = false;
        at += (flags & 1) ? 4 : 2;
        at += (flags & 8) ? 2 : (flags & 64) ? 4 : (flags & 128) ? 8 : 0;
        if (!fits(at, 0)) return -1;
        const int h = Glyph(component);
        if (h < 0) return -1;
        if (!drawable_[component]) drawable_[g] = false;
        height = std::max(height, h + 1);
        more = flags & 32;
      }
      return height;
    }
    return 0;
  }

  const std::string& b_;
  std::map<std::string, Span> tables_;
  size_t glyphs_ = 0;
  std::vector<Span> ranges_;
  std::vector<int> height_;
  std::vector<bool> drawable_;
};

}  // namespace

struct Face::Impl {
  std::string bytes;  // stb_truetype points into these
  stbtt_fontinfo info{};
  float scale = 0;
  // Indices past the outlines, and outlines the rasteriser cannot place,
  // read as the missing glyph.
  std::vector<bool> drawable;

  // Glyph indices of `text`, one per code point.
  std::vector<int> Glyphs(std::string_view text) const {
    std::vector<int> out;
    for (size_t i = 0; i < text.size();) {
      char32_t cp = text::DecodeRune(text, i);
      const int glyph = stbtt_FindGlyphIndex(&info, static_cast<int>(cp));
      out.push_back(glyph >= 0 && static_cast<size_t>(glyph) < drawable.size() && drawable[glyph] ? glyph : 0);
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
  FontCheck check(impl->bytes);
  if (!check.ReadDirectory()) return Error::New("файл не разбирается как шрифт TrueType или OpenType");
  // Checked before the rasteriser reads anything but the directory.
  if (!check.Tables()) return Error::New("таблицы шрифта выходят за пределы файла или повреждены");
  if (stbtt_InitFont(&impl->info, data, 0) == 0) {
    return Error::New("файл не разбирается как шрифт TrueType или OpenType");
  }
  if (!check.GlyphMap(static_cast<size_t>(impl->info.index_map))) {
    return Error::New("таблица символов шрифта выходит за пределы файла или повреждена");
  }
  impl->drawable.resize(check.glyphs());
  for (size_t g = 0; g < check.glyphs(); ++g) impl->drawable[g] = check.Drawable(g);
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
