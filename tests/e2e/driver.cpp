/*
 * Drives the program under test from outside its process. It launches the program with an adjusted
 * environment, finds its wizard window and message boxes, reads and clicks controls, and reads
 * list views whose text lives in the program's memory. The list-view calls allocate a block inside
 * the target process with RemoteMemory, write the request there, send the message with a time
 * limit and read the answer back. Message-box helpers depend on the standard dialog layout.
 * Screenshots and icon checks read pixels from the screen, so the window must be visible and
 * uncovered.
 */
#include "driver.h"

#include <commctrl.h>

#include <algorithm>

#include "win/error.h"
#include "win/files.h"
#include "win/wide.h"

namespace velmo::e2e {

std::wstring BuildPath(const std::wstring& relative) {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring dir(self, n);
  // Test programs live in <build>\tests\<folder>\.
  for (int up = 0; up < 3; ++up) dir = dir.substr(0, dir.find_last_of(L"\\/"));
  return win::JoinPath(dir, relative);
}

namespace {

// Builds a CREATE_UNICODE_ENVIRONMENT block from this process's variables with the overrides
// applied: a value sets a variable and nullopt removes it. Names compare without case, as Windows
// treats them, so an override of "path" replaces "Path" instead of adding a second entry. The map
// also keeps the entries sorted by name.
std::wstring EnvironmentBlock(const std::map<std::wstring, std::optional<std::wstring>>& overrides) {
  std::map<std::wstring, std::wstring, bool (*)(const std::wstring&, const std::wstring&)> vars(
      [](const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) < 0; });
  wchar_t* block = GetEnvironmentStringsW();
  for (wchar_t* p = block; *p; p += wcslen(p) + 1) {
    std::wstring entry(p);
    // The search starts at index 1 because hidden entries such as "=C:=C:\dir" begin with "="; the
    // name is everything before the next "=".
    size_t eq = entry.find(L'=', 1);
    if (eq == std::wstring::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  FreeEnvironmentStringsW(block);
  for (const auto& [k, v] : overrides) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::wstring out;
  // Each entry ends in its own NUL, and one more NUL ends the whole block.
  for (const auto& [k, v] : vars) out += k + L"=" + v + L'\0';
  out += L'\0';
  return out;
}

// In and out data for FindTop: the process and class to match, and the window found, which stays
// null if nothing matches.
struct FindArgs {
  DWORD pid;
  HWND found;
  const wchar_t* cls;
};

// Returning FALSE stops EnumWindows at the first visible top-level window of the process whose
// class matches exactly. Class names longer than 63 characters are cut and cannot match.
BOOL CALLBACK FindTop(HWND hwnd, LPARAM lp) {
  auto* a = reinterpret_cast<FindArgs*>(lp);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  wchar_t cls[64];
  GetClassNameW(hwnd, cls, 64);
  if (pid == a->pid && IsWindowVisible(hwnd) && wcscmp(cls, a->cls) == 0) {
    a->found = hwnd;
    return FALSE;
  }
  return TRUE;
}

HWND FindTopLevel(DWORD pid, const wchar_t* cls) {
  FindArgs a{pid, nullptr, cls};
  EnumWindows(FindTop, reinterpret_cast<LPARAM>(&a));
  return a.found;
}

}  // namespace

Result<App> App::Launch(const Options& opts) {
  // The executable is quoted so that a path with spaces stays one argument; args are appended
  // exactly as given.
  std::wstring cmd = L"\"" + opts.exe + L"\"";
  if (!opts.args.empty()) cmd += L" " + opts.args;
  std::wstring env = EnvironmentBlock(opts.env);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  // With a token the process runs as that token's user. Both branches pass the same environment
  // block, which must stay alive until the call returns.
  BOOL ok = opts.token
                ? CreateProcessAsUserW(opts.token, nullptr, cmd.data(), nullptr, nullptr, FALSE,
                                       CREATE_UNICODE_ENVIRONMENT, env.data(), nullptr, &si, &pi)
                : CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                                 env.data(), nullptr, &si, &pi);
  if (!ok) return win::LastError();
  // The thread handle is closed at once, so App owns only the process handle.
  CloseHandle(pi.hThread);
  App app;
  app.process_.reset(pi.hProcess);
  app.pid_ = pi.dwProcessId;
  return app;
}

// A process still running is killed with exit code 1 and given up to 5 s to end, so a failed test
// leaves no program behind.
App::~App() {
  if (process_ && Running()) {
    TerminateProcess(process_.get(), 1);
    WaitForSingleObject(process_.get(), 5000);
  }
}

// A zero timeout only polls: WAIT_TIMEOUT means the process has not yet ended.
bool App::Running() { return process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }

HWND App::WaitWindow(std::chrono::milliseconds limit) {
  HWND found = nullptr;
  // found holds the result of the last search made, so it is nullptr if no search succeeded within
  // the limit.
  WaitFor([&] { return (found = FindTopLevel(pid_, L"VelmoWizardWindow")) != nullptr; }, limit);
  return found;
}

HWND App::WaitMessageBox(std::chrono::milliseconds limit) {
  HWND found = nullptr;
  // #32770 is the class message boxes use, so any dialog the process shows matches as well.
  WaitFor([&] { return (found = FindTopLevel(pid_, L"#32770")) != nullptr; }, limit);
  return found;
}

bool App::WaitExit(std::chrono::milliseconds limit, DWORD* code) {
  // On timeout this returns false and leaves code untouched. The exit code is read only after the
  // process has ended.
  if (WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return false;
  if (code) GetExitCodeProcess(process_.get(), code);
  return true;
}

std::string WindowText(HWND hwnd) {
  // The length is asked for first, and the buffer is made one wider for the terminator. The second
  // call's return is the real count, which can be smaller.
  int n = static_cast<int>(SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0));
  std::wstring w(static_cast<size_t>(n) + 1, L'\0');
  n = static_cast<int>(SendMessageW(hwnd, WM_GETTEXT, static_cast<WPARAM>(n + 1), reinterpret_cast<LPARAM>(w.data())));
  w.resize(static_cast<size_t>(std::max(n, 0)));
  std::string s = win::Narrow(w);
  // Carriage returns are removed so that multi-line text compares against plain "\n" lines.
  s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
  return s;
}

std::string ClassOf(HWND hwnd) {
  wchar_t cls[64];
  int n = GetClassNameW(hwnd, cls, 64);
  return win::Narrow(std::wstring_view(cls, static_cast<size_t>(n)));
}

std::vector<ChildInfo> Children(HWND parent) {
  std::vector<ChildInfo> out;
  // Only direct children are listed, not their own children.
  for (HWND c = GetWindow(parent, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
    ChildInfo info{c, ClassOf(c), WindowText(c), IsWindowVisible(c) != FALSE, IsWindowEnabled(c) != FALSE, {}};
    GetWindowRect(c, &info.rect);
    out.push_back(info);
  }
  // Children are kept in creation order (the order of the dialog's tab stops).
  return out;
}

std::vector<ChildInfo> VisibleChildren(HWND parent, const std::string& cls) {
  std::vector<ChildInfo> out;
  for (auto& c : Children(parent)) {
    // An empty cls accepts every class, and class names compare without case.
    if (c.visible && (cls.empty() || _stricmp(c.cls.c_str(), cls.c_str()) == 0)) out.push_back(c);
  }
  return out;
}

HWND FindChild(HWND parent, const std::string& cls, const std::string& text) {
  for (auto& c : VisibleChildren(parent, cls)) {
    // The text must match exactly, including case, and the first match in creation order wins.
    if (c.text == text) return c.hwnd;
  }
  return nullptr;
}

// Posted rather than sent, so a click that opens a modal dialog does not block the driver.
void Click(HWND button) { PostMessageW(button, BM_CLICK, 0, 0); }

void TypeText(HWND edit, const std::string& text) {
  std::wstring w = win::Wide(text);
  // The whole text is replaced in one message; no keystrokes are generated.
  SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(w.c_str()));
}

void PressKey(HWND hwnd, WORD vk) {
  const UINT scan = MapVirtualKeyW(vk, MAPVK_VK_TO_VSC);
  // lParam carries a repeat count of 1 and the scan code in bits 16 to 23. The key-up message adds
  // bit 30 (key was down) and bit 31 (key is being released).
  PostMessageW(hwnd, WM_KEYDOWN, vk, static_cast<LPARAM>(1 | (scan << 16)));
  PostMessageW(hwnd, WM_KEYUP, vk, static_cast<LPARAM>(1 | (scan << 16) | (1u << 30) | (1u << 31)));
}

namespace {

// How long one message to the program may take before the driver gives up.
constexpr UINT kSendLimitMs = 5000;

// Returns -1 when the program fails to answer within kSendLimitMs or the send fails, so a hung
// program cannot hang the driver. Callers treat a negative result as failure.
LRESULT SendWithin(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(hwnd, msg, wp, lp, SMTO_NORMAL, kSendLimitMs, &result)) return -1;
  return static_cast<LRESULT>(result);
}

// A block of memory in the process of `hwnd`, freed with the object.
class RemoteMemory {
 public:
  // Opens the window's process with rights to allocate, read and write, and commits size bytes
  // there. ok() reports whether both steps worked.
  RemoteMemory(HWND hwnd, size_t size) : size_(size) {
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    process_.reset(OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid));
    if (process_) base_ = VirtualAllocEx(process_.get(), nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  }
  ~RemoteMemory() {
    // MEM_RELEASE requires a size of 0 and frees the whole block allocated in the constructor.
    if (base_) VirtualFreeEx(process_.get(), base_, 0, MEM_RELEASE);
  }
  RemoteMemory(const RemoteMemory&) = delete;
  RemoteMemory& operator=(const RemoteMemory&) = delete;

