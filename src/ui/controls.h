// Plain Win32 controls as small objects that own their HWND. Each takes one
// argument struct with sensible defaults; events are std::function members,
// routed back by the window, so page code never switches on control IDs.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/layout.h"

namespace velmo::ui {

struct Color {
  BYTE r = 0, g = 0, b = 0;
};
inline Color Grey(BYTE v) { return Color{v, v, v}; }

struct FontSpec {
  int pt = 0;           // 0: the window's default message font size
  bool bold = false;
  bool operator==(const FontSpec&) const = default;
};

class Control : public Element {
 public:
  HWND hwnd() const { return hwnd_; }
  ~Control() override;

  void Attach(Window& window) override;
  void Place(RECT r) override;
  void SyncShown(bool parentShown) override;
  bool MakeOne() override;
  void DpiChanged() override;

  void SetEnabled(bool enabled);
  bool Enabled() const { return enabled_; }
  void Focus();

  // Text of the control (UTF-8); works before and after Attach.
  void SetText(const std::string& text);
  std::string Text() const;

  // Routed from the window's WM_COMMAND / WM_NOTIFY / WM_CTLCOLORSTATIC.
  virtual void OnCommand(WORD code) { (void)code; }
  // True when handled, with the answer in `result`.
  virtual bool OnNotify(NMHDR* header, LRESULT* result) {
    (void)header;
    (void)result;
    return false;
  }
  virtual std::optional<Color> TextColor() const { return std::nullopt; }

 protected:
  Control(const wchar_t* cls, DWORD style, DWORD exStyle, std::string text, FontSpec font, Size minSize);
  // Size of `text` in the control's font, in pixels (multi-line aware).
  Size TextExtent(const std::wstring& text) const;
  Size ScaledMin() const;
  // Creates the native control under the window: visible when it is made as
  // it is first shown, hidden when made ahead of that.
  void Realize(bool visible);
  virtual void Created() {}

  HWND hwnd_ = nullptr;
  RECT placed_{};  // where the last layout put the control
  // Measuring text needs a device context and is done on every layout pass;
  // the last result is kept until the text, font or DPI changes.
  mutable std::wstring extentText_;
  mutable Size extent_;
  mutable UINT extentDpi_ = 0;
  const wchar_t* cls_;
  DWORD style_, exStyle_;
  std::string text_;
  FontSpec font_;
  Size min_;  // 96-dpi units, from page code
  bool enabled_ = true;
  bool shown_ = false;
  bool focusPending_ = false;
};

struct LabelArgs {
  std::string text;
  int pt = 0;
  bool bold = false;
  std::optional<Color> color;
  // 96-dpi units; a label whose text keeps changing (a counter) keeps its
  // width, so the page around it is not laid out again on every change.
  int minWidth = 0;
};
class Label : public Control {
 public:
  explicit Label(LabelArgs a);
  Size MinSize() override;
  std::optional<Color> TextColor() const override { return color_; }

 private:
  std::optional<Color> color_;
};

struct LineEditArgs {
  std::string cue;  // grey hint while empty
  std::function<void()> onTextChanged;
};
class LineEdit : public Control {
 public:
  explicit LineEdit(LineEditArgs a);
  Size MinSize() override;
  void OnCommand(WORD code) override;
  std::function<void()> onTextChanged;

 protected:
  void Created() override;

 private:
  std::string cue_;
};

// Read-only multi-line text with a vertical scroll bar; only appended to.
class TextView : public Control {
 public:
  TextView();
  Size MinSize() override;
  void Append(const std::string& text);

 protected:
  void Created() override;
};

// A progress bar: a share of a known total, or an indeterminate (moving)
// bar when the total is unknown.
class ProgressBar : public Control {
 public:
  ProgressBar();
  Size MinSize() override;
  // `total` 0: indeterminate.
  void SetProgress(uint64_t done, uint64_t total);

 protected:
  void Created() override;

 private:
  void apply();
  uint64_t done_ = 0, total_ = 0;
};

struct ListArgs {
  std::function<void()> onSelectionChanged;
  std::function<void()> onActivated;  // double click or Enter on a row
};
// A list of rows its owner keeps: the control holds only their number and
// asks for the texts of the rows it draws (a virtual list view), so a list
// of thousands costs what is visible. The texts are answered to any caller,
// other processes (screen readers, UI automation) included. It behaves as
// a single-selection list box: one row stays selected once one was, a
// double click or Enter activates it, typing jumps to a row by its start.
class RowList : public Control {
 public:
  // The text of row i, UTF-8; valid until the rows change.
  using RowText = std::function<std::string_view(int row)>;

  explicit RowList(ListArgs a);
  Size MinSize() override;
  void Place(RECT r) override;
  bool OnNotify(NMHDR* header, LRESULT* result) override;

  // `count` rows read through `text`; nothing is selected afterwards.
  void SetRows(int count, RowText text);
  int Count() const { return count_; }
  // -1 when no row is selected.
  int Selected() const;
  // Selects `row` and scrolls it into view (no notification, as for a
  // list box); -1 clears the selection.
  void Select(int row);

  std::function<void()> onSelectionChanged;
  std::function<void()> onActivated;

 protected:
  void Created() override;

 private:
  void fitColumn();
  // The column's width once the list holds `rows` rows (with or without
  // the vertical scroll bar).
  int columnWidthFor(int rows) const;
  int find(const std::wstring& start, int from, bool wrap) const;
  RowText text_;
  int count_ = 0;
  int selected_ = -1;   // the last row selected, kept while the control is away
  bool quiet_ = false;  // the program's own selection changes notify nobody
};

struct ComboArgs {
  std::vector<std::string> items;
  int selected = 0;
};
// A drop-down list (not editable).
class ComboBox : public Control {
 public:
  explicit ComboBox(ComboArgs a);
  Size MinSize() override;
  void Place(RECT r) override;
  void OnCommand(WORD code) override;
  int Selected() const;
  void Select(int row);

 protected:
  void Created() override;

 private:
  std::vector<std::string> items_;
  int selected_;
};

struct CheckArgs {
  std::string text;
  bool checked = false;
};
class CheckBox : public Control {
 public:
  explicit CheckBox(CheckArgs a);
  Size MinSize() override;
  void OnCommand(WORD code) override;
  bool Checked() const;
  void SetChecked(bool checked);

 protected:
  void Created() override;

 private:
  bool checked_;
};

struct ButtonArgs {
  std::string text;
  int minWidth = 0, minHeight = 0;  // 96-dpi units
  bool enabled = true;
  std::function<void()> onClick;
};
class PushButton : public Control {
 public:
  explicit PushButton(ButtonArgs a);
  Size MinSize() override;
  void OnCommand(WORD code) override;
  std::function<void()> onClick;
};

// Factories for page code.
std::unique_ptr<Label> MakeLabel(LabelArgs a, Label** slot = nullptr);
std::unique_ptr<LineEdit> MakeLineEdit(LineEditArgs a, LineEdit** slot = nullptr);
std::unique_ptr<TextView> MakeTextView(TextView** slot = nullptr);
std::unique_ptr<ProgressBar> MakeProgressBar(ProgressBar** slot = nullptr);
std::unique_ptr<RowList> MakeRowList(ListArgs a, RowList** slot = nullptr);
std::unique_ptr<ComboBox> MakeComboBox(ComboArgs a, ComboBox** slot = nullptr);
std::unique_ptr<CheckBox> MakeCheckBox(CheckArgs a, CheckBox** slot = nullptr);
std::unique_ptr<PushButton> MakeButton(ButtonArgs a, PushButton** slot = nullptr);

}  // namespace velmo::ui
