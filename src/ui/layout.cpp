/*
 * Implements the layout tree: boxes and grids pass Attach, DpiChanged, SyncShown and MakeOne down
 * to every child, and answer MinSize by adding their children's minimum sizes to scaled margins
 * and gaps. Place then works top-down, giving each child a rectangle in client pixels, and each
 * child places its own subtree. Visibility changes go through Element::SetVisible, which asks the
 * window for a new layout before native controls are shown or hidden.
 */
#include "ui/layout.h"

#include <algorithm>

#include "ui/window.h"

namespace velmo::ui {

void Element::SetVisible(bool v) {
  if (v == visible_) return;
  visible_ = v;
  // Before Attach, or while the window defers showing, only the flag changes; native visibility is
  // brought in line later by SyncShown.
  if (window_ == nullptr || window_->DeferShown()) return;
  bool parentShown = true;
  // The element's own controls show only if every ancestor is visible too.
  for (Element* p = parent; p != nullptr; p = p->parent) parentShown = parentShown && p->Visible();
  // Placed first, so a control that appears does so where it belongs; an
  // element that keeps its place is already there.
  if (!keepsPlace) window_->Relayout();
  SyncShown(parentShown);
}

ElementPtr FixedSpace(int size) { return std::make_unique<Spacer>(size, false); }
ElementPtr Expanding() { return std::make_unique<Spacer>(0, true); }

Size Spacer::MinSize() {
  UINT dpi = window_ ? window_->dpi() : 96;
  int px = Scale(fixed_, dpi);
  return vertical_ ? Size{0, px} : Size{px, 0};
}

// ---- Box ----

Box::Box(Dir dir, BoxOptions opts, std::vector<ElementPtr> children)
    : dir_(dir), opts_(opts), children_(std::move(children)) {
  for (auto& c : children_) {
    c->parent = this;
    // A spacer measures along its box, so a FixedSpace(10) in a row is 10 wide and 0 tall.
    if (auto* s = dynamic_cast<Spacer*>(c.get())) s->SetDirection(dir_ == Dir::Vertical);
  }
}

void Box::Attach(Window& window) {
  Element::Attach(window);
  for (auto& c : children_) c->Attach(window);
}

void Box::DpiChanged() {
  for (auto& c : children_) c->DpiChanged();
}

void Box::SyncShown(bool parentShown) {
  for (auto& c : children_) c->SyncShown(parentShown && visible_);
}

bool Box::MakeOne() {
  for (auto& c : children_) {
    if (c->MakeOne()) return true;
  }
  return false;
}

Size Box::MinSize() {
  UINT dpi = window_ ? window_->dpi() : 96;
  int gap = Scale(opts_.spacing, dpi), margin = Scale(opts_.margins, dpi);
  int along = 0, across = 0, shown = 0;
  for (auto& c : children_) {
    if (!c->TakesSpace()) continue;
    Size s = c->MinSize();
    bool spacer = dynamic_cast<Spacer*>(c.get()) != nullptr;
    // A gap goes before each shown child after the first, except spacers, whose own size stands in
    // for the gap; at 192 dpi the default spacing 7 becomes 14 pixels.
    if (shown++ > 0 && !spacer) along += gap;
    along += dir_ == Dir::Vertical ? s.h : s.w;
    across = std::max(across, dir_ == Dir::Vertical ? s.w : s.h);
  }
  Size out = dir_ == Dir::Vertical ? Size{across, along} : Size{along, across};
  out.w += 2 * margin;
  out.h += 2 * margin;
  return out;
}

void Box::Place(RECT r) {
  UINT dpi = window_ ? window_->dpi() : 96;
  int gap = Scale(opts_.spacing, dpi), margin = Scale(opts_.margins, dpi);
  RECT inner{r.left + margin, r.top + margin, r.right - margin, r.bottom - margin};
  bool vertical = dir_ == Dir::Vertical;
  int avail = vertical ? inner.bottom - inner.top : inner.right - inner.left;
  int cross = vertical ? inner.right - inner.left : inner.bottom - inner.top;

  struct Item {
    Element* e;
    Size min;
    int gapBefore;
  };
  std::vector<Item> items;
  int used = 0, stretchSum = 0;
  for (auto& c : children_) {
    if (!c->TakesSpace()) continue;
    bool spacer = dynamic_cast<Spacer*>(c.get()) != nullptr;
    int g = (!items.empty() && !spacer) ? gap : 0;
    Size s = c->MinSize();
    items.push_back({c.get(), s, g});
    used += g + (vertical ? s.h : s.w);
    stretchSum += c->stretch;
  }
  // When the space is short, extra is 0: children get their minimum lengths and the last ones run
  // past the inner rectangle.
  int extra = std::max(0, avail - used);
  int pos = vertical ? inner.top : inner.left;
  int given = 0, stretchSeen = 0;
  for (auto& it : items) {
    pos += it.gapBefore;
    int len = vertical ? it.min.h : it.min.w;
    if (stretchSum > 0 && it.e->stretch > 0) {
      // Hand out the extra space by stretch factor; the last one takes the rounding.
      stretchSeen += it.e->stretch;
      // Shares are cumulative, so rounding never loses a pixel: with extra 100 and stretches 1 and
      // 2, the first gets MulDiv(100,1,3)=33 and the second MulDiv(100,3,3)-33=67.
      int share = MulDiv(extra, stretchSeen, stretchSum) - given;
      given += share;
      len += share;
    }
    // Columns stretch fill-across children to the full width; rows keep every
    // child at its own height, centred, so texts of labels and fields line up.
    int crossLen = vertical ? (it.e->fillCross ? cross : std::min(cross, it.min.w)) : std::min(cross, it.min.h);
    RECT cr;
    if (vertical) {
      cr = RECT{inner.left, pos, inner.left + crossLen, pos + len};
    } else {
      // Rows centre their items vertically.
      int top = inner.top + (cross - crossLen) / 2;
      cr = RECT{pos, top, pos + len, top + crossLen};
    }
    it.e->Place(cr);
    pos += len;
  }
}

// ---- Grid ----

Grid::Grid(int columns, BoxOptions opts, std::vector<ElementPtr> children)
    : columns_(columns), opts_(opts), children_(std::move(children)) {
  for (auto& c : children_) c->parent = this;
}

void Grid::Attach(Window& window) {
  Element::Attach(window);
  for (auto& c : children_) c->Attach(window);
}

void Grid::DpiChanged() {
  for (auto& c : children_) c->DpiChanged();
}

void Grid::SyncShown(bool parentShown) {
  for (auto& c : children_) c->SyncShown(parentShown && visible_);
}

bool Grid::MakeOne() {
  for (auto& c : children_) {
    if (c->MakeOne()) return true;
  }
  return false;
}

void Grid::Measure(std::vector<int>& colW, std::vector<int>& rowH) {
  // Rows round up: 5 children in 2 columns make 3 rows, the last one half empty.
  size_t rows = (children_.size() + static_cast<size_t>(columns_) - 1) / static_cast<size_t>(columns_);
  colW.assign(static_cast<size_t>(columns_), 0);
  rowH.assign(rows, 0);
  for (size_t i = 0; i < children_.size(); ++i) {
    // Hidden children that don't keep their place still hold their cell, so the others don't
    // shift; they only add no size to it.
    if (!children_[i]->TakesSpace()) continue;
    Size s = children_[i]->MinSize();
    size_t col = i % static_cast<size_t>(columns_), row = i / static_cast<size_t>(columns_);
    colW[col] = std::max(colW[col], s.w);
    rowH[row] = std::max(rowH[row], s.h);
  }
}

Size Grid::MinSize() {
  UINT dpi = window_ ? window_->dpi() : 96;
  int gap = Scale(opts_.spacing, dpi), margin = Scale(opts_.margins, dpi);
  std::vector<int> colW, rowH;
  Measure(colW, rowH);
  Size out{2 * margin, 2 * margin};
  for (size_t c = 0; c < colW.size(); ++c) out.w += colW[c] + (c ? gap : 0);
  for (size_t r = 0; r < rowH.size(); ++r) out.h += rowH[r] + (r ? gap : 0);
  return out;
}

void Grid::Place(RECT r) {
  UINT dpi = window_ ? window_->dpi() : 96;
  int gap = Scale(opts_.spacing, dpi), margin = Scale(opts_.margins, dpi);
  std::vector<int> colW, rowH;
  Measure(colW, rowH);
  int width = r.right - r.left - 2 * margin;
  int fixed = 0;
  // Every column but the last keeps its measured width plus one gap; the last takes the rest, e.g.
  // width 400 with columns of 80 and 100 and gap 7 gives the last max(100, 313) = 313.
  for (size_t c = 0; c + 1 < colW.size(); ++c) fixed += colW[c] + gap;
  colW.back() = std::max(colW.back(), width - fixed);
  int y = r.top + margin;
  for (size_t row = 0; row < rowH.size(); ++row) {
    int x = r.left + margin;
    for (size_t col = 0; col < colW.size(); ++col) {
      size_t i = row * colW.size() + col;
      if (i >= children_.size()) break;
      Element* e = children_[i].get();
      Size s = e->MinSize();
      // Cells centre their content vertically, so labels line up with fields.
      int h = s.h, top = y + (rowH[row] - s.h) / 2;
      int w = e->fillCross ? colW[col] : std::min(colW[col], s.w);
      e->Place(RECT{x, top, x + w, top + h});
      x += colW[col] + gap;
    }
    y += rowH[row] + gap;
  }
}

}  // namespace velmo::ui
