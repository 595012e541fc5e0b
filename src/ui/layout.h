// Layout elements: every element reports its minimum size for a DPI, boxes
// hand out the rest by stretch factor, and the whole tree is placed again on
// resize, DPI change and whenever something is shown or hidden. Hidden
// elements take no space, unless they keep their place. Sizes given by page
// code are in 96-dpi units.
#pragma once

#include <windows.h>

#include <memory>
#include <vector>

namespace velmo::ui {

class Window;

struct Size {
  int w = 0, h = 0;
};

// 96-dpi units -> pixels at `dpi`.
inline int Scale(int v, UINT dpi) { return MulDiv(v, static_cast<int>(dpi), 96); }

// The toolkit's default margins and spacing (Windows dialog spacing guidance).
inline constexpr int kDefaultMargin = 11;
inline constexpr int kDefaultSpacing = 7;

class Element {
 public:
  virtual ~Element() = default;
  Element() = default;
  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;

  // Creates the native controls under `window` (called once, on the window thread).
  virtual void Attach(Window& window) { window_ = &window; }
  // Minimum size in pixels at the window's current DPI.
  virtual Size MinSize() = 0;
  // Places the element inside `r` (pixels, client coordinates).
  virtual void Place(RECT r) = 0;
  // Brings native visibility in line with the element's own flag and its parents'.
  virtual void SyncShown(bool parentShown) { (void)parentShown; }
  // Makes the native control of the first element of this subtree that has
  // none, hidden; false when every one has its control.
  virtual bool MakeOne() { return false; }
  // Fonts and cached sizes depend on DPI.
  virtual void DpiChanged() {}

  // Own visibility; a hidden element takes no space and hides its subtree.
  bool Visible() const { return visible_; }
  void SetVisible(bool v);
  // Whether the element takes its space in the layout, shown or not.
  bool TakesSpace() const { return visible_ || keepsPlace; }

  // A hidden element that keeps its place: showing or hiding it moves
  // nothing else, so it costs no layout (a row that comes and goes often).
  bool keepsPlace = false;

  // Share of extra space along the parent box's direction (0: none).
  int stretch = 0;
  // Whether the element fills the parent's cross direction (labels, edits,
  // lists) or keeps its own size (buttons, check boxes).
  bool fillCross = true;

  Element* parent = nullptr;

 protected:
  Window* window_ = nullptr;
  bool visible_ = true;
};

using ElementPtr = std::unique_ptr<Element>;

struct BoxOptions {
  int margins = kDefaultMargin;
  int spacing = kDefaultSpacing;
};

// A vertical or horizontal box of elements.
class Box : public Element {
 public:
  enum class Dir { Vertical, Horizontal };
  Box(Dir dir, BoxOptions opts, std::vector<ElementPtr> children);

  void Attach(Window& window) override;
  Size MinSize() override;
  void Place(RECT r) override;
  void SyncShown(bool parentShown) override;
  bool MakeOne() override;
  void DpiChanged() override;

  const std::vector<ElementPtr>& Children() const { return children_; }

 private:
  Dir dir_;
  BoxOptions opts_;
  std::vector<ElementPtr> children_;
};

// A grid filled row by row; the last column takes the extra width.
class Grid : public Element {
 public:
  Grid(int columns, BoxOptions opts, std::vector<ElementPtr> children);

  void Attach(Window& window) override;
  Size MinSize() override;
  void Place(RECT r) override;
  void SyncShown(bool parentShown) override;
  bool MakeOne() override;
  void DpiChanged() override;

 private:
  void Measure(std::vector<int>& colW, std::vector<int>& rowH);
  int columns_;
  BoxOptions opts_;
  std::vector<ElementPtr> children_;
};

// Empty space: fixed (a set size) or expanding (takes the extra space).
class Spacer : public Element {
 public:
  Spacer(int fixed, bool expanding) : fixed_(fixed) { stretch = expanding ? 1 : 0; }
  Size MinSize() override;
  void Place(RECT) override {}
  void SetDirection(bool vertical) { vertical_ = vertical; }

 private:
  int fixed_;
  bool vertical_ = true;
};

// Builders that read like a page description.
template <class... E>
ElementPtr VBox(BoxOptions opts, E&&... children) {
  std::vector<ElementPtr> list;
  (list.emplace_back(std::forward<E>(children)), ...);
  return std::make_unique<Box>(Box::Dir::Vertical, opts, std::move(list));
}
template <class... E>
ElementPtr HBox(BoxOptions opts, E&&... children) {
  std::vector<ElementPtr> list;
  (list.emplace_back(std::forward<E>(children)), ...);
  return std::make_unique<Box>(Box::Dir::Horizontal, opts, std::move(list));
}
template <class... E>
ElementPtr GridBox(int columns, BoxOptions opts, E&&... children) {
  std::vector<ElementPtr> list;
  (list.emplace_back(std::forward<E>(children)), ...);
  return std::make_unique<Grid>(columns, opts, std::move(list));
}
inline constexpr BoxOptions kZeroMargins{0, kDefaultSpacing};

ElementPtr FixedSpace(int size);
ElementPtr Expanding();

// Gives an element a stretch factor and keeps a non-owning reference to it.
template <class T>
std::unique_ptr<T> Stretch(std::unique_ptr<T> e, int factor) {
  e->stretch = factor;
  return e;
}
template <class T>
std::unique_ptr<T> Store(std::unique_ptr<T> e, T** slot) {
  if (slot) *slot = e.get();
  return e;
}
template <class T>
std::unique_ptr<T> Hidden(std::unique_ptr<T> e) {
  e->SetVisible(false);
  return e;
}
template <class T>
std::unique_ptr<T> KeepPlace(std::unique_ptr<T> e) {
  e->keepsPlace = true;
  return e;
}

}  // namespace velmo::ui