  bool ok() const { return base_ != nullptr; }
  // The remote address of `offset`.
  template <class T = void>
  T* at(size_t offset) const {
    // Only computes an address in the other process; it must never be dereferenced in this one.
    return reinterpret_cast<T*>(static_cast<char*>(base_) + offset);
  }
  bool Write(size_t offset, const void* data, size_t n) {
    // Bounds are checked against the committed size before the other process is touched.
    return offset + n <= size_ && WriteProcessMemory(process_.get(), at(offset), data, n, nullptr);
  }
  bool Read(size_t offset, void* data, size_t n) const {
    return offset + n <= size_ && ReadProcessMemory(process_.get(), at(offset), data, n, nullptr);
  }

 private:
  win::Handle process_;
  void* base_ = nullptr;
  size_t size_;
};

// Room for one row's text: longer texts arrive cut.
constexpr int kRowChars = 1024;

// One LVITEMW followed by the text buffer it points to.
std::optional<std::string> RowText(HWND list, RemoteMemory& mem, int row) {
  LVITEMW item{};
  item.iSubItem = 0;
  item.cchTextMax = kRowChars;
  // pszText points into the remote block just after the LVITEMW, so the list writes the text
  // there. The struct itself must be written first, because the list reads it from its own memory.
  item.pszText = mem.at<wchar_t>(sizeof(LVITEMW));
  if (!mem.Write(0, &item, sizeof item)) return std::nullopt;
  LRESULT n = SendWithin(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(mem.at(0)));
  // A negative result means the send failed or timed out, and it is reported as an unreadable row.
  if (n < 0 || n >= kRowChars) return std::nullopt;
  std::wstring w(static_cast<size_t>(n), L'\0');
  // An empty row needs no read.
  if (n > 0 && !mem.Read(sizeof(LVITEMW), w.data(), w.size() * sizeof(wchar_t))) return std::nullopt;
  return win::Narrow(w);
}

void SendClick(HWND list, UINT down, int row) {
  // The rectangle is in the list's client coordinates, which is what mouse messages expect. An
  // empty one means there is no such row or no answer, and then nothing is sent.
  RECT r = RowRect(list, row);
  if (IsRectEmpty(&r)) return;
  // Inside the row's text, away from its edges.
  LPARAM at = MAKELPARAM(r.left + (r.right - r.left) / 4, (r.top + r.bottom) / 2);
  // down is WM_LBUTTONDOWN or WM_LBUTTONDBLCLK, and each is followed by a button-up, as in a real
  // click.
  SendWithin(list, down, MK_LBUTTON, at);
  SendWithin(list, WM_LBUTTONUP, 0, at);
}

}  // namespace

