#include "ui/controls.h"

#include <commctrl.h>

#include <algorithm>
#include <optional>

#include "core/text.h"
#include "ui/window.h"
#include "win/wide.h"

namespace velmo::ui {
namespace {

// Padding around text inside controls, in 96-dpi units.
constexpr int kEditPadY = 7;
constexpr int kEditMinWidth = 120;
constexpr int kButtonPadX = 24;
constexpr int kButtonHeight = 23;
constexpr int kCheckGap = 6;
constexpr int kCheckBox = 13;
constexpr int kListMinWidth = 160;
constexpr int kListMinHeight = 64;
constexpr int kProgressHeight = 16;
constexpr int kProgressSteps = 1000;  // the bar's range: tenths of a percent
constexpr UINT kMarqueeMs = 30;       // step of an indeterminate bar
constexpr int kComboArrow = 24;
constexpr int kComboDropRows = 8;

std::wstring ToCrLf(const std::string& s) {
  std::wstring w = win::Wide(s), out;
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] == L'\n' && (i == 0 || w[i - 1] != L'\r')) out += L'\r';
    out += w[i];
  }
  return out;
}

}  // namespace

Control::Control(const wchar_t* cls, DWORD style, DWORD exStyle, std::string text, FontSpec font, Size minSize)
    : cls_(cls), style_(style), exStyle_(exStyle), text_(std::move(text)), font_(font), min_(minSize) {}

Control::~Control() {
  if (hwnd_ != nullptr && IsWindow(hwnd_)) DestroyWindow(hwnd_);
}

void Control::Attach(Window& window) {
  // The native control is made when it is first shown: hidden pages cost
  // nothing until the engineer gets to them, so the window opens sooner.
  Element::Attach(window);
}

void Control::Realize(bool visible) {
  Window& window = *window_;
  DWORD style = style_ | WS_CHILD | (visible ? WS_VISIBLE : 0) | (enabled_ ? 0 : WS_DISABLED);
  // Made where the last layout put it, so a new control is not moved at once.
  const RECT& r = placed_;
  hwnd_ = CreateWindowExW(exStyle_, cls_, ToCrLf(text_).c_str(), style, r.left, r.top, r.right - r.left,
                          r.bottom - r.top, window.hwnd(), nullptr, GetModuleHandleW(nullptr), nullptr);
  if (hwnd_ == nullptr) return;
  SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(window.Font(font_)), FALSE);
  Created();
}

void Control::DpiChanged() {
  extentDpi_ = 0;
  if (hwnd_ && window_) SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(window_->Font(font_)), TRUE);
}

void Control::Place(RECT r) {
  // Layout runs on every show, hide and text change; a control that stays
  // where it is is not asked to move.
  const bool same = EqualRect(&r, &placed_);
  placed_ = r;
  if (hwnd_ && !same) {
    // The uncovered background is erased with the next paint, not now: a
    // page switch moves dozens of controls, and erasing after each move
    // painted the window over and over.
    SetWindowPos(hwnd_, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_DEFERERASE);
  }
}

void Control::SyncShown(bool parentShown) {
  bool show = parentShown && visible_;
  shown_ = show;
  if (show && !hwnd_ && window_) Realize(true);
  // A whole page is brought in line at once: controls already as they
  // should be are left alone.
  else if (hwnd_ && ((GetWindowLongW(hwnd_, GWL_STYLE) & WS_VISIBLE) != 0) != show) {
    // As in Place, the erase waits for the next paint. The control that has
    // the focus is hidden with ShowWindow, which moves the focus away.
    if (!show && GetFocus() == hwnd_) {
      ShowWindow(hwnd_, SW_HIDE);
    } else {
      SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_DEFERERASE |
                       (show ? SWP_SHOWWINDOW : SWP_HIDEWINDOW));
    }
  }
  if (show && focusPending_ && hwnd_) {
    focusPending_ = false;
    SetFocus(hwnd_);
  }
}

