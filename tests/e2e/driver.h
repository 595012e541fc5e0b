// A small UI driver for end-to-end tests: it starts the wizard, finds its
// window and controls by class and text, and reads and drives them through
// ordinary window messages, as assistive tools do with Win32 programs.
#pragma once

#include <windows.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "win/handle.h"

namespace velmo::e2e {

using namespace std::chrono_literals;

// How long a test waits for the wizard to react before it fails.
inline constexpr std::chrono::milliseconds kUiWait = 15s;
inline constexpr std::chrono::milliseconds kPollStep = 50ms;

// The class of the wizard's lists: virtual list views, whose rows live in
// the wizard's process and are read from there.
inline constexpr char kListClass[] = "SysListView32";

struct ChildInfo {
  HWND hwnd;
  std::string cls;   // "Static", "Button", "Edit", kListClass, "ComboBox"
  std::string text;
  bool visible;
  bool enabled;
  RECT rect;         // screen coordinates
};

// Path of a program built next to the test tree (e.g. "app\\velmo-setup.exe"
// relative to the build folder).
std::wstring BuildPath(const std::wstring& relative);

class App {
 public:
  struct Options {
    std::wstring exe;
    std::wstring args;  // appended to the command line as given (already quoted)
    std::map<std::wstring, std::optional<std::wstring>> env;  // nullopt removes a variable
    HANDLE token = nullptr;  // start with this token (CreateProcessAsUser)
  };
  static Result<App> Launch(const Options& opts);
  App(App&&) = default;
  App& operator=(App&&) = default;
  ~App();  // kills the program if it still runs

  DWORD pid() const { return pid_; }
  // The wizard's top-level window, once it is visible.
  HWND WaitWindow(std::chrono::milliseconds limit = kUiWait);
  // A message box of this process (dialog class #32770), once shown.
  HWND WaitMessageBox(std::chrono::milliseconds limit = kUiWait);
  bool WaitExit(std::chrono::milliseconds limit, DWORD* code = nullptr);
  bool Running();

 private:
  App() = default;
  win::Handle process_;
  DWORD pid_ = 0;
};

std::string WindowText(HWND hwnd);
std::string ClassOf(HWND hwnd);
// Direct children in creation order.
std::vector<ChildInfo> Children(HWND parent);
std::vector<ChildInfo> VisibleChildren(HWND parent, const std::string& cls = "");
// The first visible child of `cls` whose text equals `text`.
HWND FindChild(HWND parent, const std::string& cls, const std::string& text);

// Waits until `pred` holds, polling; false on time-out.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = kUiWait) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    Sleep(static_cast<DWORD>(kPollStep.count()));
  }
  return pred();
}

void Click(HWND button);
void TypeText(HWND edit, const std::string& text);
// A key pressed and released while `hwnd` has the focus, through the
// program's message loop (Enter goes through its dialog navigation).
void PressKey(HWND hwnd, WORD vk);
// Rows of a list, read as a screen reader reads them: through memory placed
// in the list's process, since the system carries no list view message with
// a pointer across processes.
int ListCount(HWND list);
std::vector<std::string> ListItems(HWND list);
std::vector<std::string> ListItems(HWND list, int first, int count);
int ListSelection(HWND list);
// The row's rectangle in the list's client coordinates, scrolled into view
// first; empty when there is no such row.
RECT RowRect(HWND list, int row);
// As a click on the row, and as a double click on it; each returns when the
// program has handled it.
void SelectRow(HWND list, int row);
void ActivateRow(HWND list, int row);
// The text of a message box and its icon-free body.
std::string MessageBoxText(HWND box);
void AnswerMessageBox(HWND box, int buttonId);  // IDOK, IDYES, ...
// Class, style and text of every child, for failure messages.
std::string DescribeChildren(HWND parent);
// The kind of icon the box shows: "error", "warning", "info" or "none".
std::string MessageBoxIcon(HWND box);

// Saves the window's pixels as a BMP file (test artefacts).
bool SaveScreenshot(HWND hwnd, const std::wstring& path);

}  // namespace velmo::e2e
