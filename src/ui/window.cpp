#include "ui/window.h"

#include <commctrl.h>

#include <algorithm>

#include "ui/dispatch.h"
#include "win/error.h"
#include "win/wide.h"

namespace velmo::ui {
namespace {

constexpr wchar_t kClassName[] = L"VelmoWizardWindow";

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

}  // namespace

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
    INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&icc);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    wc.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
    if (!wc.hIcon) wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    wc.lpszClassName = kClassName;
    return RegisterClassExW(&wc) != 0;
  }();
  if (!registered) return win::LastError();

  std::unique_ptr<Window> w(new Window());
  w->minSize_ = args.minSize;
  w->content_ = std::move(args.content);
  HWND hwnd = CreateWindowExW(WS_EX_CONTROLPARENT, kClassName, win::Wide(args.title).c_str(),
                              WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, nullptr, nullptr, GetModuleHandleW(nullptr), w.get());
  if (hwnd == nullptr) return win::LastError();
  w->dpi_ = DpiOf(hwnd);
  Batch batch(*w);
  if (w->content_) {
    w->content_->Attach(*w);
    w->content_->SyncShown(true);
  }
  // Open at the minimum size the content needs, never below the window minimum.
  Size min = w->MinWindowSize();
  SetWindowPos(hwnd, nullptr, 0, 0, min.w, min.h, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  w->Relayout();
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

Size Window::MinWindowSize() {
  Size content = content_ ? content_->MinSize() : Size{};
  RECT r{0, 0, content.w, content.h};
  DWORD style = static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_STYLE));
  DWORD ex = static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_EXSTYLE));
  AdjustForDpi(&r, style, ex, dpi_);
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

void Window::Show() {
  // Open in the middle of the monitor's work area.
  RECT wr;
  GetWindowRect(hwnd_, &wr);
  MONITORINFO mi{};
  mi.cbSize = sizeof(mi);
  if (GetMonitorInfoW(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTOPRIMARY), &mi)) {
    const RECT& a = mi.rcWork;
    int x = a.left + std::max<int>(0, ((a.right - a.left) - (wr.right - wr.left)) / 2);
    int y = a.top + std::max<int>(0, ((a.bottom - a.top) - (wr.bottom - wr.top)) / 2);
    SetWindowPos(hwnd_, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  ShowWindow(hwnd_, SW_SHOWNORMAL);
  UpdateWindow(hwnd_);
  SetForegroundWindow(hwnd_);
}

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
        if (auto* list = dynamic_cast<ListBox*>(focused); list && list->onActivated) list->onActivated();
        if (auto* button = dynamic_cast<PushButton*>(focused); button && button->Enabled() && button->onClick) button->onClick();
        return 0;
      }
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
    case WM_DPICHANGED: {
      ApplyDpi(HIWORD(wp));
      auto* r = reinterpret_cast<RECT*>(lp);
      SetWindowPos(hwnd_, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      Relayout();
      return 0;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd_, msg, wp, lp);
}

}  // namespace velmo::ui