bool Control::MakeOne() {
  if (hwnd_ || !window_) return false;
  Realize(false);
  return true;
}

void Control::SetEnabled(bool enabled) {
  enabled_ = enabled;
  if (hwnd_) EnableWindow(hwnd_, enabled);
}

void Control::Focus() {
  // A control not yet shown takes the focus when it appears.
  if (hwnd_ && shown_) SetFocus(hwnd_);
  else focusPending_ = true;
}

void Control::SetText(const std::string& text) {
  // The layout follows sizes alone: a text of the same size is only redrawn.
  const Size before = window_ ? MinSize() : Size{};
  text_ = text;
  if (hwnd_) SetWindowTextW(hwnd_, ToCrLf(text).c_str());
  if (!window_) return;
  const Size after = MinSize();
  if (after.w != before.w || after.h != before.h) window_->Relayout();
}

std::string Control::Text() const {
  if (!hwnd_) {
    std::string s = text_;
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return s;
  }
  int n = GetWindowTextLengthW(hwnd_);
  std::wstring w(static_cast<size_t>(n) + 1, L'\0');
  n = GetWindowTextW(hwnd_, w.data(), n + 1);
  w.resize(static_cast<size_t>(std::max(n, 0)));
  std::string s = win::Narrow(w);
  s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
  return s;
}

Size Control::TextExtent(const std::wstring& text) const {
  if (!window_) return {};
  if (extentDpi_ == window_->dpi() && extentText_ == text) return extent_;
  HDC dc = window_->MeasureDc();
  const bool borrowed = dc == nullptr;
  if (borrowed) dc = GetDC(window_->hwnd());
  HGDIOBJ old = SelectObject(dc, window_->Font(font_));
  RECT r{0, 0, 0, 0};
  std::wstring t = text.empty() ? L" " : text;
  DrawTextW(dc, t.c_str(), static_cast<int>(t.size()), &r, DT_CALCRECT | DT_NOPREFIX | DT_EXPANDTABS);
  SelectObject(dc, old);
  if (borrowed) ReleaseDC(window_->hwnd(), dc);
  if (text.empty()) r.right = 0;
  extentText_ = text;
  extentDpi_ = window_->dpi();
  extent_ = {r.right - r.left, r.bottom - r.top};
  return extent_;
}

Size Control::ScaledMin() const {
  UINT dpi = window_ ? window_->dpi() : 96;
  return {Scale(min_.w, dpi), Scale(min_.h, dpi)};
}

// ---- Label ----

Label::Label(LabelArgs a)
    : Control(L"STATIC", SS_LEFT | SS_NOPREFIX, 0, std::move(a.text), FontSpec{a.pt, a.bold}, {a.minWidth, 0}),
      color_(a.color) {}

Size Label::MinSize() {
  Size s = TextExtent(ToCrLf(text_));
  s.w = std::max(s.w, ScaledMin().w);
  return s;
}

// ---- LineEdit ----

LineEdit::LineEdit(LineEditArgs a)
    : Control(L"EDIT", ES_AUTOHSCROLL | WS_TABSTOP, WS_EX_CLIENTEDGE, "", {}, {}),
      onTextChanged(std::move(a.onTextChanged)),
      cue_(std::move(a.cue)) {}

void LineEdit::Created() {
  if (!cue_.empty()) {
    std::wstring cue = win::Wide(cue_);
    SendMessageW(hwnd_, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(cue.c_str()));
  }
}

Size LineEdit::MinSize() {
  UINT dpi = window_ ? window_->dpi() : 96;
  Size t = TextExtent(L"Ag");
  return {Scale(kEditMinWidth, dpi), t.h + Scale(kEditPadY, dpi)};
}

void LineEdit::OnCommand(WORD code) {
  if (code == EN_CHANGE && onTextChanged) onTextChanged();
}

// ---- TextView ----

TextView::TextView()
    : Control(L"EDIT", ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_TABSTOP, WS_EX_CLIENTEDGE,
              "", {}, {}) {}