// A timeout makes this -1, so loops bounded by the count run zero times.
int ListCount(HWND list) { return static_cast<int>(SendWithin(list, LVM_GETITEMCOUNT, 0, 0)); }

std::vector<std::string> ListItems(HWND list, int first, int count) {
  std::vector<std::string> out;
  RemoteMemory mem(list, sizeof(LVITEMW) + kRowChars * sizeof(wchar_t));
  // A sentinel row stands in for the whole list when no memory could be allocated in its process.
  if (!mem.ok()) return {"<no memory in the list's process>"};
  // end is clamped to the list's count, and a negative first starts at 0. For example, first -2
  // and count 5 on a list of 10 read rows 0 to 2.
  const int end = std::min(ListCount(list), first + count);
  for (int i = std::max(first, 0); i < end; ++i) out.push_back(RowText(list, mem, i).value_or("<unreadable row>"));
  return out;
}

std::vector<std::string> ListItems(HWND list) { return ListItems(list, 0, ListCount(list)); }

int ListSelection(HWND list) {
  // Passing -1 as the start searches from the top, so the result is the first selected row, or -1
  // if none is selected.
  return static_cast<int>(SendWithin(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
}

RECT RowRect(HWND list, int row) {
  RECT r{};
  // An out-of-range row gives an empty rectangle, which SendClick skips.
  if (row < 0 || row >= ListCount(list)) return r;
  // Scrolling the row into view first makes its rectangle lie inside the visible area, where a
  // click can reach it.
  SendWithin(list, LVM_ENSUREVISIBLE, static_cast<WPARAM>(row), FALSE);
  RemoteMemory mem(list, sizeof(RECT));
  RECT ask{};
  // LVM_GETITEMRECT reads which part to measure from the left field of the RECT it is given, so
  // LVIR_BOUNDS is written into remote memory before the call.
  ask.left = LVIR_BOUNDS;
  if (!mem.ok() || !mem.Write(0, &ask, sizeof ask)) return r;
  if (SendWithin(list, LVM_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(mem.at(0))) <= 0) return r;
  mem.Read(0, &r, sizeof r);
  return r;
}

void SelectRow(HWND list, int row) { SendClick(list, WM_LBUTTONDOWN, row); }

void ActivateRow(HWND list, int row) {
  // The pairs give down, up, double-click, up, the sequence a list receives from a real double
  // click.
  SendClick(list, WM_LBUTTONDOWN, row);
  SendClick(list, WM_LBUTTONDBLCLK, row);
}

std::string MessageBoxText(HWND box) {
  // The message is the static control with id 0xFFFF (the icon is another static).
  HWND text = GetDlgItem(box, 0xFFFF);
  return text ? WindowText(text) : std::string();
}

void AnswerMessageBox(HWND box, int buttonId) {
  // Posts the WM_COMMAND a pressed button would send, so the box ends with buttonId as its result
  // and the driver does not wait.
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(buttonId, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, buttonId)));
}

