#include "ui/window.h"

#include <commctrl.h>

#include <algorithm>

#include "ui/dispatch.h"
#include "win/error.h"
#include "win/wide.h"

namespace velmo::ui {
namespace {

constexpr wchar_t kClassName[] = L"VelmoWizardWindow";
constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
constexpr DWORD kExStyle = WS_EX_CONTROLPARENT;
// The timer that makes hidden pages' controls, and its step: gentle, as the
// sign-in's requests run meanwhile; the pages take about three seconds.
constexpr UINT_PTR kMakeTimer = 1;
constexpr UINT kMakeEveryMs = 50;

// Per-monitor DPI functions exist from Windows 10; older systems get the
// system DPI, so they are looked up rather than imported.
template <class F>
F User32(const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

BOOL AdjustForDpi(RECT* r, DWORD style, DWORD ex, UINT dpi) {
  using Fn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  static Fn fn = User32<Fn>("AdjustWindowRectExForDpi");
  if (fn) return fn(r, style, FALSE, ex, dpi);
  return AdjustWindowRectEx(r, style, FALSE, ex);
}

LOGFONTW MessageFont(UINT dpi) {
  NONCLIENTMETRICSW m{};
  m.cbSize = sizeof(m);
  using Fn = BOOL(WINAPI*)(UINT, UINT, PVOID, UINT, UINT);
  static Fn forDpi = User32<Fn>("SystemParametersInfoForDpi");
  if (forDpi && forDpi(SPI_GETNONCLIENTMETRICS, sizeof(m), &m, 0, dpi)) return m.lfMessageFont;
  SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(m), &m, 0);
  HDC dc = GetDC(nullptr);
  int sysDpi = GetDeviceCaps(dc, LOGPIXELSY);
  ReleaseDC(nullptr, dc);
  m.lfMessageFont.lfHeight = MulDiv(m.lfMessageFont.lfHeight, static_cast<int>(dpi), sysDpi);
  return m.lfMessageFont;
}

Control* ControlOf(HWND child) {
  if (child == nullptr) return nullptr;
  return reinterpret_cast<Control*>(GetWindowLongPtrW(child, GWLP_USERDATA));
}

// The DPI a new window gets on the primary monitor: the system DPI, which a
// per-monitor aware program is told is the primary monitor's.
UINT SystemDpi() {
  using Fn = UINT(WINAPI*)();
  static Fn fn = User32<Fn>("GetDpiForSystem");
  if (fn) {
    if (UINT d = fn()) return d;
  }
  return DpiOf(nullptr);  // the screen's
}

// A window of `size` in the middle of the monitor's work area (top-left
// corner kept on it when the window is larger).
RECT Centred(Size size, HMONITOR monitor) {
  MONITORINFO mi{};
  mi.cbSize = sizeof(mi);
  RECT a{0, 0, size.w, size.h};
  if (GetMonitorInfoW(monitor, &mi)) a = mi.rcWork;
  int x = a.left + std::max<int>(0, ((a.right - a.left) - size.w) / 2);
  int y = a.top + std::max<int>(0, ((a.bottom - a.top) - size.h) / 2);
  return RECT{x, y, x + size.w, y + size.h};
}

}  // namespace

int MetricForDpi(int index, UINT dpi) {
  using Fn = int(WINAPI*)(int, UINT);
  static Fn fn = User32<Fn>("GetSystemMetricsForDpi");
  return fn ? fn(index, dpi) : GetSystemMetrics(index);
}

UINT DpiOf(HWND hwnd) {
  using Fn = UINT(WINAPI*)(HWND);
  static Fn fn = User32<Fn>("GetDpiForWindow");
  if (fn && hwnd) {
    UINT d = fn(hwnd);
    if (d) return d;
  }
  HDC dc = GetDC(nullptr);
  int d = GetDeviceCaps(dc, LOGPIXELSY);
  ReleaseDC(nullptr, dc);
  return d > 0 ? static_cast<UINT>(d) : 96;
}

Result<std::unique_ptr<Window>> Window::Create(WindowArgs args) {
  static bool registered = [] {
    INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS | ICC_LISTVIEW_CLASSES};
    InitCommonControlsEx(&icc);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    // Without an icon of its own the class gets the system's default one;
    // loading that here would only cost start-up time.
    wc.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
    wc.lpszClassName = kClassName;
    return RegisterClassExW(&wc) != 0;
  }();
  if (!registered) return win::LastError();