void TextView::Created() {
  // Lift the default 32K limit, then set what was appended while hidden.
  SendMessageW(hwnd_, EM_SETLIMITTEXT, 0, 0);
  SetWindowTextW(hwnd_, ToCrLf(text_).c_str());
}

Size TextView::MinSize() {
  UINT dpi = window_ ? window_->dpi() : 96;
  return {Scale(kListMinWidth, dpi), Scale(kListMinHeight, dpi)};
}

ProgressBar::ProgressBar() : Control(PROGRESS_CLASSW, 0, 0, "", {}, {}) {}

Size ProgressBar::MinSize() {
  UINT dpi = window_ ? window_->dpi() : 96;
  return {Scale(kListMinWidth, dpi), Scale(kProgressHeight, dpi)};
}

void ProgressBar::Created() {
  SendMessageW(hwnd_, PBM_SETRANGE32, 0, kProgressSteps);
  apply();
}

void ProgressBar::SetProgress(uint64_t done, uint64_t total) {
  done_ = done;
  total_ = total;
  if (hwnd_) apply();
}

void ProgressBar::apply() {
  const LONG_PTR style = GetWindowLongPtrW(hwnd_, GWL_STYLE);
  const bool marquee = total_ == 0;
  if (marquee != ((style & PBS_MARQUEE) != 0)) {
    SetWindowLongPtrW(hwnd_, GWL_STYLE, marquee ? (style | PBS_MARQUEE) : (style & ~LONG_PTR(PBS_MARQUEE)));
    SendMessageW(hwnd_, PBM_SETMARQUEE, marquee ? TRUE : FALSE, kMarqueeMs);
  }
  if (!marquee) {
    const uint64_t shown = std::min(done_, total_);
    SendMessageW(hwnd_, PBM_SETPOS, static_cast<WPARAM>(shown * kProgressSteps / total_), 0);
  }
}

void TextView::Append(const std::string& text) {
  if (!hwnd_) {
    text_ += text;
    return;
  }
  std::wstring w = ToCrLf(text);
  int end = GetWindowTextLengthW(hwnd_);
  SendMessageW(hwnd_, EM_SETSEL, static_cast<WPARAM>(end), static_cast<LPARAM>(end));
  SendMessageW(hwnd_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(w.c_str()));
  SendMessageW(hwnd_, EM_SCROLLCARET, 0, 0);
}

// ---- RowList ----

namespace {

// Whether `row` begins with `start` (lowered), letter case aside.
bool StartsFolded(std::string_view row, const std::u32string& start) {
  size_t at = 0;
  for (char32_t want : start) {
    if (at >= row.size()) return false;
    if (text::LowerRune(text::DecodeRune(row, at)) != want) return false;
  }
  return true;
}

// What the vertical scroll bar shows: whether it is there, where it is, and
// its thumb's place and length in pixels.
struct BarLook {
  bool shown = false;
  RECT bar{};
  int thumbTop = 0, thumbBottom = 0;
  DWORD state = 0;