// A diagnostic dump with one line per direct child: class, control id, style in hex and text.
std::string DescribeChildren(HWND parent) {
  std::string out;
  for (HWND c = GetWindow(parent, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
    char style[16];
    snprintf(style, sizeof style, "%08lx", static_cast<unsigned long>(GetWindowLongW(c, GWL_STYLE)));
    out += ClassOf(c) + " id=" + std::to_string(GetDlgCtrlID(c)) + " style=" + style + " \"" + WindowText(c) + "\"\n";
  }
  return out;
}

std::string MessageBoxIcon(HWND box) {
  // Icon handles are per process, so the icon is told by its pixels: the
  // error icon is red, the warning icon yellow, information and question blue.
  for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
    // Only static controls with the SS_ICON style are examined, and the first one found decides
    // the answer.
    if (ClassOf(c) != "Static" || (GetWindowLongW(c, GWL_STYLE) & SS_TYPEMASK) != SS_ICON) continue;
    RECT r;
    GetWindowRect(c, &r);
    HDC screen = GetDC(nullptr);
    int red = 0, yellow = 0, blue = 0;
    for (int y = r.top; y < r.bottom; ++y) {
      for (int x = r.left; x < r.right; ++x) {
        COLORREF px = GetPixel(screen, x, y);
        int R = GetRValue(px), G = GetGValue(px), B = GetBValue(px);
        // Rough channel limits sort each pixel. A colour needs more than 20 pixels and must
        // outnumber the others, while blue needs only the 20. For example, 300 red, 40 yellow and
        // 500 blue gives info.
        if (R > 150 && G < 90 && B < 90) ++red;
        else if (R > 180 && G > 150 && B < 90) ++yellow;
        else if (B > 150 && R < 120) ++blue;
      }
    }
    ReleaseDC(nullptr, screen);
    if (red > yellow && red > blue && red > 20) return "error";
    if (yellow > red && yellow > blue && yellow > 20) return "warning";
    if (blue > 20) return "info";
    return "none";
  }
  return "none";
}

