// The main window: owns the element tree, the fonts for its DPI and the
// routing of control notifications back to their objects.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/result.h"
#include "ui/controls.h"
#include "ui/layout.h"
#include "win/handle.h"

namespace velmo::ui {

struct WindowArgs {
  std::string title;
  Size minSize;  // 96-dpi units, of the whole window
  ElementPtr content;
};

class Window {
 public:
  static Result<std::unique_ptr<Window>> Create(WindowArgs args);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  HWND hwnd() const { return hwnd_; }
  UINT dpi() const { return dpi_; }
  HFONT Font(FontSpec font);
  // A device context for measuring text, kept for the window's life: a
  // screen DC per measurement costs a round trip to the window system.
  HDC MeasureDc();

  // Places everything again (after a show/hide or a text change that moves sizes).
  void Relayout();
  // Inside a batch: a visibility changed and the controls follow at its end.
  bool DeferShown() {
    if (frozen_ == 0) return false;
    shownStale_ = true;
    return true;
  }

  // Holds layout while several elements change, then lays out once. Shows
  // and hides wait for the batch's end too: everything is placed first, so
  // controls made for a newly shown page are made where they belong.
  class Batch {
   public:
    explicit Batch(Window& w) : w_(w) { ++w_.frozen_; }
    ~Batch() {
      if (--w_.frozen_ == 0) w_.Settle();
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    Window& w_;
  };
  void Show();
  // Makes the controls of hidden pages in idle moments, one per timer tick
  // (a timer message comes only when nothing else waits), so showing a page
  // later does not have to make them.
  void MakeHiddenLater();
  // Posts the close request, as the title bar's close box does.
  void Close();
  // Asked on every close request (the close box, Alt+F4, Close()); false
  // keeps the window open. None: the window closes.
  std::function<bool()> onClose;
  // Asked when the session is about to end (log-off, shutdown); false asks
  // the system to wait. None: the session may end.
  std::function<bool()> onEndSession;
  // Runs the message loop until the window is destroyed.
  static void RunMessageLoop(Window* dialogNavigation);

 private:
  Window() = default;
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT Handle(UINT msg, WPARAM wp, LPARAM lp);
  Size MinWindowSize();
  void Settle();
  void ApplyDpi(UINT dpi);

  HWND hwnd_ = nullptr;
  UINT dpi_ = 96;
  Size minSize_;
  ElementPtr content_;
  std::map<std::pair<int, bool>, win::GdiObject> fonts_;
  win::MemoryDc measureDc_;
  LOGFONTW baseFont_{};
  bool layingOut_ = false;
  int frozen_ = 0;
  bool shownStale_ = false;
};

// The DPI of a window (per-monitor when the system supports it).
UINT DpiOf(HWND hwnd);
// A system metric (SM_CXVSCROLL ...) at `dpi`; the system DPI's before Windows 10.
int MetricForDpi(int index, UINT dpi);

}  // namespace velmo::ui