  static BarLook Of(HWND hwnd) {
    BarLook look;
    look.shown = (GetWindowLongW(hwnd, GWL_STYLE) & WS_VSCROLL) != 0;
    SCROLLBARINFO info{};
    info.cbSize = sizeof info;
    if (look.shown && GetScrollBarInfo(hwnd, static_cast<LONG>(OBJID_VSCROLL), &info)) {
      look.bar = info.rcScrollBar;
      look.thumbTop = info.xyThumbTop;
      look.thumbBottom = info.xyThumbBottom;
      look.state = info.rgstate[0];
    }
    return look;
  }
  bool operator==(const BarLook& o) const {
    return shown == o.shown && EqualRect(&bar, &o.bar) && thumbTop == o.thumbTop && thumbBottom == o.thumbBottom &&
           state == o.state;
  }
};

// Stops the window system drawing a control while it takes a batch of
// changes, then has it painted once. This is the default handling of
// WM_SETREDRAW, called directly: a list view that gets the message itself
// sets its scroll ranges again when drawing resumes, and each range it sets
// redraws a visible scroll bar at once (twice per new count under Wine's
// visual style). The frame, scroll bar included, is painted again only when
// the bar looks different: thousands of rows more or fewer leave the
// smallest thumb at the top, and its pixels as they were.
class DrawingPaused {
 public:
  explicit DrawingPaused(HWND hwnd)
      : hwnd_((GetWindowLongW(hwnd, GWL_STYLE) & WS_VISIBLE) != 0 ? hwnd : nullptr) {
    if (!hwnd_) return;
    painted_ = !GetUpdateRect(hwnd_, nullptr, FALSE);
    before_ = BarLook::Of(hwnd_);
    DefWindowProcW(hwnd_, WM_SETREDRAW, FALSE, 0);
  }
  ~DrawingPaused() {
    if (!hwnd_) return;
    DefWindowProcW(hwnd_, WM_SETREDRAW, TRUE, 0);
    if (painted_ && BarLook::Of(hwnd_) == before_) {
      // The frame paint the new ranges left pending is dropped: the frame
      // was painted before and looks as it did.
      RedrawWindow(hwnd_, nullptr, nullptr, RDW_VALIDATE | RDW_NOFRAME | RDW_NOCHILDREN);
      InvalidateRect(hwnd_, nullptr, TRUE);
    } else {
      RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME);
    }
  }
  DrawingPaused(const DrawingPaused&) = delete;
  DrawingPaused& operator=(const DrawingPaused&) = delete;

 private:
  HWND hwnd_;
  bool painted_ = false;  // nothing was waiting to be painted before the pause
  BarLook before_;
};

}  // namespace

RowList::RowList(ListArgs a)
    : Control(WC_LISTVIEWW,
              LVS_REPORT | LVS_OWNERDATA | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOCOLUMNHEADER | WS_TABSTOP,
              WS_EX_CLIENTEDGE, "", {}, {}),
      onSelectionChanged(std::move(a.onSelectionChanged)),
      onActivated(std::move(a.onActivated)) {}

void RowList::Created() {
  SendMessageW(hwnd_, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER);
  LVCOLUMNW column{};
  column.mask = LVCF_WIDTH;
  SendMessageW(hwnd_, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
  const int selected = selected_;
  SendMessageW(hwnd_, LVM_SETITEMCOUNT, static_cast<WPARAM>(count_), 0);
  fitColumn();
  Select(selected);
}

Size RowList::MinSize() {
  UINT dpi = window_ ? window_->dpi() : 96;
  return {Scale(kListMinWidth, dpi), Scale(kListMinHeight, dpi)};
}

void RowList::Place(RECT r) {
  Control::Place(r);
  fitColumn();
}

void RowList::fitColumn() {
  if (!hwnd_) return;
  // The one column is as wide as the list, as a list box's rows are; the
  // width without the scroll bar, so no horizontal bar appears.
  RECT client;
  GetClientRect(hwnd_, &client);
  const int width = std::max<int>(0, client.right - client.left);
  if (SendMessageW(hwnd_, LVM_GETCOLUMNWIDTH, 0, 0) != width) SendMessageW(hwnd_, LVM_SETCOLUMNWIDTH, 0, width);
}

void RowList::SetRows(int count, RowText text) {
  text_ = std::move(text);
  const int old = count_;
  count_ = std::max(0, count);
  selected_ = -1;
  if (!hwnd_) return;
  quiet_ = true;
  // A new count changes the scroll bar: the list is drawn once, afterwards.
  std::optional<DrawingPaused> paused;
  if (count_ != old) paused.emplace(hwnd_);
  // The old selection and focus go first: row numbers mean other rows now.
  // Each is cleared on its own row; clearing "all rows" at once walks every
  // row of the list.
  LVITEMW none{};
  none.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  for (UINT which : {LVNI_SELECTED, LVNI_FOCUSED}) {
    const LRESULT row = SendMessageW(hwnd_, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), which);
    if (row >= 0) SendMessageW(hwnd_, LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&none));
  }
  // When the rows stop fitting, the vertical scroll bar takes its width from
  // the column's room: the column is narrowed first, or the list would show
  // a horizontal bar for a moment, each coming and going relaying out and
  // redrawing the whole control. A column that gains room widens after.
  const int before = static_cast<int>(SendMessageW(hwnd_, LVM_GETCOLUMNWIDTH, 0, 0));
  if (const int after = columnWidthFor(count_); after < before) {
    SendMessageW(hwnd_, LVM_SETCOLUMNWIDTH, 0, after);
  }
  if (count_ == old) {
    // The same number of other rows: only their texts are asked again. A
    // count set again would redraw the scroll bar, twice under Wine.
    InvalidateRect(hwnd_, nullptr, FALSE);
  } else {
    SendMessageW(hwnd_, LVM_SETITEMCOUNT, static_cast<WPARAM>(count_), 0);
  }
  quiet_ = false;
  fitColumn();
}