bool SaveScreenshot(HWND hwnd, const std::wstring& path) {
  // Shown as a person sees it while working in it: active, frame repainted.
  SetForegroundWindow(hwnd);
  RedrawWindow(hwnd, nullptr, nullptr, RDW_FRAME | RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  // The pause gives the repaint time to reach the screen before the pixels are copied.
  Sleep(200);
  RECT r;
  if (!GetWindowRect(hwnd, &r)) return false;
  int w = r.right - r.left, h = r.bottom - r.top;
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  HBITMAP bmp = CreateCompatibleBitmap(screen, w, h);
  HGDIOBJ old = SelectObject(mem, bmp);
  // The window is copied from the screen, so anything covering it appears in the picture.
  BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
  SelectObject(mem, old);
  BITMAPINFOHEADER bi{};
  bi.biSize = sizeof(bi);
  bi.biWidth = w;
  // A positive height makes the rows bottom-up, the order BMP files store.
  bi.biHeight = h;
  bi.biPlanes = 1;
  bi.biBitCount = 24;
  bi.biCompression = BI_RGB;
  // Rows are padded to a multiple of four bytes: w = 101 gives 303 bytes, rounded up to 304.
  int stride = ((w * 3 + 3) / 4) * 4;
  std::string pixels(static_cast<size_t>(stride * h), '\0');
  // The header doubles as the BITMAPINFO, because with 24 bits per pixel and BI_RGB no colour
  // table follows it.
  GetDIBits(mem, bmp, 0, static_cast<UINT>(h), pixels.data(), reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  BITMAPFILEHEADER fh{};
  // 0x4D42 is "BM" in little-endian order, the signature of a BMP file.
  fh.bfType = 0x4D42;
  // The pixel data follows the two headers directly.
  fh.bfOffBits = sizeof(fh) + sizeof(bi);
  fh.bfSize = fh.bfOffBits + static_cast<DWORD>(pixels.size());
  std::string file(reinterpret_cast<const char*>(&fh), sizeof(fh));
  file.append(reinterpret_cast<const char*>(&bi), sizeof(bi));
  file += pixels;
  // win::WriteFile returns an error value, so its negation reports success.
  return !win::WriteFile(path, file);
}

}  // namespace velmo::e2e
