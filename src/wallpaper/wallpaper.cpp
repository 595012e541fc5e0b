/*
 * Puts the stamping steps together for Apply and supplies the helpers they use. Apply resolves the
 * output path, picks the source with loadSource, draws and writes the number with stampFile, and
 * sets the wallpaper only after that succeeds, so a failed write leaves the desktop as it was.
 * loadSource remembers the user's own wallpaper in the registry and never reads back the stamped
 * file, falling back to a canvas of the screen's size. Fonts come from the system fonts folder
 * through LoadFaceFrom.
 */
#include "wallpaper/wallpaper.h"

#include <windows.h>

#include "core/format.h"
#include "wallpaper/draw.h"
#include "wallpaper/stamp.h"
#include "win/com.h"
#include "win/error.h"
#include "win/files.h"
#include "win/registry.h"
#include "win/wide.h"

namespace velmo::wallpaper {

using win::RegKey;

bool SameIgnoringCase(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

Error Apply(const std::string& number) {
  if (number.empty()) return Error::New("номер компьютера неизвестен");
  win::ComScope com;  // one apartment for the decode and the encode
  Result<std::wstring> path = stampedPath();
  if (!path.ok()) return path.error();
  std::unique_ptr<RowSource> source = loadSource(*path);
  if (Error err = stampFile(*source, number, *path)) return err;
  return setWallpaper(*path);
}

Error stampFile(RowSource& source, const std::string& number, const std::wstring& path) {
  Result<Stamp> stamp = planNumber(source.width(), source.height(), number);
  if (!stamp.ok()) return stamp.error();
  return writeJpeg(source, &*stamp, path);
}

Result<std::wstring> stampedPath() {
  const std::wstring base = win::GetEnv(L"LOCALAPPDATA");
  if (base.empty()) return Error::New("не найден LOCALAPPDATA");
  const std::wstring dir = win::JoinPath(base, L"Velmo");
  if (Error err = win::CreateDirs(dir)) return err;
  return win::JoinPath(dir, L"wallpaper.jpg");
}

std::unique_ptr<RowSource> loadSource(const std::wstring& stamped) {
  const std::wstring current = currentWallpaper();
  const bool currentIsStamped = !current.empty() && SameIgnoringCase(current, stamped);
  std::wstring source;
  auto key = RegKey::Create(HKEY_CURRENT_USER, kUserKey, KEY_QUERY_VALUE | KEY_SET_VALUE);
  if (!key.ok()) {
    // Nothing can be remembered; the stamped file itself is never a source,
    // or the numbers would pile up on one another.
    if (!currentIsStamped) source = current;
  } else {
    const std::wstring remembered = win::Wide(key->ReadString(kOriginalValue).value_or(""));
    // A current wallpaper other than the stamped file becomes the remembered original and the
    // source, so a picture chosen since the last stamping replaces the old original; otherwise the
    // remembered one is used.
    if (!current.empty() && !currentIsStamped) {
      (void)key->WriteString(kOriginalValue, win::Narrow(current));
      source = current;
    } else {
      source = remembered;
    }
  }
  // A source that no longer opens or fails its checks falls back to the canvas, which is why
  // loadSource never fails.
  if (!source.empty()) {
    Result<std::unique_ptr<RowSource>> pic = openPicture(source);
    if (pic.ok()) return std::move(pic).value();
  }
  const Size screen = screenSize();
  return std::make_unique<CanvasRows>(screen.width, screen.height, kCanvasColour);
}

Result<Stamp> planNumber(int width, int height, const std::string& number) {
  return Stamp::Plan(width, height, number, loadFace);
}

Error drawNumber(Picture& pic, const std::string& number) { return DrawNumber(pic, number, loadFace); }

std::wstring fontsDir() {
  const std::wstring root = win::GetEnv(L"SystemRoot");
  if (root.empty()) return L"C:\\Windows\\Fonts";
  return win::JoinPath(root, L"Fonts");
}

Result<Face> loadFace(double size) {
  const std::wstring dir = fontsDir();
  return LoadFaceFrom(win::Narrow(dir), size, [&](const std::string& file) {
    return win::ReadFile(win::JoinPath(dir, win::Wide(file)));
  });
}

std::wstring currentWallpaper() {
  // The last of the 260 characters is forced to a terminator so the string always ends inside the
  // buffer.
  wchar_t buf[260] = {};
  if (!SystemParametersInfoW(SPI_GETDESKWALLPAPER, 260, buf, 0)) return {};
  buf[259] = L'\0';
  return std::wstring(buf);
}

Error setWallpaper(const std::wstring& path) {
  // A path with an embedded NUL would be cut short by the C-string call and name another file, so
  // it is refused.
  if (path.find(L'\0') != std::wstring::npos) return Error::New("путь к обоям содержит нулевой символ");
  if (!SystemParametersInfoW(SPI_SETDESKWALLPAPER, 0, const_cast<wchar_t*>(path.c_str()),
                             SPIF_UPDATEINIFILE | SPIF_SENDCHANGE)) {
    return Errorf("не удалось сменить обои: %w", win::LastError());
  }
  return Error();
}

Size ScreenOrDefault(int width, int height) {
  // For example (0, 1080) gives 1920 x 1080: either size zero replaces both.
  if (width == 0 || height == 0) return Size{kDefaultScreenWidth, kDefaultScreenHeight};
  return Size{width, height};
}

Size screenSize() { return ScreenOrDefault(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)); }

}  // namespace velmo::wallpaper
