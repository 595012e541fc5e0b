/*
 * Fills an OPENFILENAMEW from the page's arguments and runs the common Open or Save dialog through
 * one helper, which differs only in the call and its flags; the chosen path comes back as UTF-8.
 */
#include "ui/file_dialog.h"

#include <commdlg.h>

#include <algorithm>

#include "win/wide.h"

namespace velmo::ui {

namespace {

// Long enough for any path the dialog hands back.
constexpr DWORD kPathChars = 32768;

std::optional<std::string> run(HWND owner, const FileDialogArgs& a, bool save) {
  // The filter is pairs of NUL-terminated texts, ended by one more NUL.
  std::wstring filter;
  for (const FileType& t : a.types) {
    filter += win::Wide(t.label) + L'\0' + win::Wide(t.patterns) + L'\0';
  }
  filter += L'\0';
  std::wstring file(kPathChars, L'\0');
  const std::wstring name = win::Wide(a.fileName);
  // The buffer both offers the first name and receives the answer; the copy is cut so a
  // terminating NUL always remains.
  name.copy(file.data(), std::min<size_t>(name.size(), kPathChars - 1));
  const std::wstring title = win::Wide(a.title);
  const std::wstring ext = win::Wide(a.defaultExt);

  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof(ofn);
  ofn.hwndOwner = owner;
  // Without types, no filter is passed at all.
  ofn.lpstrFilter = a.types.empty() ? nullptr : filter.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = kPathChars;
  ofn.lpstrTitle = title.empty() ? nullptr : title.c_str();
  ofn.lpstrDefExt = ext.empty() ? nullptr : ext.c_str();
  ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST |
              (save ? OFN_OVERWRITEPROMPT : OFN_FILEMUSTEXIST);
  const BOOL ok = save ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn);
  if (!ok) return std::nullopt;
  // Only the text up to the first NUL is returned, not the whole 32768-character buffer.
  return win::Narrow(std::wstring_view(file.c_str()));
}

}  // namespace

std::optional<std::string> OpenFileDialog(HWND owner, const FileDialogArgs& args) { return run(owner, args, false); }

std::optional<std::string> SaveFileDialog(HWND owner, const FileDialogArgs& args) { return run(owner, args, true); }

}  // namespace velmo::ui
