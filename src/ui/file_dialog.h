// The system's standard Open and Save dialogs, modal over the window.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace velmo::ui {

// One line of the dialog's type list: its text and its patterns ("*.txt;*.csv").
struct FileType {
  std::string label;
  std::string patterns;
};

struct FileDialogArgs {
  std::string title;
  std::vector<FileType> types;
  std::string fileName;      // Save: the name offered at first
  std::string defaultExt;    // Save: added when the engineer types a name without one
};

// The file chosen, or nothing when the dialog was cancelled or failed.
// Open asks for an existing file; Save asks before replacing one. Neither
// changes the process's current folder.
std::optional<std::string> OpenFileDialog(HWND owner, const FileDialogArgs& args);
std::optional<std::string> SaveFileDialog(HWND owner, const FileDialogArgs& args);

}  // namespace velmo::ui