int RowList::columnWidthFor(int rows) const {
  RECT client;
  GetClientRect(hwnd_, &client);
  int width = client.right - client.left;
  const int bar = MetricForDpi(SM_CXVSCROLL, window_ ? window_->dpi() : 96);
  if ((GetWindowLongW(hwnd_, GWL_STYLE) & WS_VSCROLL) != 0) width += bar;
  if (rows > static_cast<int>(SendMessageW(hwnd_, LVM_GETCOUNTPERPAGE, 0, 0))) width -= bar;
  return std::max(0, width);
}

int RowList::Selected() const {
  if (!hwnd_) return selected_;
  return static_cast<int>(SendMessageW(hwnd_, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
}

void RowList::Select(int row) {
  if (row < 0 || row >= count_) row = -1;
  selected_ = row;
  if (!hwnd_) return;
  quiet_ = true;
  LVITEMW item{};
  item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  if (row >= 0) {
    item.state = item.stateMask;
    SendMessageW(hwnd_, LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    SendMessageW(hwnd_, LVM_ENSUREVISIBLE, static_cast<WPARAM>(row), FALSE);
  } else if (LRESULT old = SendMessageW(hwnd_, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED); old >= 0) {
    SendMessageW(hwnd_, LVM_SETITEMSTATE, static_cast<WPARAM>(old), reinterpret_cast<LPARAM>(&item));
  }
  quiet_ = false;
}

int RowList::find(const std::wstring& start, int from, bool wrap) const {
  if (!text_ || count_ == 0) return -1;
  std::u32string folded;
  const std::string utf8 = win::Narrow(start);
  for (size_t at = 0; at < utf8.size();) folded.push_back(text::LowerRune(text::DecodeRune(utf8, at)));
  // A search "from the top" may come as a negative start.
  from = std::clamp(from, 0, count_);
  for (int i = from; i < count_; ++i) {
    if (StartsFolded(text_(i), folded)) return i;
  }
  for (int i = 0; wrap && i < from; ++i) {
    if (StartsFolded(text_(i), folded)) return i;
  }
  return -1;
}

bool RowList::OnNotify(NMHDR* header, LRESULT* result) {
  switch (header->code) {
    case LVN_GETDISPINFOW: {
      // Any caller's buffer, another process's included, gets the text cut
      // to its size; a surrogate pair is not split.
      LVITEMW& item = reinterpret_cast<NMLVDISPINFOW*>(header)->item;
      if (!(item.mask & LVIF_TEXT) || item.pszText == nullptr || item.cchTextMax <= 0) return true;
      std::wstring w;
      if (text_ && item.iItem >= 0 && item.iItem < count_) w = win::Wide(text_(item.iItem));
      size_t n = std::min(w.size(), static_cast<size_t>(item.cchTextMax - 1));
      if (n > 0 && n < w.size() && IS_HIGH_SURROGATE(w[n - 1])) --n;
      std::copy_n(w.data(), n, item.pszText);
      item.pszText[n] = L'\0';
      return true;
    }
    case LVN_ODFINDITEMW: {
      // Typing in the list jumps to the next row that begins with the letters typed.
      auto* find = reinterpret_cast<NMLVFINDITEMW*>(header);
      const LVFINDINFOW& info = find->lvfi;
      *result = -1;
      if ((info.flags & (LVFI_STRING | LVFI_PARTIAL)) && info.psz != nullptr) {
        *result = this->find(info.psz, find->iStart, (info.flags & LVFI_WRAP) != 0);
      }
      return true;
    }
    case LVN_ITEMCHANGED: {
      // A new row arrives as two changes, all rows losing the selection and
      // then one gaining it: only the gain is reported, as a list box does.
      auto* change = reinterpret_cast<NMLISTVIEW*>(header);
      const bool selection = (change->uChanged & LVIF_STATE) && ((change->uNewState ^ change->uOldState) & LVIS_SELECTED);
      if (selection && (change->uNewState & LVIS_SELECTED) && change->iItem >= 0) {
        selected_ = change->iItem;
        if (!quiet_ && onSelectionChanged) onSelectionChanged();
      }
      return true;
    }
    case NM_CLICK:
    case NM_RCLICK:
    case NM_DBLCLK: {
      // A click below the rows keeps the row selected, as in a list box.
      if (reinterpret_cast<NMITEMACTIVATE*>(header)->iItem < 0 && Selected() < 0 && selected_ >= 0 &&
          selected_ < count_) {
        Select(selected_);
      }
      return false;
    }
    case LVN_ITEMACTIVATE:
      if (Selected() >= 0 && onActivated) onActivated();
      return true;
    default:
      return false;
  }
}

// ---- ComboBox ----

ComboBox::ComboBox(ComboArgs a)
    : Control(L"COMBOBOX", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 0, "", {}, {}),
      items_(std::move(a.items)),
      selected_(a.selected) {}

void ComboBox::Created() {
  for (const auto& it : items_) {
    std::wstring w = win::Wide(it);
    SendMessageW(hwnd_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(w.c_str()));
  }
  Select(selected_);
}

Size ComboBox::MinSize() {
  UINT dpi = window_ ? window_->dpi() : 96;
  int w = Scale(kEditMinWidth, dpi);
  for (const auto& it : items_) w = std::max(w, TextExtent(win::Wide(it)).w + Scale(kComboArrow, dpi));
  int h = hwnd_ ? static_cast<int>(SendMessageW(hwnd_, CB_GETITEMHEIGHT, static_cast<WPARAM>(-1), 0)) + 6
                : TextExtent(L"Ag").h + Scale(kEditPadY, dpi);
  return {w, h};
}

void ComboBox::Place(RECT r) {
  // A drop-down list's window height includes its open list.
  int rows = std::min<int>(kComboDropRows, std::max<int>(1, static_cast<int>(items_.size())));
  int item = hwnd_ ? static_cast<int>(SendMessageW(hwnd_, CB_GETITEMHEIGHT, 0, 0)) : 16;
  RECT full = r;
  full.bottom = r.top + (r.bottom - r.top) + rows * item + 4;
  Control::Place(full);
}

int ComboBox::Selected() const {
  if (!hwnd_) return selected_;
  LRESULT r = SendMessageW(hwnd_, CB_GETCURSEL, 0, 0);
  return r == CB_ERR ? -1 : static_cast<int>(r);
}

void ComboBox::Select(int row) {
  selected_ = row;
  if (hwnd_) SendMessageW(hwnd_, CB_SETCURSEL, static_cast<WPARAM>(row), 0);
}

void ComboBox::OnCommand(WORD code) {
  if (code == CBN_SELCHANGE) selected_ = Selected();
}

// ---- CheckBox ----

CheckBox::CheckBox(CheckArgs a)
    : Control(L"BUTTON", BS_AUTOCHECKBOX | WS_TABSTOP, 0, std::move(a.text), {}, {}), checked_(a.checked) {
  fillCross = false;
}

void CheckBox::Created() { SetChecked(checked_); }

Size CheckBox::MinSize() {
  UINT dpi = window_ ? window_->dpi() : 96;
  Size t = TextExtent(win::Wide(text_));
  // The box is drawn at least 13 px wide at 96 dpi whatever the menu check
  // mark's size (11 px under Wine).
  int box = std::max(MulDiv(GetSystemMetrics(SM_CXMENUCHECK), static_cast<int>(dpi), 96), Scale(kCheckBox, dpi));
  // The gap once more after the text: a visual style may keep a content
  // margin on the right that the text must not run into (Wine's clips the
  // last letter without it).
  Size s{t.w + box + 2 * Scale(kCheckGap, dpi), std::max(t.h, box) + Scale(2, dpi)};
  // Once made, the control says itself what its box, gap and text take.
  SIZE ideal{};
  if (hwnd_ && SendMessageW(hwnd_, BCM_GETIDEALSIZE, 0, reinterpret_cast<LPARAM>(&ideal))) {
    s.w = std::max<int>(s.w, ideal.cx);
  }
  return s;
}

bool CheckBox::Checked() const {
  if (!hwnd_) return checked_;
  return SendMessageW(hwnd_, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void CheckBox::SetChecked(bool checked) {
  checked_ = checked;
  if (hwnd_) SendMessageW(hwnd_, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

void CheckBox::OnCommand(WORD code) {
  if (code == BN_CLICKED) checked_ = Checked();
}

// ---- PushButton ----

PushButton::PushButton(ButtonArgs a)
    : Control(L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 0, std::move(a.text), {}, {a.minWidth, a.minHeight}),
      onClick(std::move(a.onClick)) {
  fillCross = false;
  enabled_ = a.enabled;
}

Size PushButton::MinSize() {
  UINT dpi = window_ ? window_->dpi() : 96;
  Size t = TextExtent(win::Wide(text_));
  Size m = ScaledMin();
  return {std::max(t.w + Scale(kButtonPadX, dpi), m.w), std::max(Scale(kButtonHeight, dpi), m.h)};
}

void PushButton::OnCommand(WORD code) {
  if (code == BN_CLICKED && onClick) onClick();
}

// ---- factories ----

template <class T, class A>
static std::unique_ptr<T> Make(A a, T** slot) {
  auto p = std::make_unique<T>(std::move(a));
  if (slot) *slot = p.get();
  return p;
}
std::unique_ptr<Label> MakeLabel(LabelArgs a, Label** slot) { return Make<Label>(std::move(a), slot); }
std::unique_ptr<LineEdit> MakeLineEdit(LineEditArgs a, LineEdit** slot) { return Make<LineEdit>(std::move(a), slot); }
std::unique_ptr<TextView> MakeTextView(TextView** slot) {
  auto p = std::make_unique<TextView>();
  if (slot) *slot = p.get();
  return p;
}
std::unique_ptr<ProgressBar> MakeProgressBar(ProgressBar** slot) {
  auto p = std::make_unique<ProgressBar>();
  if (slot) *slot = p.get();
  return p;
}
std::unique_ptr<RowList> MakeRowList(ListArgs a, RowList** slot) { return Make<RowList>(std::move(a), slot); }
std::unique_ptr<ComboBox> MakeComboBox(ComboArgs a, ComboBox** slot) { return Make<ComboBox>(std::move(a), slot); }
std::unique_ptr<CheckBox> MakeCheckBox(CheckArgs a, CheckBox** slot) { return Make<CheckBox>(std::move(a), slot); }
std::unique_ptr<PushButton> MakeButton(ButtonArgs a, PushButton** slot) { return Make<PushButton>(std::move(a), slot); }

}  // namespace velmo::ui