  std::unique_ptr<Window> w(new Window());
  w->minSize_ = args.minSize;
  w->content_ = std::move(args.content);
  // The content is measured before the window exists, so the window is made
  // once, at the minimum size the content needs and in the middle of the
  // primary monitor where it opens: every move and resize of a new window
  // costs start-up time.
  w->dpi_ = SystemDpi();
  if (w->content_) w->content_->Attach(*w);
  RECT at = Centred(w->MinWindowSize(), MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
  HWND hwnd = CreateWindowExW(kExStyle, kClassName, win::Wide(args.title).c_str(), kStyle, at.left, at.top,
                              at.right - at.left, at.bottom - at.top, nullptr, nullptr, GetModuleHandleW(nullptr),
                              w.get());
  if (hwnd == nullptr) return win::LastError();
  if (UINT dpi = DpiOf(hwnd); dpi != w->dpi_) {
    // A monitor of another scale: measure again and open at that size.
    w->ApplyDpi(dpi);
    at = Centred(w->MinWindowSize(), MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY));
    SetWindowPos(hwnd, nullptr, at.left, at.top, at.right - at.left, at.bottom - at.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // Placed before they exist, the controls are made at their final places.
  w->Relayout();
  if (w->content_) w->content_->SyncShown(true);
  return w;
}

Window::~Window() {
  content_.reset();  // children first, while the parent window still exists
  if (hwnd_ && IsWindow(hwnd_)) {
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
}

HFONT Window::Font(FontSpec font) {
  auto key = std::make_pair(font.pt, font.bold);
  auto it = fonts_.find(key);
  if (it != fonts_.end()) return static_cast<HFONT>(it->second.get());
  LOGFONTW lf = MessageFont(dpi_);
  if (font.pt > 0) lf.lfHeight = -MulDiv(font.pt, static_cast<int>(dpi_), 72);
  if (font.bold) lf.lfWeight = FW_BOLD;
  HFONT f = CreateFontIndirectW(&lf);
  fonts_[key].reset(f);
  return f;
}

HDC Window::MeasureDc() {
  if (!measureDc_) measureDc_.reset(CreateCompatibleDC(nullptr));
  return measureDc_.get();
}

Size Window::MinWindowSize() {
  Size content = content_ ? content_->MinSize() : Size{};
  RECT r{0, 0, content.w, content.h};
  AdjustForDpi(&r, kStyle, kExStyle, dpi_);
  return {std::max<int>(r.right - r.left, Scale(minSize_.w, dpi_)), std::max<int>(r.bottom - r.top, Scale(minSize_.h, dpi_))};
}

void Window::Relayout() {
  if (!hwnd_ || !content_ || layingOut_ || frozen_ > 0) return;
  layingOut_ = true;
  RECT rc;
  GetClientRect(hwnd_, &rc);
  content_->Place(rc);
  InvalidateRect(hwnd_, nullptr, TRUE);
  layingOut_ = false;
  // Content that grew beyond the current size (a longer status line) enlarges the window.
  Size min = MinWindowSize();
  RECT wr;
  GetWindowRect(hwnd_, &wr);
  if (wr.right - wr.left < min.w || wr.bottom - wr.top < min.h) {
    SetWindowPos(hwnd_, nullptr, 0, 0, std::max<int>(wr.right - wr.left, min.w),
                 std::max<int>(wr.bottom - wr.top, min.h), SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

void Window::Settle() {
  Relayout();
  if (shownStale_ && content_) {
    shownStale_ = false;
    content_->SyncShown(true);
  }
}

void Window::Show() {
  // Open in the middle of the monitor's work area (the window was made
  // there; content that grew since then moves it).
  RECT wr;
  GetWindowRect(hwnd_, &wr);
  RECT at = Centred({wr.right - wr.left, wr.bottom - wr.top}, MonitorFromWindow(hwnd_, MONITOR_DEFAULTTOPRIMARY));
  if (at.left != wr.left || at.top != wr.top) {
    SetWindowPos(hwnd_, nullptr, at.left, at.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  ShowWindow(hwnd_, SW_SHOWNORMAL);
  UpdateWindow(hwnd_);
  SetForegroundWindow(hwnd_);
}

void Window::MakeHiddenLater() { SetTimer(hwnd_, kMakeTimer, kMakeEveryMs, nullptr); }

void Window::Close() { PostMessageW(hwnd_, WM_CLOSE, 0, 0); }

void Window::ApplyDpi(UINT dpi) {
  dpi_ = dpi;
  fonts_.clear();
  if (content_) content_->DpiChanged();
}

void Window::RunMessageLoop(Window* dialogNavigation) {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // Tab and arrow navigation between the controls, as in a dialog.
    if (dialogNavigation && dialogNavigation->hwnd_ && IsDialogMessageW(dialogNavigation->hwnd_, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

LRESULT CALLBACK Window::Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    auto* self = static_cast<Window*>(cs->lpCreateParams);
    self->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
  return self->Handle(msg, wp, lp);
}

LRESULT Window::Handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_COMMAND: {
      if (Control* c = ControlOf(reinterpret_cast<HWND>(lp))) {
        c->OnCommand(HIWORD(wp));
        return 0;
      }
      if (LOWORD(wp) == IDOK) {
        // Enter: a focused list activates its row, a focused button is pressed.
        Control* focused = ControlOf(GetFocus());
        if (auto* list = dynamic_cast<RowList*>(focused); list && list->Selected() >= 0 && list->onActivated) {
          list->onActivated();
        }
        if (auto* button = dynamic_cast<PushButton*>(focused); button && button->Enabled() && button->onClick) button->onClick();
        return 0;
      }
      break;
    }
    case WM_NOTIFY: {
      auto* header = reinterpret_cast<NMHDR*>(lp);
      LRESULT result = 0;
      if (Control* c = ControlOf(header->hwndFrom); c && c->OnNotify(header, &result)) return result;
      break;
    }
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wp);
      Control* c = ControlOf(reinterpret_cast<HWND>(lp));
      if (c && dynamic_cast<Label*>(c)) {
        if (auto color = c->TextColor()) SetTextColor(dc, RGB(color->r, color->g, color->b));
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
      }
      break;
    }
    case WM_GETMINMAXINFO: {
      auto* mmi = reinterpret_cast<MINMAXINFO*>(lp);
      Size min = MinWindowSize();
      mmi->ptMinTrackSize.x = min.w;
      mmi->ptMinTrackSize.y = min.h;
      return 0;
    }
    case WM_SIZE:
      Relayout();
      return 0;
    case WM_TIMER:
      if (wp == kMakeTimer) {
        if (!content_ || !content_->MakeOne()) KillTimer(hwnd_, kMakeTimer);
        return 0;
      }
      break;
    case WM_DPICHANGED: {
      ApplyDpi(HIWORD(wp));
      auto* r = reinterpret_cast<RECT*>(lp);
      SetWindowPos(hwnd_, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      Relayout();
      return 0;
    }
    case WM_CLOSE:
      if (onClose && !onClose()) return 0;
      break;  // DefWindowProc destroys the window
    case WM_QUERYENDSESSION:
      if (onEndSession && !onEndSession()) return FALSE;
      return TRUE;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd_, msg, wp, lp);
}

}  // namespace velmo::ui
